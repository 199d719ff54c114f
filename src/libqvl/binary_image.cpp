// SPDX-License-Identifier: MIT
#include "binary_image.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>

namespace qvl {
namespace {

// Little-endian fields at checked offsets: a read past the end fails, it never reads there.
class FileBytes {
  public:
    explicit FileBytes(std::string_view data) : data_(data) {}

    [[nodiscard]] std::uint64_t size() const { return data_.size(); }

    [[nodiscard]] bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= data_.size() && length <= data_.size() - offset;
    }

    // Leaves `value` as it was when the file does not hold the field.
    template <typename T>
    bool read(std::uint64_t offset, T& value) const {
        if (!holds(offset, sizeof(T))) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[offset + i]))
                 << (8 * i);
        }
        value = static_cast<T>(v);
        return true;
    }

    [[nodiscard]] std::optional<std::string_view> slice(std::uint64_t offset,
                                                        std::uint64_t length) const {
        if (!holds(offset, length)) return std::nullopt;
        return data_.substr(offset, length);
    }

    // A NUL-terminated name within [table, table + table_size), at most 4096 bytes.
    [[nodiscard]] std::string name(std::uint64_t table, std::uint64_t table_size,
                                   std::uint64_t index) const {
        constexpr std::uint64_t kLongest = 4096;
        if (index >= table_size || !holds(table, table_size)) return {};
        const std::string_view rest =
            data_.substr(table + index, std::min(table_size - index, kLongest));
        return std::string(rest.substr(0, rest.find('\0')));
    }

  private:
    std::string_view data_;
};

// Machines as messages name them.
std::string elf_machine_name(std::uint16_t machine) {
    switch (machine) {
        case 3:
            return "32-bit x86 (i386)";
        case 8:
            return "MIPS";
        case 20:
            return "PowerPC";
        case 21:
            return "64-bit PowerPC";
        case 22:
            return "IBM S/390";
        case 40:
            return "32-bit ARM";
        case 183:
            return "AArch64";
        case 243:
            return "RISC-V";
        case 258:
            return "LoongArch";
        default:
            return "machine " + std::to_string(machine);
    }
}

std::string pe_machine_name(std::uint16_t machine) {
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
            std::array<char, 16> hex{};
            std::snprintf(hex.data(), hex.size(), "0x%04X", machine);
            return std::string("machine ") + hex.data();
        }
    }
}

// `size` rounded up to a multiple of `to`, a power of two.
std::uint64_t aligned(std::uint32_t size, std::uint64_t to) {
    return (std::uint64_t{size} + to - 1) & ~(to - 1);
}

BinaryReadResult failed(std::string why) {
    BinaryReadResult result;
    result.error = std::move(why);
    return result;
}

