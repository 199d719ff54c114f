// SPDX-License-Identifier: MIT
// The members of an archive held in memory: ar (a .deb), tar, cpio (an .rpm's payload) and zip
// (a wheel, a .conda), each plain or compressed with gzip, xz, zstd, bzip2 or lz4, read with
// libarchive. Nothing is written to disk. Archives come from anywhere, so what one may unpack
// is bounded: a member, all members together, and the ratio of what they unpack to the
// bytes they came from.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qvl {

struct UnpackLimits {
    std::uint64_t member = std::uint64_t{1} << 30;  // a larger member is skipped
    std::uint64_t total = std::uint64_t{16} << 30;  // unpacked from one artefact, in all
    // Unpacked bytes for each packed byte, once more than `ratio_floor` is unpacked: a
    // decompression bomb gives a thousand, an xz-compressed program rarely more than ten.
    std::uint64_t ratio = 200;
    std::uint64_t ratio_floor = std::uint64_t{64} << 20;
    unsigned depth = 4;  // archives inside archives
};

// What one artefact has unpacked so far, against its limits.
struct UnpackBudget {
    UnpackLimits limits;
    std::uint64_t packed = 0;  // the artefact's own size
    std::uint64_t unpacked = 0;
    bool exhausted = false;  // a refusal ended the reading

    // Why a member of `size` bytes is too large to read, or "".
    [[nodiscard]] std::string refuses_member(std::uint64_t size) const;
    // Why unpacking `more` bytes beyond what is unpacked would pass the artefact's limits, or
    // "": a refusal ends the artefact.
    [[nodiscard]] std::string refuses(std::uint64_t more) const;
};

enum class MemberType : std::uint8_t { File, Directory, Symlink, HardLink, Other };

struct ArchiveMember {
    std::string path;  // as the archive names it, without a leading "./"
    MemberType type = MemberType::File;
    std::string bytes;        // of a file, where they had to be copied
    std::string_view stored;  // of a file stored plainly: its bytes in the archive itself
    std::string link;         // where a link points
    std::string skipped;      // why a file's bytes were not read, or ""
    std::string description;  // of an Other member: "a FIFO", "a device"

    // A file's bytes, which live as long as the member and the archive it came from.
    [[nodiscard]] std::string_view content() const {
        return stored.data() != nullptr ? stored : std::string_view(bytes);
    }
};

// "" where this build reads archives; else why not (the Windows build has no libarchive).
[[nodiscard]] std::string_view archives_unread();

// Whether `bytes` begin as an archive or a compressed stream that the readers know.
[[nodiscard]] bool looks_like_archive(std::string_view bytes);

// Calls `visit(member)` for each member of the archive in `bytes`, in order, until it
// returns false; a file's bytes are read only where the budget allows, else `skipped` says
// why. A file stored plainly in an uncompressed archive is not copied. Returns "" or what is wrong
// with the archive: "truncated: ...", or the budget's refusal.
std::string read_members(std::string_view bytes, UnpackBudget& budget,
                         const std::function<bool(ArchiveMember&)>& visit);

}  // namespace qvl
