// SPDX-License-Identifier: MIT
// The archive readers, libarchive's.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "archive_members.h"

namespace qvl {
namespace {

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string described(mode_t type) {
    switch (type) {
        case AE_IFIFO:
            return "a FIFO";
        case AE_IFCHR:
            return "a character device";
        case AE_IFBLK:
            return "a block device";
        case AE_IFSOCK:
            return "a socket";
        default:
            return "no regular file";
    }
}

// libarchive's message for the last failure, which it does not always give.
std::string error_of(archive* a) {
    const char* message = archive_error_string(a);
    return message != nullptr ? message : "no reason given";
}

// Reads the data of the current entry into `member`: where libarchive hands the whole of it
// as one block inside `source` (an uncompressed tar in memory), that block is the member's,
// uncopied. Returns "" or why the artefact ends; a member too large is `skipped`.
std::string read_file_data(archive* r, std::string_view source, std::uint64_t declared,
                           UnpackBudget& budget, ArchiveMember& member) {
    std::uint64_t size = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int got = archive_read_data_block(r, &block, &length, &offset);
        if (got == ARCHIVE_EOF) return {};
        if (got < ARCHIVE_WARN) return std::string("truncated or damaged: ") + error_of(r);
        // A sparse file's holes are zeros.
        const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) +
                                  static_cast<std::uint64_t>(length);
        if (end > size) {
            member.skipped = budget.refuses_member(end);
            if (!member.skipped.empty()) return {};
            // A bomb ends the whole artefact, not one member.
            std::string whole = budget.refuses(end);
            if (!whole.empty()) {
                budget.exhausted = true;
                return whole;
            }
        }
        const char* at = static_cast<const char*>(block);
        const bool inside = at != nullptr && at >= source.data() &&
                            length <= static_cast<std::size_t>(source.data() + source.size() - at);
        if (size == 0 && offset == 0 && length == declared && inside &&
            member.stored.data() == nullptr) {
            member.stored = std::string_view(at, length);
            size = end;
            continue;
        }
        if (member.stored.data() != nullptr) {
            member.bytes.assign(member.stored);
            member.stored = {};
        }
        const auto from = static_cast<std::size_t>(std::max<la_int64_t>(offset, 0));
        if (member.bytes.size() < from) member.bytes.resize(from, '\0');
        if (at != nullptr && length > 0) {
            member.bytes.replace(from, std::min(length, member.bytes.size() - from), at, length);
        }
        size = std::max(size, end);
    }
}

}  // namespace

std::string_view archives_unread() {
    return {};
}

std::string read_members(std::string_view bytes, UnpackBudget& budget,
                         const std::function<bool(ArchiveMember&)>& visit) {
    const std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return "out of memory";
    // Only these readers: the others (XAR's among them) would link libraries nothing here
    // needs into the static program.
    archive* r = a.get();
    archive_read_support_filter_gzip(r);
    archive_read_support_filter_xz(r);
    archive_read_support_filter_zstd(r);
    archive_read_support_filter_bzip2(r);
    archive_read_support_filter_lz4(r);
    archive_read_support_filter_rpm(r);
    archive_read_support_format_ar(r);
    archive_read_support_format_tar(r);
    archive_read_support_format_cpio(r);
    archive_read_support_format_zip(r);
    // A compressed stream of one file (a changelog.gz, or a program compressed alone) reads
    // as one member named "data".
    archive_read_support_format_raw(r);
    if (archive_read_open_memory(r, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::string("cannot be read as an archive: ") + error_of(r);
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int got = archive_read_next_header(r, &entry);
        if (got == ARCHIVE_EOF) return {};
        if (got < ARCHIVE_WARN) return std::string("truncated or damaged: ") + error_of(r);
        ArchiveMember member;
        const char* path = archive_entry_pathname(entry);
        member.path = path != nullptr ? path : "";
        while (member.path.rfind("./", 0) == 0) member.path.erase(0, 2);
        const mode_t type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) != nullptr) {
            member.type = MemberType::HardLink;
            member.link = archive_entry_hardlink(entry);
        } else if (type == AE_IFLNK) {
            member.type = MemberType::Symlink;
            const char* to = archive_entry_symlink(entry);
            member.link = to != nullptr ? to : "";
        } else if (type == AE_IFDIR) {
            member.type = MemberType::Directory;
        } else if (type != AE_IFREG && type != 0) {
            member.type = MemberType::Other;
            member.description = described(type);
        }
        if (member.type == MemberType::File) {
            // What the header says may be a lie: the bytes are counted as they come.
            const std::uint64_t declared =
                archive_entry_size_is_set(entry) != 0
                    ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0))
                    : 0;
            member.skipped = budget.refuses_member(declared);
            if (member.skipped.empty()) {
                std::string failed = read_file_data(r, bytes, declared, budget, member);
                if (!failed.empty()) return failed;
            }
            if (!member.skipped.empty()) {
                member.bytes.clear();
                member.stored = {};
            }
            budget.unpacked += member.content().size();
        }
        if (!visit(member)) return {};
    }
}

}  // namespace qvl