void finish(BinaryImage& image) {
    std::sort(image.symbols.begin(), image.symbols.end(),
              [](const ImageSymbol& a, const ImageSymbol& b) { return a.address < b.address; });
    for (std::vector<std::uint64_t>* list : {&image.resolvers, &image.data_pointers}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    std::vector<CodeRange>& ranges = image.unwind_ranges;
    std::sort(ranges.begin(), ranges.end(), [](const CodeRange& a, const CodeRange& b) {
        return a.start < b.start || (a.start == b.start && a.size > b.size);
    });
    ranges.erase(
        std::unique(ranges.begin(), ranges.end(),
                    [](const CodeRange& a, const CodeRange& b) { return a.start == b.start; }),
        ranges.end());
}

// ---- ELF ------------------------------------------------------------------------------------

constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtRela = 4;
constexpr std::uint32_t kShtDynamic = 6;
constexpr std::uint32_t kShtNote = 7;
constexpr std::uint32_t kShtNobits = 8;
constexpr std::uint32_t kShtDynsym = 11;
constexpr std::uint32_t kShtInitArray = 14;
constexpr std::uint32_t kShtFiniArray = 15;
constexpr std::uint32_t kShtPreinitArray = 16;
constexpr std::uint64_t kShfExecinstr = 0x4;
constexpr std::uint32_t kRelRelative = 8;
constexpr std::uint32_t kRelIrelative = 37;
constexpr std::uint32_t kRel64 = 1;
constexpr std::uint32_t kRelGlobDat = 6;
constexpr std::uint32_t kRelJumpSlot = 7;
constexpr unsigned kSttFunc = 2;
constexpr unsigned kSttGnuIfunc = 10;
constexpr std::uint32_t kIsa1Needed = 0xC0008002;
// A file with more is not a program: it would only make the reader slow.
constexpr std::uint64_t kMostSections = 1U << 16U;

struct ElfSection {
    std::string name;
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint64_t entry_size = 0;
};

class ElfReader {
  public:
    explicit ElfReader(std::string_view data) : file_(data) {}

    BinaryReadResult read() {
        std::uint8_t elf_class = 0;
        std::uint8_t encoding = 0;
        std::uint16_t machine = 0;
        file_.read(4, elf_class);
        file_.read(5, encoding);
        file_.read(18, machine);
        if (elf_class != 2 || encoding != 1 || machine != 62) {
            if (machine == 62 && elf_class == 1) return failed("an ELF file for x32");
            if (machine != 62 && machine != 0) {
                return failed("an ELF file for " + elf_machine_name(machine));
            }
            return failed("an ELF file, but not a 64-bit little-endian one");
        }
        std::uint16_t type = 0;
        std::uint64_t entry = 0;
        std::uint64_t shoff = 0;
        std::uint16_t shentsize = 0;
        std::uint64_t shnum = 0;
        std::uint32_t shstrndx = 0;
        std::uint16_t shnum16 = 0;
        std::uint16_t shstrndx16 = 0;
        if (!file_.read(16, type) || !file_.read(24, entry) || !file_.read(40, shoff) ||
            !file_.read(58, shentsize) || !file_.read(60, shnum16) || !file_.read(62, shstrndx16)) {
            return failed("truncated: the ELF header is cut short");
        }
        if (type != 2 && type != 3) return failed("an ELF file that is not a program or library");
        shnum = shnum16;
        shstrndx = shstrndx16;
        if (shoff == 0) return failed("an ELF file without section headers");
        if (shentsize != 64) return failed("an ELF file with section headers of an unknown size");
        if (shnum == 0 && !file_.read(shoff + 32, shnum)) {
            return failed("truncated: section headers beyond the end of the file");
        }
        if (shstrndx == 0xFFFF && !file_.read(shoff + 40, shstrndx)) {
            return failed("truncated: section headers beyond the end of the file");
        }
        if (shnum > kMostSections || !file_.holds(shoff, shnum * 64)) {
            return failed("truncated: section headers beyond the end of the file");
        }
        sections_.resize(shnum);
        for (std::uint64_t i = 0; i < shnum; ++i) {
            ElfSection& s = sections_[i];
            const std::uint64_t at = shoff + i * 64;
            std::uint32_t name_index = 0;
            file_.read(at, name_index);
            file_.read(at + 4, s.type);
            file_.read(at + 8, s.flags);
            file_.read(at + 16, s.address);
            file_.read(at + 24, s.offset);
            file_.read(at + 32, s.size);
            file_.read(at + 40, s.link);
            file_.read(at + 56, s.entry_size);
            s.name = std::to_string(name_index);  // resolved below
        }
        if (shstrndx < shnum) {
            const ElfSection& names = sections_[shstrndx];
            for (ElfSection& s : sections_) {
                s.name = file_.name(names.offset, names.size, std::stoull(s.name));
            }
        }
        const auto beyond =
            std::find_if(sections_.begin(), sections_.end(), [&](const ElfSection& s) {
                return s.type != kShtNobits && s.type != 0 && !file_.holds(s.offset, s.size);
            });
        if (beyond != sections_.end()) {
            return failed("truncated: section " + beyond->name + " beyond the end of the file");
        }
        image_.format = BinaryFormat::Elf;
        for (const ElfSection& s : sections_) {
            if ((s.flags & 0x2) == 0 || s.type == 0) continue;  // not loaded
            ImageSection section;
            section.name = s.name;
            section.address = s.address;
            section.size = s.size;
            section.executable = (s.flags & kShfExecinstr) != 0;
            section.writable = (s.flags & 0x1) != 0;  // SHF_WRITE
            if (s.type != kShtNobits) section.bytes = file_.slice(s.offset, s.size).value_or("");
            image_.sections.push_back(std::move(section));
        }
        if (entry != 0) image_.entries.push_back({entry, EntryKind::Entry});
        read_relocations();
        for (const ElfSection& s : sections_) {
            if (s.type == kShtSymtab || s.type == kShtDynsym) read_symbols(s);
            if (s.type == kShtInitArray || s.type == kShtPreinitArray)
                read_array(s, EntryKind::Initializer);
            if (s.type == kShtFiniArray) read_array(s, EntryKind::Finalizer);
            if (s.type == kShtDynamic) read_dynamic(s);
            if (s.type == kShtNote) read_properties(s);
            if (s.name == ".eh_frame" && s.type != kShtNobits) read_eh_frame(s);
        }
        // A program loaded at a fixed address holds plain addresses in its data; elsewhere the
        // relocations name every one, and a scan would take text and numbers for pointers.
        read_absolute_pointers(type == 2);
        finish(image_);
        BinaryReadResult result;
        result.image = std::move(image_);
        return result;
    }

  private:
    void read_symbols(const ElfSection& table) {
        const bool dynamic = table.type == kShtDynsym;
        if (table.link >= sections_.size() || table.entry_size != 24) return;
        const ElfSection& names = sections_[table.link];
        for (std::uint64_t at = table.offset; at + 24 <= table.offset + table.size; at += 24) {
            std::uint32_t name = 0;
            std::uint8_t info = 0;
            std::uint8_t other = 0;
            std::uint16_t section = 0;
            std::uint64_t value = 0;
            std::uint64_t size = 0;
            file_.read(at, name);
            file_.read(at + 4, info);
            file_.read(at + 5, other);
            file_.read(at + 6, section);
            file_.read(at + 8, value);
            file_.read(at + 16, size);
            const unsigned kind = info & 0xFU;
            const unsigned binding = info >> 4U;
            constexpr unsigned kSttObject = 1;
            if (section == 0 || (kind != kSttFunc && kind != kSttGnuIfunc && kind != kSttObject)) {
                continue;
            }
            ImageSymbol symbol;
            symbol.name = file_.name(names.offset, names.size, name);
            symbol.address = value;
            symbol.size = size;
            symbol.function = kind != kSttObject;
            const unsigned visibility = other & 3U;
            symbol.exported =
                dynamic && (binding == 1 || binding == 2) && (visibility == 0 || visibility == 3);
            if (kind == kSttGnuIfunc) image_.resolvers.push_back(value);
            if (symbol.exported && symbol.function) {
                image_.entries.push_back({value, EntryKind::Export});
            }
            // The C library's start-up code calls main through a pointer it is handed.
            if (symbol.function && symbol.name == "main") {
                image_.entries.push_back({value, EntryKind::Entry});
            }
            image_.symbols.push_back(std::move(symbol));
        }
    }

    // The loader's relocations: IRELATIVE names a resolver; RELATIVE and 64-bit absolute ones
    // put addresses into data.
    void read_relocations() {
        for (const ElfSection& s : sections_) {
            if (s.type != kShtRela || s.entry_size != 24) continue;
            for (std::uint64_t at = s.offset; at + 24 <= s.offset + s.size; at += 24) {
                std::uint64_t where = 0;
                std::uint64_t info = 0;
                std::int64_t addend = 0;
                file_.read(at, where);
                file_.read(at + 8, info);
                file_.read(at + 16, addend);
                const auto type = static_cast<std::uint32_t>(info & 0xFFFFFFFFU);
                const auto value = static_cast<std::uint64_t>(addend);
                const auto symbol = static_cast<std::uint32_t>(info >> 32U);
                if (type == kRelIrelative) {
                    image_.resolvers.push_back(value);
                } else if (type == kRelRelative || (type == kRel64 && symbol == 0)) {
                    relocated_[where] = value;
                } else if ((type == kRelGlobDat || type == kRelJumpSlot || type == kRel64) &&
                           s.link < sections_.size()) {
                    const std::string name = symbol_name(sections_[s.link], symbol);
                    if (!name.empty()) image_.pointer_slots[where] = name;
                }
            }
        }
    }

    // The name of entry `index` of a symbol table.
    [[nodiscard]] std::string symbol_name(const ElfSection& table, std::uint32_t index) const {
        std::uint32_t name = 0;
        if (table.link >= sections_.size() || table.entry_size != 24 ||
            !file_.read(table.offset + 24ULL * index, name) || 24ULL * index >= table.size) {
            return {};
        }
        const ElfSection& names = sections_[table.link];
        return file_.name(names.offset, names.size, name);
    }

    // The 8-byte slot at `address` as the loader leaves it.
    [[nodiscard]] std::optional<std::uint64_t> slot(std::uint64_t address) const {
        const auto found = relocated_.find(address);
        if (found != relocated_.end()) return found->second;
        for (const ElfSection& s : sections_) {
            if (s.type == kShtNobits || address < s.address || address - s.address >= s.size) {
                continue;
            }
            std::uint64_t value = 0;
            if (file_.read(s.offset + (address - s.address), value)) return value;
        }
        return std::nullopt;
    }

    // The functions that .eh_frame's FDEs describe. CIEs are read only for the encoding of
    // their FDEs' addresses; a record that makes no sense ends the reading.
    void read_eh_frame(const ElfSection& s) {
        std::map<std::uint64_t, std::uint8_t> encodings;  // by CIE offset
        const std::uint64_t end = s.offset + s.size;
        for (std::uint64_t at = s.offset; at + 8 <= end;) {
            std::uint32_t length = 0;
            std::uint32_t id = 0;
            file_.read(at, length);
            if (length == 0) break;  // the terminator
            if (length == 0xFFFFFFFF || length > end - at - 4) break;
            file_.read(at + 4, id);
            const std::uint64_t body = at + 8;
            const std::uint64_t next = at + 4 + length;
            if (id == 0) {
                encodings[at] = cie_address_encoding(body, next);
            } else if (id <= at + 4 - s.offset) {
                const auto cie = encodings.find(at + 4 - id);
                if (cie != encodings.end()) read_fde(s, body, next, cie->second);
            }
            at = next;
        }
    }

    // Returns the value, and moves `at` past it.
    std::uint64_t uleb(std::uint64_t& at, std::uint64_t end) const {
        std::uint64_t value = 0;
        for (unsigned shift = 0; at < end && shift < 64; shift += 7) {
            std::uint8_t byte = 0;
            file_.read(at++, byte);
            value |= std::uint64_t{byte & 0x7FU} << shift;
            if ((byte & 0x80U) == 0) break;
        }
        return value;
    }

    // The pointer encoding of the FDEs of a CIE whose fields start at `at`; 0xFF if unknown.
    [[nodiscard]] std::uint8_t cie_address_encoding(std::uint64_t at, std::uint64_t end) const {
        constexpr std::uint8_t kUnknown = 0xFF;
        std::uint8_t version = 0;
        file_.read(at++, version);
        const std::string augmentation = file_.name(at, end - std::min(end, at), 0);
        at += augmentation.size() + 1;
        if (augmentation.empty() || augmentation[0] != 'z') return kUnknown;
        uleb(at, end);  // code alignment
        uleb(at, end);  // data alignment, signed: only its length matters here
        if (version == 1) {
            ++at;
        } else {
            uleb(at, end);
        }
        uleb(at, end);  // augmentation data length
        for (std::size_t i = 1; i < augmentation.size() && at < end; ++i) {
            std::uint8_t byte = 0;
            switch (augmentation[i]) {
                case 'R':
                    file_.read(at, byte);
                    return byte;
                case 'L':
                    ++at;
                    break;
                case 'P': {
                    file_.read(at++, byte);
                    const std::uint8_t size = encoded_size(byte);
                    if (size == 0) return kUnknown;
                    at += size;
                    break;
                }
                default:
                    break;
            }
        }
        return 0;  // absolute 64-bit addresses
    }

    // The size of a fixed-size pointer encoding; 0 for the rest.
    static std::uint8_t encoded_size(std::uint8_t encoding) {
        switch (encoding & 0x0FU) {
            case 0x0:
            case 0x4:
            case 0xC:
                return 8;
            case 0x2:
            case 0xA:
                return 2;
            case 0x3:
            case 0xB:
                return 4;
            default:
                return 0;
        }
    }

    // A field of `Unsigned`'s width, sign-extended where `is_signed`.
    template <typename Unsigned, typename Signed>
    [[nodiscard]] std::uint64_t field(std::uint64_t at, bool is_signed) const {
        Unsigned value = 0;
        file_.read(at, value);
        return is_signed ? static_cast<std::uint64_t>(static_cast<Signed>(value)) : value;
    }

    void read_fde(const ElfSection& s, std::uint64_t at, std::uint64_t end, std::uint8_t encoding) {
        const std::uint8_t size = encoded_size(encoding);
        const std::uint8_t application = encoding & 0x70U;
        if (size == 0 || at + std::uint64_t{2} * size > end ||
            (application != 0 && application != 0x10))
            return;
        // The start may be signed (sdata); the length never is.
        const bool is_signed = (encoding & 0x08U) != 0;
        std::uint64_t begin = 0;
        std::uint64_t range = 0;
        if (size == 8) {
            file_.read(at, begin);
            file_.read(at + 8, range);
        } else if (size == 4) {
            begin = field<std::uint32_t, std::int32_t>(at, is_signed);
            range = field<std::uint32_t, std::int32_t>(at + 4, false);
        } else {
            begin = field<std::uint16_t, std::int16_t>(at, is_signed);
            range = field<std::uint16_t, std::int16_t>(at + 2, false);
        }
        if (application == 0x10) begin += s.address + (at - s.offset);  // relative to the field
        if (begin != 0 && range != 0) image_.unwind_ranges.push_back({begin, range});
    }

    void read_array(const ElfSection& s, EntryKind kind) {
        for (std::uint64_t i = 0; i + 8 <= s.size; i += 8) {
            const std::optional<std::uint64_t> target = slot(s.address + i);
            if (target && *target != 0 && *target != ~std::uint64_t{0}) {
                image_.entries.push_back({*target, kind});
            }
        }
    }

    void read_dynamic(const ElfSection& s) {
        for (std::uint64_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
            std::int64_t tag = 0;
            std::uint64_t value = 0;
            file_.read(at, tag);
            file_.read(at + 8, value);
            if (tag == 0) break;
            if (tag == 12) image_.entries.push_back({value, EntryKind::Initializer});
            if (tag == 13) image_.entries.push_back({value, EntryKind::Finalizer});
        }
    }

    // .note.gnu.property: the ISA level the linker recorded.
    void read_properties(const ElfSection& s) {
        std::uint64_t at = s.offset;
        const std::uint64_t end = s.offset + s.size;
        while (at + 12 <= end) {
            std::uint32_t name_size = 0;
            std::uint32_t desc_size = 0;
            std::uint32_t type = 0;
            file_.read(at, name_size);
            file_.read(at + 4, desc_size);
            file_.read(at + 8, type);
            const std::uint64_t name_at = at + 12;
            const std::uint64_t desc_at = name_at + aligned(name_size, 4);
            const std::uint64_t next = desc_at + aligned(desc_size, 8);
            if (next > end || next <= at) return;
            if (type == 5 && name_size == 4 &&
                file_.slice(name_at, 4) == std::string_view("GNU\0", 4)) {
                for (std::uint64_t p = desc_at; p + 8 <= desc_at + desc_size;) {
                    std::uint32_t pr_type = 0;
                    std::uint32_t pr_size = 0;
                    file_.read(p, pr_type);
                    file_.read(p + 4, pr_size);
                    std::uint32_t bits = 0;
                    if (pr_type == kIsa1Needed && pr_size >= 4 && file_.read(p + 8, bits)) {
                        image_.isa_needed = image_.isa_needed.value_or(0) | bits;
                    }
                    p += 8 + aligned(pr_size, 8);
                }
            }
            at = next;
        }
    }

    // Code addresses in the data that the loader maps: relocated slots, and in a program
    // loaded at a fixed address, 8-byte values that point into code.
    void read_absolute_pointers(bool fixed_address) {
        const auto in_code = [this](std::uint64_t value) {
            return std::any_of(
                image_.sections.begin(), image_.sections.end(), [value](const ImageSection& s) {
                    return s.executable && value >= s.address && value - s.address < s.size;
                });
        };
        for (const auto& [where, value] : relocated_) {
            if (in_code(value)) image_.data_pointers.push_back(value);
        }
        for (const ImageSection& s : image_.sections) {
            if (!fixed_address || s.executable || s.bytes.empty()) continue;
            for (std::uint64_t i = (8 - s.address % 8) % 8; i + 8 <= s.bytes.size(); i += 8) {
                std::uint64_t value = 0;
                for (int b = 7; b >= 0; --b) {
                    value = (value << 8U) |
                            static_cast<unsigned char>(s.bytes[i + static_cast<std::size_t>(b)]);
                }
                if (value != 0 && in_code(value)) image_.data_pointers.push_back(value);
            }
        }
    }

    FileBytes file_;
    std::vector<ElfSection> sections_;
    std::map<std::uint64_t, std::uint64_t> relocated_;
    BinaryImage image_;
};

// ---- PE -------------------------------------------------------------------------------------

class PeReader {
  public:
    explicit PeReader(std::string_view data) : file_(data) {}

    BinaryReadResult read() {
        std::uint32_t pe_at = 0;
        std::uint32_t signature = 0;
        if (!file_.read(0x3C, pe_at) || !file_.read(pe_at, signature) || signature != 0x4550) {
            return failed("an MS-DOS program, not a PE file");
        }
        std::uint16_t machine = 0;
        std::uint16_t section_count = 0;
        std::uint32_t symbols_at = 0;
        std::uint32_t symbol_count = 0;
        std::uint16_t optional_size = 0;
        const std::uint64_t coff = std::uint64_t{pe_at} + 4;
        if (!file_.read(coff, machine) || !file_.read(coff + 2, section_count) ||
            !file_.read(coff + 8, symbols_at) || !file_.read(coff + 12, symbol_count) ||
            !file_.read(coff + 16, optional_size)) {
            return failed("truncated: the PE header is cut short");
        }
        if (machine != 0x8664) return failed("a PE file for " + pe_machine_name(machine));
        const std::uint64_t optional = coff + 20;
        std::uint16_t magic = 0;
        std::uint32_t entry_rva = 0;
        std::uint32_t directory_count = 0;
        if (!file_.read(optional, magic) || magic != 0x20B) {
            return failed("a PE file without a PE32+ header");
        }
        if (!file_.read(optional + 16, entry_rva) || !file_.read(optional + 24, base_) ||
            !file_.read(optional + 108, directory_count)) {
            return failed("truncated: the PE header is cut short");
        }
        const std::uint64_t sections_at = optional + optional_size;
        if (!file_.holds(sections_at, std::uint64_t{section_count} * 40)) {
            return failed("truncated: section headers beyond the end of the file");
        }
        image_.format = BinaryFormat::Pe;
        for (std::uint16_t i = 0; i < section_count; ++i) {
            const std::uint64_t at = sections_at + 40ULL * i;
            const std::string_view raw_name = *file_.slice(at, 8);
            PeSection s;
            s.name = std::string(raw_name.substr(0, raw_name.find('\0')));
            file_.read(at + 8, s.virtual_size);
            file_.read(at + 12, s.rva);
            file_.read(at + 16, s.raw_size);
            file_.read(at + 20, s.raw_at);
            file_.read(at + 36, s.characteristics);
            if (s.raw_size != 0 && !file_.holds(s.raw_at, s.raw_size)) {
                return failed("truncated: section " + s.name + " beyond the end of the file");
            }
            sections_.push_back(s);
            ImageSection section;
            section.name = s.name;
            section.address = base_ + s.rva;
            section.size = std::max(s.virtual_size, s.raw_size);
            section.executable = (s.characteristics & 0x20000000U) != 0;
            section.writable = (s.characteristics & 0x80000000U) != 0;  // IMAGE_SCN_MEM_WRITE
            const std::uint32_t kept =
                s.virtual_size == 0 ? s.raw_size : std::min(s.raw_size, s.virtual_size);
            section.bytes = file_.slice(s.raw_at, kept).value_or("");
            image_.sections.push_back(std::move(section));
        }
        if (entry_rva != 0) image_.entries.push_back({base_ + entry_rva, EntryKind::Entry});
        const auto directory = [&](std::uint32_t index, std::uint32_t& rva, std::uint32_t& size) {
            return index < directory_count && file_.read(optional + 112 + 8ULL * index, rva) &&
                   file_.read(optional + 116 + 8ULL * index, size) && rva != 0;
        };
        std::uint32_t rva = 0;
        std::uint32_t size = 0;
        if (directory(0, rva, size)) read_exports(rva, size);
        if (directory(3, rva, size)) read_unwind(rva, size);
        if (directory(9, rva, size)) read_tls(rva);
        if (directory(5, rva, size)) read_base_relocations(rva, size);
        if (symbols_at != 0) read_coff_symbols(symbols_at, symbol_count);
        finish(image_);
        BinaryReadResult result;
        result.image = std::move(image_);
        return result;
    }

  private:
    struct PeSection {
        std::string name;
        std::uint32_t virtual_size = 0;
        std::uint32_t rva = 0;
        std::uint32_t raw_size = 0;
        std::uint32_t raw_at = 0;
        std::uint32_t characteristics = 0;
    };

    // The file offset of an RVA, where the file holds it.
    [[nodiscard]] std::optional<std::uint64_t> file_offset(std::uint64_t rva) const {
        const auto found = std::find_if(
            sections_.begin(), sections_.end(),
            [rva](const PeSection& s) { return rva >= s.rva && rva - s.rva < s.raw_size; });
        if (found == sections_.end()) return std::nullopt;
        return found->raw_at + (rva - found->rva);
    }

    template <typename T>
    bool read_rva(std::uint64_t rva, T& value) const {
        const std::optional<std::uint64_t> at = file_offset(rva);
        return at && file_.read(*at, value);
    }

    void read_exports(std::uint32_t rva, std::uint32_t size) {
        std::uint32_t count = 0;
        std::uint32_t functions = 0;
        if (!read_rva(rva + 20, count) || !read_rva(rva + 28, functions)) return;
        count = std::min<std::uint32_t>(count, 1U << 20U);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t function = 0;
            if (!read_rva(std::uint64_t{functions} + 4ULL * i, function)) return;
            // An RVA inside the export directory forwards to another DLL.
            if (function == 0 || (function >= rva && function - rva < size)) continue;
            image_.entries.push_back({base_ + function, EntryKind::Export});
        }
    }

    void read_unwind(std::uint32_t rva, std::uint32_t size) {
        for (std::uint32_t at = 0; at + 12 <= size && at < (1U << 26U); at += 12) {
            std::uint32_t begin = 0;
            std::uint32_t end = 0;
            if (!read_rva(std::uint64_t{rva} + at, begin) ||
                !read_rva(std::uint64_t{rva} + at + 4, end)) {
                return;
            }
            if (end > begin)
                image_.unwind_ranges.push_back({base_ + begin, std::uint64_t{end} - begin});
        }
    }

    void read_tls(std::uint32_t rva) {
        std::uint64_t callbacks = 0;
        if (!read_rva(std::uint64_t{rva} + 24, callbacks) || callbacks < base_) return;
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
            if (!read_rva(std::uint64_t{rva} + at, page) ||
                !read_rva(std::uint64_t{rva} + at + 4, block) || block < 8) {
                return;
            }
            for (std::uint32_t e = 8; e + 2 <= block; e += 2) {
                std::uint16_t entry = 0;
                if (!read_rva(std::uint64_t{rva} + at + e, entry)) return;
                if ((entry >> 12U) != 10) continue;
                std::uint64_t value = 0;
                if (read_rva(std::uint64_t{page} + (entry & 0xFFFU), value) && in_code(value)) {
                    image_.data_pointers.push_back(value);
                }
            }
            at += block;
        }
    }

    [[nodiscard]] bool in_code(std::uint64_t value) const {
        return std::any_of(
            image_.sections.begin(), image_.sections.end(), [value](const ImageSection& s) {
                return s.executable && value >= s.address && value - s.address < s.size;
            });
    }

    // MinGW leaves its COFF symbols in; names make the output readable.
    void read_coff_symbols(std::uint32_t at, std::uint32_t count) {
        const std::uint64_t strings = std::uint64_t{at} + std::uint64_t{count} * 18;
        std::uint32_t strings_size = 0;
        if (!file_.read(strings, strings_size)) return;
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
                return;
            }
            i += aux;
            if (section <= 0 || static_cast<std::size_t>(section) > sections_.size() ||
                (storage != 2 && storage != 3)) {
                continue;
            }
            std::uint32_t zeros = 1;
            std::uint32_t offset = 0;
            file_.read(record, zeros);
            file_.read(record + 4, offset);
            ImageSymbol symbol;
            if (zeros == 0) {
                symbol.name = file_.name(strings, strings_size, offset);
            } else {
                const std::string_view raw = *file_.slice(record, 8);
                symbol.name = std::string(raw.substr(0, raw.find('\0')));
            }
            symbol.address = base_ + sections_[static_cast<std::size_t>(section) - 1].rva + value;
            symbol.function = (type >> 4U) == 2;
            // MinGW reaches data in other objects through a pointer variable of this name.
            constexpr std::string_view kRefptr = ".refptr.";
            if (!symbol.function && symbol.name.rfind(kRefptr, 0) == 0) {
                image_.pointer_slots[symbol.address] = symbol.name.substr(kRefptr.size());
                continue;
            }
            if (!symbol.function && symbol.name.rfind('.', 0) == 0) continue;  // sections
            image_.symbols.push_back(std::move(symbol));
        }
    }

    FileBytes file_;
    std::uint64_t base_ = 0;
    std::vector<PeSection> sections_;
    BinaryImage image_;
};

}  // namespace

