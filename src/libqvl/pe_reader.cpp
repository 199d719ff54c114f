// SPDX-License-Identifier: MIT
// The PE32+ reader: headers, section table, export directory, .pdata, TLS callbacks, base
// relocations and the COFF symbols MinGW leaves in.
#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "image_reading.h"

namespace qvl {
namespace {

// Machines as messages name them.
std::string pe_machine_name(std::uint16_t machine) {
    // read_headers calls this just for machines it has turned down, so x86-64 (0x8664) has no case
    // here.
    switch (machine) {
        case 0x14C:
            return "32-bit x86 (i386)";
        case 0x1C0:
        case 0x1C4:
            return "32-bit ARM";
        case 0xAA64:
            return "ARM64";
        case 0x200:
            return "Itanium";
        default: {
            // Four hex digits hold any 16-bit value, so the text needs at most seven bytes with
            // its NUL. 0x1F0 comes out as "machine 0x01F0".
            std::array<char, 16> hex{};
            std::snprintf(hex.data(), hex.size(), "0x%04X", machine);
            return std::string("machine ") + hex.data();
        }
    }
}

// The headers' fields that the reader uses.
struct PeHeader {
    std::uint16_t section_count = 0;
    // A file offset, not an RVA; 0 means that there is no COFF symbol table.
    std::uint32_t symbols_at = 0;
    std::uint32_t symbol_count = 0;
    std::uint64_t optional = 0;     // the optional header's offset
    std::uint64_t sections_at = 0;  // the section table's
    std::uint16_t characteristics = 0;
    // 0 means that the image has no entry point, as in a DLL without an initialization routine.
    std::uint32_t entry_rva = 0;
    // As the header claims it. It is used only as a bound on a directory's index, so a huge value
    // costs nothing.
    std::uint32_t directory_count = 0;
};

constexpr std::uint16_t kImageFileDll = 0x2000;

class PeReader {
  public:
    explicit PeReader(std::string_view data) : file_(data) {}

    // Bad headers, sections or COFF symbols make the whole read fail. A directory that cannot be
    // followed just ends early, and what was gathered from it until then stays in the image.
    BinaryReadResult read() {
        std::string why = read_headers();
        if (why.empty()) {
            image_.format = BinaryFormat::Pe;
            why = read_section_table();
        }
        if (!why.empty()) return read_failure(std::move(why));
        if (header_.entry_rva != 0) {
            image_.entries.push_back({base_ + header_.entry_rva, EntryKind::Entry});
        }
        // Must follow read_section_table: directories are given as RVAs, which file_offset can
        // resolve only through sections_.
        read_directories();
        if (header_.symbols_at != 0) {
            why = read_coff_symbols(header_.symbols_at, header_.symbol_count);
            if (!why.empty()) return read_failure(std::move(why));
        }
        finish_image(image_);
        BinaryReadResult result;
        result.image = std::move(image_);
        return result;
    }

  private:
    // Kept beside the ImageSection of the same header because resolving an RVA needs the section's
    // RVA and file position.
    struct PeSection {
        std::string name;
        std::uint32_t virtual_size = 0;
        std::uint32_t rva = 0;
        std::uint32_t raw_size = 0;
        std::uint32_t raw_at = 0;
        std::uint32_t characteristics = 0;
    };

    // The DOS stub's pointer, the COFF header and the optional header: what is wrong, or
    // nothing.
    std::string read_headers() {
        std::uint16_t relocations_at = 0;
        std::uint32_t pe_at = 0;
        std::uint32_t signature = 0;
        // 0x18 holds the offset of the DOS relocation table and 0x3C the offset of the PE header.
        if (!file_.read(0x18, relocations_at) || !file_.read(0x3C, pe_at)) {
            return "truncated: the DOS header is cut short";
        }
        // An MS-DOS program's header may hold anything where the PE header's offset goes; one
        // whose relocations start past the DOS header says that a newer header follows.
        constexpr std::uint16_t kNewHeader = 0x40;
        if (relocations_at >= kNewHeader && !file_.holds(pe_at, 4)) {
            return "truncated: the PE header is beyond the end of the file";
        }
        // "PE" and two zero bytes, read as a little-endian number. An old DOS program whose
        // relocations start at 0x1C skips the test above, so a stray pointer in it is reported
        // here as MS-DOS and not as truncation.
        if (!file_.read(pe_at, signature) || signature != 0x4550) {
            return "an MS-DOS program, not a PE file";
        }
        std::uint16_t machine = 0;
        std::uint16_t optional_size = 0;
        // Widened before the addition, so that a pointer close to 4 GiB cannot wrap round to the
        // start of the file.
        const std::uint64_t coff = std::uint64_t{pe_at} + 4;
        if (!file_.read(coff, machine) || !file_.read(coff + 2, header_.section_count) ||
            !file_.read(coff + 8, header_.symbols_at) ||
            !file_.read(coff + 12, header_.symbol_count) || !file_.read(coff + 16, optional_size) ||
            !file_.read(coff + 18, header_.characteristics)) {
            return "truncated: the PE header is cut short";
        }
        // Tested before the optional header's magic, so that a 32-bit file is reported by its
        // machine.
        if (machine != 0x8664) return "a PE file for " + pe_machine_name(machine);
        // The COFF header is 20 bytes long, and the section table starts where the optional
        // header's stated size ends. With the PE header at 0x80 and a size of 0xF0, the optional
        // header is at 0x98 and the sections at 0x188.
        header_.optional = coff + 20;
        header_.sections_at = header_.optional + optional_size;
        std::uint16_t magic = 0;
        if (!file_.read(header_.optional, magic)) return "truncated: the PE header is cut short";
        // The offsets below hold only for PE32+, where the image base is 8 bytes wide and moves
        // the fields after it.
        if (magic != 0x20B) return "a PE file without a PE32+ header";
        if (!file_.read(header_.optional + 16, header_.entry_rva) ||
            !file_.read(header_.optional + 24, base_) ||
            !file_.read(header_.optional + 108, header_.directory_count)) {
            return "truncated: the PE header is cut short";
        }
        return {};
    }

