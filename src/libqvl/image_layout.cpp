// SPDX-License-Identifier: MIT
#include "image_layout.h"

namespace qvl {

ImageLayoutKind image_layout_kind(const std::function<bool(std::string_view)>& has) {
    // Docker 25 and later saves both; the OCI index is the fuller of the two.
    if (has("oci-layout") && has("index.json")) return ImageLayoutKind::Oci;
    if (has("manifest.json")) return ImageLayoutKind::Docker;
    return ImageLayoutKind::None;
}

bool may_be_layout_part(std::string_view path) {
    if (path.rfind("blobs/", 0) == 0 || path == "oci-layout") return true;
    const std::size_t slash = path.find('/');
    const auto ends = [&](std::string_view tail) {
        return path.size() > tail.size() && path.substr(path.size() - tail.size()) == tail;
    };
    // docker save names its layers ID/layer.tar; other writers of its format, ID.tar.
    if (slash == std::string_view::npos) return ends(".json") || ends(".tar");
    return path.substr(slash + 1) == "layer.tar";
}

}  // namespace qvl