const ImageSection* BinaryImage::code_section(std::uint64_t address) const {
    const auto found =
        std::find_if(sections.begin(), sections.end(), [address](const ImageSection& s) {
            return s.executable && address >= s.address && address - s.address < s.bytes.size();
        });
    return found == sections.end() ? nullptr : &*found;
}

bool BinaryImage::writable(std::uint64_t address) const {
    return std::any_of(sections.begin(), sections.end(), [address](const ImageSection& s) {
        return s.writable && address >= s.address && address - s.address < s.size;
    });
}

const CodeRange* BinaryImage::unwind_range_at(std::uint64_t address) const {
    const auto found =
        std::lower_bound(unwind_ranges.begin(), unwind_ranges.end(), address,
                         [](const CodeRange& r, std::uint64_t a) { return r.start < a; });
    return found != unwind_ranges.end() && found->start == address ? &*found : nullptr;
}

const ImageSymbol* BinaryImage::data_at(std::uint64_t address) const {
    auto after =
        std::upper_bound(symbols.begin(), symbols.end(), address,
                         [](std::uint64_t a, const ImageSymbol& s) { return a < s.address; });
    for (int looked = 0; after != symbols.begin() && looked < 8; ++looked) {
        --after;
        if (!after->function &&
            address - after->address < std::max<std::uint64_t>(after->size, 1)) {
            return &*after;
        }
    }
    return nullptr;
}

const ImageSymbol* BinaryImage::function_at(std::uint64_t address) const {
    auto after =
        std::upper_bound(symbols.begin(), symbols.end(), address,
                         [](std::uint64_t a, const ImageSymbol& s) { return a < s.address; });
    while (after != symbols.begin()) {
        --after;
        if (!after->function) continue;
        if (after->address == address) return &*after;
        if (after->size != 0 && address - after->address < after->size) return &*after;
        if (after->size != 0) return nullptr;
    }
    return nullptr;
}

BinaryReadResult read_binary(std::string_view bytes) {
    if (bytes.empty()) return failed("empty file");
    if (bytes.substr(0, 4) == std::string_view("\x7F"
                                               "ELF",
                                               4))
        return ElfReader(bytes).read();
    if (bytes.substr(0, 2) == "MZ") return PeReader(bytes).read();
    return failed("not an ELF or PE file");
}

}  // namespace qvl
