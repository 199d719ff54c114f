// SPDX-License-Identifier: MIT
// The layouts in which container images are kept: the OCI image layout (an oci-layout file,
// index.json, and blobs/ALGORITHM/ENCODED, as a directory or a tar) and docker save's
// manifest.json beside the layers it names. Each x86-64 image is its layers' blobs, bottom
// first, with the processor variant its platform names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvl {

enum class ImageLayoutKind : std::uint8_t { None, Oci, Docker };

// Which layout a root holds, given whether it holds the file at a path.
[[nodiscard]] ImageLayoutKind image_layout_kind(const std::function<bool(std::string_view)>& has);

// Whether `path` may be part of an image layout, and so is held until the archive shows
// whether it is one: oci-layout, a top-level JSON file or tar, what is under blobs/, docker
// save's ID/layer.tar.
[[nodiscard]] bool may_be_layout_part(std::string_view path);

struct LayoutImage {
    std::string ref;  // its tag or its manifest's digest, which names it among several
    std::vector<std::string> layers;  // the blobs' paths in the layout, bottom first
    std::string variant;              // "v3", or ""
    std::string variant_source;       // where the variant was read
};

struct ImageLayoutRead {
    std::vector<LayoutImage> images;  // those for amd64
    std::vector<std::string> passed;  // images for other processors, by what they are
    std::string error;                // what makes the layout unreadable, or ""
};

// A file of the layout by its path inside it, or nothing where it is not there; what it
// hands out lives at least until it is called again.
using LayoutFile = std::function<std::optional<std::string_view>(const std::string& path)>;

[[nodiscard]] ImageLayoutRead read_image_layout(ImageLayoutKind kind, const LayoutFile& file);

}  // namespace qvl