    // The section table and each section's place in the image and in the file.
    std::string read_section_table() {
        // Covers every 40-byte header at once, which is why the loop dereferences its slice and
        // ignores the results of its reads.
        if (!file_.holds(header_.sections_at, std::uint64_t{header_.section_count} * 40)) {
            return "truncated: section headers beyond the end of the file";
        }
        for (std::uint16_t i = 0; i < header_.section_count; ++i) {
            const std::uint64_t at = header_.sections_at + 40ULL * i;
            const std::string_view raw_name = *file_.slice(at, 8);
            PeSection s;
            // A name of exactly eight characters has no NUL; find then returns npos and substr
            // keeps all eight.
            s.name = std::string(raw_name.substr(0, raw_name.find('\0')));
            file_.read(at + 8, s.virtual_size);
            file_.read(at + 12, s.rva);
            file_.read(at + 16, s.raw_size);
            file_.read(at + 20, s.raw_at);
            file_.read(at + 36, s.characteristics);
            // A section of uninitialized data has no raw bytes, so its file position is not
            // checked.
            if (s.raw_size != 0 && !file_.holds(s.raw_at, s.raw_size)) {
                return "truncated: section " + s.name + " beyond the end of the file";
            }
            sections_.push_back(s);
            ImageSection section;
            section.name = s.name;
            section.address = base_ + s.rva;
            // The size spans the larger of the two, while the bytes stop at the smaller. Virtual
            // 0x1234 and raw 0x1400 give size 0x1400 with 0x1234 bytes, leaving out the file's
            // padding; virtual 0x3000 and raw 0x200 give size 0x3000 with 0x200 bytes, the rest
            // being zeros that the loader supplies.
            section.size = std::max(s.virtual_size, s.raw_size);
            section.executable = (s.characteristics & 0x20000000U) != 0;
            section.writable = (s.characteristics & 0x80000000U) != 0;  // IMAGE_SCN_MEM_WRITE
            // A virtual size of 0 says nothing about the length, so all the raw bytes are kept.
            const std::uint32_t kept =
                s.virtual_size == 0 ? s.raw_size : std::min(s.raw_size, s.virtual_size);
            section.bytes = file_.slice(s.raw_at, kept).value_or("");
            image_.sections.push_back(std::move(section));
        }
        return {};
    }

    // The data directories the reader knows, each where the header lists it.
    void read_directories() {
        const auto directory = [&](std::uint32_t index, std::uint32_t& rva, std::uint32_t& size) {
            const std::uint64_t at = header_.optional + 112 + 8ULL * index;
            return index < header_.directory_count && file_.read(at, rva) &&
                   file_.read(at + 4, size) && rva != 0;
        };
        std::uint32_t rva = 0;
        std::uint32_t size = 0;
        // A program's exports are there for what it loads, not where it starts.
        const bool library = (header_.characteristics & kImageFileDll) != 0;
        image_.program = !library;
        if (library && directory(0, rva, size)) read_exports(rva, size);
        if (directory(3, rva, size)) read_unwind(rva, size);
        if (directory(9, rva, size)) read_tls(rva);
        if (directory(5, rva, size)) read_base_relocations(rva, size);
        if (directory(1, rva, size)) read_imports(rva);
    }

