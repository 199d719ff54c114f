// SPDX-License-Identifier: MIT
#include "archive_members.h"

#include <algorithm>

namespace qvl {
namespace {

// The length is tested first because `substr` throws once `at` lies past the end; input too short
// for the magic is simply no match.
bool starts_with(std::string_view bytes, std::string_view magic, std::size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

}  // namespace

std::string UnpackBudget::refuses_member(std::uint64_t size) const {
    if (size <= limits.member) return {};
    return "larger than " + std::to_string(limits.member >> 20) +
           " MiB, the most one member may take";
}

std::string UnpackBudget::refuses(std::uint64_t more) const {
    // Passing the total is tested before the ratio, so an artefact over both is told of the bound
    // that can be raised.
    if (unpacked + more > limits.total) {
        return "unpacks more than " + std::to_string(limits.total >> 20) +
               " MiB in all (--unpack-limit raises the bound)";
    }
    const std::uint64_t after = unpacked + more;
    // With the default limits, a 1 MiB artefact may unpack 200 MiB but is refused at 201 MiB,
    // since the division drops the remainder and only a quotient above 200 fails. Raising `packed`
    // to at least 1 avoids dividing by zero for an empty artefact.
    if (after > limits.ratio_floor && after / std::max<std::uint64_t>(packed, 1) > limits.ratio) {
        return "unpacks more than " + std::to_string(limits.ratio) +
               " times its own size: a decompression bomb";
    }
    return {};
}

bool looks_like_archive(std::string_view bytes) {
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the NUL that ends the xz magic. A tar is known by "ustar" at offset
    // 257, so it needs at least 262 bytes.
    return starts_with(bytes, "!<arch>\n"sv) || starts_with(bytes, "\x1f\x8b"sv) ||
           starts_with(bytes,
                       "\xfd"
                       "7zXZ\0"sv) ||
           starts_with(bytes, "\x28\xb5\x2f\xfd"sv) || starts_with(bytes, "BZh"sv) ||
           starts_with(bytes, "\x04\x22\x4d\x18"sv) || starts_with(bytes, "PK\x03\x04"sv) ||
           starts_with(bytes, "PK\x05\x06"sv) || starts_with(bytes, "\xed\xab\xee\xdb"sv) ||
           starts_with(bytes, "070701"sv) || starts_with(bytes, "070707"sv) ||
           starts_with(bytes, "ustar"sv, 257);
}

}  // namespace qvl
