// SPDX-License-Identifier: MIT
// A build without libarchive (the Windows one: Debian has no MinGW form of it) reads no
// archives, and says so.
#include "archive_members.h"
#include "image_layout.h"
#include "variant_metadata.h"

namespace qvl {

std::string_view archives_unread() {
    return "this build of qvl-needs reads no archives: it was built without libarchive";
}

std::string read_members(std::string_view /*bytes*/, UnpackBudget& /*budget*/,
                         const std::function<bool(ArchiveMember&)>& /*visit*/) {
    return std::string(archives_unread());
}

ImageLayoutRead read_image_layout(ImageLayoutKind /*kind*/, const LayoutFile& /*file*/) {
    ImageLayoutRead read;
    read.error = std::string(archives_unread());
    return read;
}

std::vector<std::string> variant_properties(std::string_view /*json*/) {
    return {};  // no wheel is read
}

}  // namespace qvl