    // The import directory (the PE format's .idata): 20-byte descriptors, each naming a DLL
    // at Name (offset 12), up to one of zeros. Delay-loaded DLLs load only when called.
    void read_imports(std::uint32_t rva) {
        constexpr std::uint32_t kMostDlls = 4096;
        for (std::uint32_t k = 0; k < kMostDlls; ++k) {
            std::uint32_t name = 0;
            std::uint32_t thunks = 0;
            if (!read_rva(rva + 20ULL * k + 12, name) || !read_rva(rva + 20ULL * k + 16, thunks) ||
                (name == 0 && thunks == 0)) {
                return;
            }
            const std::optional<std::uint64_t> at = file_offset(name);
            if (!at) continue;
            std::string dll = file_.name(*at, file_.size() - *at, 0);
            if (!dll.empty()) image_.needed.push_back(std::move(dll));
        }
    }

    // The file offset of an RVA, where the file holds it.
    [[nodiscard]] std::optional<std::uint64_t> file_offset(std::uint64_t rva) const {
        // Matches on the raw size, so an address in a section's zero-filled tail has no offset.
        // For a section at RVA 0x1000 with 0x200 bytes at 0x400, RVA 0x1010 gives 0x410 and 0x1300
        // gives nothing. Testing rva >= s.rva first keeps the subtraction from wrapping.
        const auto found = std::find_if(
            sections_.begin(), sections_.end(),
            [rva](const PeSection& s) { return rva >= s.rva && rva - s.rva < s.raw_size; });
        if (found == sections_.end()) return std::nullopt;
        return found->raw_at + (rva - found->rva);
    }

    // False where no section's file bytes hold the RVA. The directory readers take that as the end
    // of their table, but a relocated slot without file bytes is merely passed over.
    template <typename T>
    bool read_rva(std::uint64_t rva, T& value) const {
        const std::optional<std::uint64_t> at = file_offset(rva);
        return at && file_.read(*at, value);
    }

    void read_exports(std::uint32_t rva, std::uint32_t size) {
        std::uint32_t count = 0;
        std::uint32_t functions = 0;
        // The count and the RVA of the address table. Walking that table and not the names also
        // finds functions exported by ordinal alone.
        if (!read_rva(rva + 20, count) || !read_rva(rva + 28, functions)) return;
        // Bounds the loop at 1,048,576 entries, whatever the file claims.
        count = std::min<std::uint32_t>(count, 1U << 20U);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Gaps in the ordinals are stored as 0 and skipped. For a directory at 0x5000 of size
            // 0x200, 0x5100 is a forwarder and 0x5200 is not.
            std::uint32_t function = 0;
            if (!read_rva(std::uint64_t{functions} + 4ULL * i, function)) return;
            // An RVA inside the export directory forwards to another DLL.
            if (function == 0 || (function >= rva && function - rva < size)) continue;
            image_.entries.push_back({base_ + function, EntryKind::Export});
        }
    }

    void read_unwind(std::uint32_t rva, std::uint32_t size) {
        // Each entry is 12 bytes: begin, end and the RVA of the unwind data, which is not needed
        // here. The cap of 64 MiB also keeps at + 12 from overflowing.
        for (std::uint32_t at = 0; at + 12 <= size && at < (1U << 26U); at += 12) {
            std::uint32_t begin = 0;
            std::uint32_t end = 0;
            if (!read_rva(std::uint64_t{rva} + at, begin) ||
                !read_rva(std::uint64_t{rva} + at + 4, end)) {
                return;
            }
            // Ranges are stored as start and length: 0x1000 to 0x1040 becomes base_ + 0x1000 and
            // 0x40. An empty or reversed range is dropped, as its length would be zero or wrap.
            if (end > begin)
                image_.unwind_ranges.push_back({base_ + begin, std::uint64_t{end} - begin});
        }
    }

    void read_tls(std::uint32_t rva) {
        std::uint64_t callbacks = 0;
        // The TLS directory holds virtual addresses, not RVAs, so base_ is taken off before each
        // lookup; an address below it would wrap.
        if (!read_rva(std::uint64_t{rva} + 24, callbacks) || callbacks < base_) return;
        // The list ends at a null pointer; the limit stops the walk where none comes. The
        // callbacks are full addresses already, so base_ is not added to them.
        for (std::uint64_t i = 0; i < 1024; ++i) {
            std::uint64_t callback = 0;
            if (!read_rva(callbacks - base_ + i * 8, callback) || callback == 0) return;
            image_.entries.push_back({callback, EntryKind::Initializer});
        }
    }

    // DIR64 base relocations mark the 8-byte slots that hold addresses.
    void read_base_relocations(std::uint32_t rva, std::uint32_t size) {
        std::uint32_t at = 0;
        while (at + 8 <= size) {
            std::uint32_t page = 0;
            std::uint32_t block = 0;
            // A block's size includes its 8-byte header. Smaller values must end the walk: a size
            // of 0 would leave `at` where it is for ever.
            if (!read_rva(std::uint64_t{rva} + at, page) ||
                !read_rva(std::uint64_t{rva} + at + 4, block) || block < 8) {
                return;
            }
            for (std::uint32_t e = 8; e + 2 <= block; e += 2) {
                std::uint16_t entry = 0;
                if (!read_rva(std::uint64_t{rva} + at + e, entry)) return;
                // The top four bits are the type and the low twelve the offset in the page: 0xA018
                // in page 0x3000 is type 10, slot 0x3018. Padding entries have type 0 and are
                // skipped here.
                if ((entry >> 12U) != 10) continue;
                std::uint64_t value = 0;
                const std::uint64_t slot = std::uint64_t{page} + (entry & 0xFFFU);
                // The stored value already assumes the preferred base, as do all addresses here,
                // so it needs no adjusting.
                if (read_rva(slot, value)) note_data_pointer(image_, base_ + slot, value);
            }
            at += block;
        }
    }

    // MinGW leaves its COFF symbols in; names make the output readable. A file whose header
    // points at a symbol table it does not hold was cut short, as much as one without its
    // sections: what is missing is unknown.
    std::string read_coff_symbols(std::uint32_t at, std::uint32_t count) {
        // The string table follows straight after the 18-byte symbol records.
        const std::uint64_t strings = std::uint64_t{at} + std::uint64_t{count} * 18;
        std::uint32_t strings_size = 0;
        // The string table's size counts its own four bytes.
        if (!file_.read(strings, strings_size) ||
            !file_.holds(strings, std::max<std::uint32_t>(strings_size, 4))) {
            return "truncated: the COFF symbol table beyond the end of the file";
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t record = std::uint64_t{at} + std::uint64_t{i} * 18;
            std::uint32_t value = 0;
            std::int16_t section = 0;
            std::uint16_t type = 0;
            std::uint8_t storage = 0;
            std::uint8_t aux = 0;
            if (!file_.read(record + 8, value) || !file_.read(record + 12, section) ||
                !file_.read(record + 14, type) || !file_.read(record + 16, storage) ||
                !file_.read(record + 17, aux)) {
                return {};
            }
            // Auxiliary records take up whole slots of the table. A symbol at 5 with one of them
            // is followed by the symbol at 7. This must come before any `continue`, or auxiliary
            // data would be read as symbols.
            i += aux;
            // Sections count from 1; 0 is undefined, and negative numbers are absolute or
            // debugging symbols. Storage classes 2 and 3 are external and static.
            if (section <= 0 || static_cast<std::size_t>(section) > sections_.size() ||
                (storage != 2 && storage != 3)) {
                continue;
            }
            std::uint32_t zeros = 1;
            std::uint32_t offset = 0;
            file_.read(record, zeros);
            file_.read(record + 4, offset);
            ImageSymbol symbol;
            // Four zero bytes mark a long name, given by its offset in the string table; otherwise
            // the name itself fills the eight bytes.
            if (zeros == 0) {
                symbol.name = file_.name(strings, strings_size, offset);
            } else {
                const std::string_view raw = *file_.slice(record, 8);
                symbol.name = std::string(raw.substr(0, raw.find('\0')));
            }
            symbol.address = base_ + sections_[static_cast<std::size_t>(section) - 1].rva + value;
            // The derived type sits above the low four bits, so the usual function type 0x20 gives
            // 2.
            symbol.function = (type >> 4U) == 2;
            // MinGW reaches data in other objects through a pointer variable of this name.
            constexpr std::string_view kRefptr = ".refptr.";
            // Must precede the test for a leading dot, which would drop these names.
            // ".refptr.count" records its address as a slot for "count".
            if (!symbol.function && symbol.name.rfind(kRefptr, 0) == 0) {
                image_.pointer_slots[symbol.address] = symbol.name.substr(kRefptr.size());
                continue;
            }
            if (!symbol.function && symbol.name.rfind('.', 0) == 0) continue;  // sections
            image_.symbols.push_back(std::move(symbol));
        }
        return {};
    }

    FileBytes file_;
    PeHeader header_;
    // The image's preferred load address; RVAs become addresses by adding it.
    std::uint64_t base_ = 0;
    // In the order of the section table, without gaps, since COFF symbols refer to sections by
    // number.
    std::vector<PeSection> sections_;
    BinaryImage image_;
};

}  // namespace

BinaryReadResult read_pe(std::string_view bytes) {
    return PeReader(bytes).read();
}

}  // namespace qvl
