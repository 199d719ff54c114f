// SPDX-License-Identifier: MIT
// The ELF64 reader: section headers, symbols, relocations, init and fini arrays, the dynamic
// section, GNU property notes, .eh_frame and Go's function table.
#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <vector>

#include "image_reading.h"

namespace qvl {
namespace {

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

// `size` rounded up to a multiple of `to`, a power of two.
std::uint64_t aligned(std::uint32_t size, std::uint64_t to) {
    return (std::uint64_t{size} + to - 1) & ~(to - 1);
}

constexpr std::uint32_t kShtProgbits = 1;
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
constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEtDyn = 3;
constexpr std::int64_t kDtFlags1 = 0x6FFFFFFB;
constexpr std::uint64_t kDf1Pie = 0x08000000;
// A file with more is not a program: it would only make the reader slow.
constexpr std::uint64_t kMostSections = 1U << 16U;

// Go's function table (.gopclntab): the runtime's pcHeader, whose words after the first 8
// bytes give the count and the tables' offsets, then the functab of (entry, _func offset)
// pairs and the end of the last function. _func starts with the entry again and its name's
// offset into funcnametab. Go 1.18 made entries 32-bit offsets from textStart.
struct GoTableLayout {
    std::uint32_t magic;
    std::uint8_t field_size;       // functab's fields and _func's entry
    std::uint8_t text_start_word;  // kAbsolute: the entries are addresses
    std::uint8_t funcname_word;    // funcnameOffset
    std::uint8_t functab_word;     // pclnOffset
};
constexpr std::uint8_t kAbsolute = 0xFF;
constexpr std::array<GoTableLayout, 3> kGoTableLayouts{{
    // Go 1.16 and 1.17: runtime/symtab.go's pcHeader has no textStart; functab holds uintptrs.
    {0xFFFFFFFA, 8, kAbsolute, 2, 6},
    // Go 1.18 and 1.19: runtime/symtab.go, cmd/link/internal/ld/pcln.go (generatePCHeader,
    // writePCToFunc); debug/gosym/pclntab.go's ver118.
    {0xFFFFFFF0, 4, 2, 3, 7},
    // Go 1.20 and later: the same layout under a new magic (debug/gosym's ver120).
    {0xFFFFFFF1, 4, 2, 3, 7},
}};

struct ElfSection {
    std::string name;
    std::uint32_t name_index = 0;  // into .shstrtab
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t link = 0;
    std::uint64_t entry_size = 0;
};

// The ELF header's fields that the reader uses.
struct ElfHeader {
    std::uint16_t type = 0;
    std::uint64_t entry = 0;
    std::uint64_t shoff = 0;
    std::uint64_t shnum = 0;
    std::uint32_t shstrndx = 0;
};

class ElfReader {
  public:
    explicit ElfReader(std::string_view data) : file_(data) {}

    BinaryReadResult read() {
        std::string why = read_header();
        if (why.empty()) why = read_section_headers();
        if (!why.empty()) return read_failure(std::move(why));
        image_.format = BinaryFormat::Elf;
        map_sections();
        if (header_.entry != 0) image_.entries.push_back({header_.entry, EntryKind::Entry});
        // A program's exports are there for what it loads, not where it starts. A library
        // may have an entry point and a loader too (the C library has both): only the flag
        // tells a position-independent program from it.
        library_ = header_.type == kEtDyn && (dynamic_flags_1() & kDf1Pie) == 0;
        image_.absolute_immediates = header_.type != kEtDyn;
        read_relocations();
        read_section_contents();
        // After the symbol tables, whose names it leaves alone.
        read_go_functions();
        add_go_entries();
        // A program loaded at a fixed address holds plain addresses in its data; elsewhere the
        // relocations name every one, and a scan would take text and numbers for pointers.
        read_absolute_pointers(header_.type == kEtExec);
        finish_image(image_);
        BinaryReadResult result;
        result.image = std::move(image_);
        return result;
    }

  private:
    // What is wrong with the header, or nothing.
    std::string read_header() {
        // Every field below lies in the first 64 bytes; a shorter file would pass for
        // another kind of ELF file.
        if (!file_.holds(0, 64)) return "truncated: the ELF header is cut short";
        std::uint8_t elf_class = 0;
        std::uint8_t encoding = 0;
        std::uint16_t machine = 0;
        file_.read(4, elf_class);
        file_.read(5, encoding);
        file_.read(18, machine);
        if (elf_class != 2 || encoding != 1 || machine != 62) {
            if (machine == 62 && elf_class == 1) return "an ELF file for x32";
            if (machine != 62 && machine != 0)
                return "an ELF file for " + elf_machine_name(machine);
            return "an ELF file, but not a 64-bit little-endian one";
        }
        std::uint16_t shentsize = 0;
        std::uint16_t shnum16 = 0;
        std::uint16_t shstrndx16 = 0;
        if (!file_.read(16, header_.type) || !file_.read(24, header_.entry) ||
            !file_.read(40, header_.shoff) || !file_.read(58, shentsize) ||
            !file_.read(60, shnum16) || !file_.read(62, shstrndx16)) {
            return "truncated: the ELF header is cut short";
        }
        if (header_.type != kEtExec && header_.type != kEtDyn) {
            return "an ELF file that is not a program or library";
        }
        header_.shnum = shnum16;
        header_.shstrndx = shstrndx16;
        if (header_.shoff == 0) return "an ELF file without section headers";
        if (shentsize != 64) return "an ELF file with section headers of an unknown size";
        return {};
    }

    // The section header table, its names, and the check that every section is in the file.
    std::string read_section_headers() {
        constexpr std::string_view kBeyondTable =
            "truncated: section headers beyond the end of the file";
        const std::uint64_t shoff = header_.shoff;
        // Counts too large for the ELF header live in the first section header.
        if (header_.shnum == 0 && !file_.read(shoff + 32, header_.shnum)) {
            return std::string(kBeyondTable);
        }
        if (header_.shstrndx == 0xFFFF && !file_.read(shoff + 40, header_.shstrndx)) {
            return std::string(kBeyondTable);
        }
        if (header_.shnum > kMostSections || !file_.holds(shoff, header_.shnum * 64)) {
            return std::string(kBeyondTable);
        }
        sections_.resize(header_.shnum);
        for (std::uint64_t i = 0; i < header_.shnum; ++i) {
            ElfSection& s = sections_[i];
            const std::uint64_t at = shoff + i * 64;
            file_.read(at, s.name_index);
            file_.read(at + 4, s.type);
            file_.read(at + 8, s.flags);
            file_.read(at + 16, s.address);
            file_.read(at + 24, s.offset);
            file_.read(at + 32, s.size);
            file_.read(at + 40, s.link);
            file_.read(at + 56, s.entry_size);
            s.name = std::to_string(s.name_index);  // where there is no .shstrtab
        }
        if (header_.shstrndx < header_.shnum) {
            const ElfSection& names = sections_[header_.shstrndx];
            for (ElfSection& s : sections_) {
                s.name = file_.name(names.offset, names.size, s.name_index);
            }
        }
        const auto beyond =
            std::find_if(sections_.begin(), sections_.end(), [&](const ElfSection& s) {
                return s.type != kShtNobits && s.type != 0 && !file_.holds(s.offset, s.size);
            });
        if (beyond != sections_.end()) {
            // Its name is lost where the names' own section is cut off: its number says which.
            const std::string which =
                beyond->name.empty() ? std::to_string(beyond - sections_.begin()) : beyond->name;
            return "truncated: section " + which + " beyond the end of the file";
        }
        return {};
    }

    // The sections the loader maps.
    void map_sections() {
        for (const ElfSection& s : sections_) {
            if ((s.flags & 0x2) == 0 || s.type == 0) continue;  // not SHF_ALLOC
            ImageSection section;
            section.name = s.name;
            section.address = s.address;
            section.size = s.size;
            section.executable = (s.flags & kShfExecinstr) != 0;
            section.writable = (s.flags & 0x1) != 0;  // SHF_WRITE
            if (s.type != kShtNobits) section.bytes = file_.slice(s.offset, s.size).value_or("");
            image_.sections.push_back(std::move(section));
        }
    }

    // Each section by its type, in the order of the section headers.
    void read_section_contents() {
        for (const ElfSection& s : sections_) {
            if (s.type == kShtSymtab || s.type == kShtDynsym) read_symbols(s);
            if (s.type == kShtInitArray || s.type == kShtPreinitArray) {
                read_array(s, EntryKind::Initializer);
            }
            if (s.type == kShtFiniArray) read_array(s, EntryKind::Finalizer);
            if (s.type == kShtDynamic) read_dynamic(s);
            if (s.type == kShtNote) read_properties(s);
            if (s.name == ".eh_frame" && s.type != kShtNobits) read_eh_frame(s);
            if (s.name == ".plt" || s.name == ".plt.sec" || s.name == ".plt.got") read_stubs(s);
            // The section that PT_INTERP's segment holds.
            if (s.name == ".interp") image_.program = true;
        }
    }

    // A PLT is an array of equal stubs; .plt's first is the lazy binder's. One without bytes
    // in the file holds none, whatever size it claims: a claimed 4 GiB made 268 million.
    void read_stubs(const ElfSection& s) {
        if ((s.flags & kShfExecinstr) == 0 || s.type == kShtNobits ||
            !file_.holds(s.offset, s.size)) {
            return;
        }
        const std::uint64_t step = s.entry_size == 8 || s.entry_size == 16 ? s.entry_size : 16;
        for (std::uint64_t at = 0; at + step <= s.size; at += step) {
            image_.stubs.push_back(s.address + at);
        }
    }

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
            if (library_ && symbol.exported && symbol.function) {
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
                    relocated_.emplace_back(where, value);
                } else if ((type == kRelGlobDat || type == kRelJumpSlot || type == kRel64) &&
                           s.link < sections_.size()) {
                    const std::string name = symbol_name(sections_[s.link], symbol);
                    if (!name.empty()) image_.pointer_slots[where] = name;
                    // A GOT entry or a pointer in data that names an object of this file,
                    // which the loader fills with its address unless another file's
                    // interposes: FFTW's tables of codelets, reached through the GOT.
                    const std::optional<std::uint64_t> defined =
                        type == kRelJumpSlot ? std::nullopt
                                             : symbol_value(sections_[s.link], symbol);
                    if (defined) named_.emplace_back(where, *defined + value);
                }
            }
        }
        // Sorted vectors, not maps: a large program has hundreds of thousands.
        settle(relocated_);
        settle(named_);
    }

    using Slots = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

    // Sorts by slot; of two relocations of one slot, the later one stands, as the loader's.
    static void settle(Slots& slots) {
        std::stable_sort(slots.begin(), slots.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::size_t kept = 0;
        for (const auto& entry : slots) {
            if (kept != 0 && slots[kept - 1].first == entry.first) {
                slots[kept - 1] = entry;
            } else {
                slots[kept++] = entry;
            }
        }
        slots.resize(kept);
    }

    [[nodiscard]] static const std::uint64_t* find_slot(const Slots& slots, std::uint64_t where) {
        const auto found =
            std::lower_bound(slots.begin(), slots.end(), where,
                             [](const auto& slot, std::uint64_t a) { return slot.first < a; });
        return found != slots.end() && found->first == where ? &found->second : nullptr;
    }

    // The value of entry `index` of a symbol table, where this file defines it.
    [[nodiscard]] std::optional<std::uint64_t> symbol_value(const ElfSection& table,
                                                            std::uint32_t index) const {
        std::uint16_t section = 0;
        std::uint64_t value = 0;
        if (table.entry_size != 24 || 24ULL * index >= table.size ||
            !file_.read(table.offset + 24ULL * index + 6, section) ||
            !file_.read(table.offset + 24ULL * index + 8, value) || section == 0) {
            return std::nullopt;
        }
        return value;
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
        if (const std::uint64_t* found = find_slot(relocated_, address)) return *found;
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

    // Go programs have no unwind tables, and Debian strips their symbols: the runtime's own
    // table of functions is what bounds and names them then. A position-independent program
    // has it among the data the loader relocates, under that name.
    // Go's runtime calls main.main, and every package's initializers (pkg.init, pkg.init.N),
    // through pointers in its own tables: they run on every start, as C's main does.
    void add_go_entries() {
        const auto go_init = [](std::string_view name) {
            const std::size_t at = name.rfind(".init");
            if (at == std::string_view::npos || at == 0) return false;
            const std::string_view rest = name.substr(at + 5);
            return rest.empty() ||
                   (rest.size() > 1 && rest[0] == '.' &&
                    rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
        };
        for (const ImageSymbol& symbol : image_.symbols) {
            if (!symbol.function) continue;
            if (symbol.name == "main.main") {
                image_.entries.push_back({symbol.address, EntryKind::Entry});
            } else if (go_init(symbol.name)) {
                image_.entries.push_back({symbol.address, EntryKind::Initializer});
            }
        }
    }

    void read_go_functions() {
        for (const ElfSection& s : sections_) {
            if ((s.name == ".gopclntab" || s.name == ".data.rel.ro.gopclntab") &&
                s.type == kShtProgbits) {
                read_go_table(s);
            }
        }
    }

    // A field of the table at `offset` into it, as the loader leaves it: an address in a
    // position-independent program is only in its relocation.
    [[nodiscard]] std::uint64_t go_field(const ElfSection& s, std::uint64_t offset,
                                         std::uint8_t size) const {
        if (size == 4) {
            std::uint32_t value = 0;
            file_.read(s.offset + offset, value);
            return value;
        }
        if (const std::uint64_t* found = find_slot(relocated_, s.address + offset)) return *found;
        std::uint64_t value = 0;
        file_.read(s.offset + offset, value);
        return value;
    }

    // All or nothing: a table that runs past its section, whose entries go backwards or out
    // of the code, is not one to bound functions by.
    void read_go_table(const ElfSection& s) {
        std::uint32_t magic = 0;
        std::uint8_t pad1 = 1;
        std::uint8_t pad2 = 1;
        std::uint8_t pointer_size = 0;
        file_.read(s.offset, magic);
        file_.read(s.offset + 4, pad1);
        file_.read(s.offset + 5, pad2);
        file_.read(s.offset + 7, pointer_size);
        const auto* const layout =
            std::find_if(kGoTableLayouts.begin(), kGoTableLayouts.end(),
                         [magic](const GoTableLayout& l) { return l.magic == magic; });
        if (layout == kGoTableLayouts.end() || pad1 != 0 || pad2 != 0 || pointer_size != 8) return;
        const auto word = [&](std::uint8_t index) {
            const std::uint64_t at = 8 + 8 * std::uint64_t{index};
            return at + 8 <= s.size ? go_field(s, at, 8) : 0;
        };
        const std::uint64_t count = word(0);
        const std::uint64_t names = word(layout->funcname_word);
        const std::uint64_t table = word(layout->functab_word);
        const std::uint64_t field = layout->field_size;
        const bool absolute = layout->text_start_word == kAbsolute;
        const std::uint64_t text_start = absolute ? 0 : word(layout->text_start_word);
        // The pairs and the end of the last function.
        if (count == 0 || table > s.size || s.size - table < field || names >= s.size ||
            (!absolute && text_start == 0) || count > (s.size - table - field) / (2 * field)) {
            return;
        }
        std::vector<std::uint64_t> entries(count + 1);
        for (std::uint64_t i = 0; i <= count; ++i) {
            entries[i] = text_start + go_field(s, table + 2 * field * i, layout->field_size);
            if ((i > 0 && entries[i] < entries[i - 1]) ||
                !points_into_code(image_, entries[i] - (i == count ? 1 : 0))) {
                return;
            }
        }
        std::vector<std::uint64_t> named(image_.symbols.size());  // what the tables name
        std::transform(image_.symbols.begin(), image_.symbols.end(), named.begin(),
                       [](const ImageSymbol& symbol) { return symbol.address; });
        std::sort(named.begin(), named.end());
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t start = entries[i];
            const std::uint64_t size = entries[i + 1] - start;
            if (size == 0) continue;
            image_.unwind_ranges.push_back({start, size});
            if (std::binary_search(named.begin(), named.end(), start)) continue;
            // The _func names the function only where it agrees on where it starts.
            const std::uint64_t func =
                go_field(s, table + 2 * field * i + field, layout->field_size);
            std::int32_t name = -1;
            if (func > s.size - table || table + func > s.size - field - 4 ||
                text_start + go_field(s, table + func, layout->field_size) != start ||
                !file_.read(s.offset + table + func + field, name) || name < 0) {
                continue;
            }
            ImageSymbol symbol;
            symbol.name = file_.name(s.offset + names, s.size - names, name);
            if (symbol.name.empty()) continue;
            symbol.address = start;
            symbol.size = size;
            symbol.function = true;
            image_.symbols.push_back(std::move(symbol));
        }
    }

    void read_array(const ElfSection& s, EntryKind kind) {
        // Nothing in the file, however large it says it is.
        if (s.type == kShtNobits || !file_.holds(s.offset, s.size)) return;
        for (std::uint64_t i = 0; i + 8 <= s.size; i += 8) {
            const std::optional<std::uint64_t> target = slot(s.address + i);
            if (target && *target != 0 && *target != ~std::uint64_t{0}) {
                image_.entries.push_back({*target, kind});
            }
        }
    }

    // DT_FLAGS_1 of the dynamic section, 0 where there is none.
    [[nodiscard]] std::uint64_t dynamic_flags_1() const {
        std::uint64_t flags = 0;
        for (const ElfSection& s : sections_) {
            if (s.type != kShtDynamic) continue;
            for (std::uint64_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
                std::int64_t tag = 0;
                file_.read(at, tag);
                if (tag == 0) break;
                if (tag == kDtFlags1) file_.read(at + 8, flags);
            }
        }
        return flags;
    }

    void read_dynamic(const ElfSection& s) {
        // DT_NEEDED, DT_RPATH and DT_RUNPATH are offsets into the string table the section
        // links to (the gABI's dynamic section).
        constexpr std::int64_t kDtNeeded = 1;
        constexpr std::int64_t kDtRpath = 15;
        constexpr std::int64_t kDtRunpath = 29;
        const ElfSection* names = s.link < sections_.size() ? &sections_[s.link] : nullptr;
        const auto name = [&](std::uint64_t index) {
            return names != nullptr ? file_.name(names->offset, names->size, index) : std::string();
        };
        for (std::uint64_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
            std::int64_t tag = 0;
            std::uint64_t value = 0;
            file_.read(at, tag);
            file_.read(at + 8, value);
            if (tag == 0) break;
            if (tag == 12) image_.entries.push_back({value, EntryKind::Initializer});
            if (tag == 13) image_.entries.push_back({value, EntryKind::Finalizer});
            if (tag == kDtNeeded) {
                std::string library = name(value);
                if (!library.empty()) image_.needed.push_back(std::move(library));
            }
            if (tag == kDtRpath) image_.rpath = name(value);
            if (tag == kDtRunpath) image_.runpath = name(value);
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

    // Addresses in the data that the loader maps: relocated slots, and in a program loaded at
    // a fixed address, 8-byte values that point into it. Go's .itablink lists every
    // interface table for the runtime to index; it makes none of them used.
    void read_absolute_pointers(bool fixed_address) {
        // A slot naming a symbol of this file holds its address as a relative one does.
        // Where both name a slot, the relocation's value stands.
        Slots& all = image_.relocated_slots;
        all.clear();
        all.reserve(relocated_.size() + named_.size());
        std::set_union(relocated_.begin(), relocated_.end(), named_.begin(), named_.end(),
                       std::back_inserter(all),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
        const auto registry =
            std::find_if(sections_.begin(), sections_.end(),
                         [](const ElfSection& s) { return s.name == ".itablink"; });
        const auto in_registry = [&](std::uint64_t slot) {
            return registry != sections_.end() && slot >= registry->address &&
                   slot - registry->address < registry->size;
        };
        for (const auto* slots : {&relocated_, &named_}) {
            for (const auto& [where, value] : *slots) {
                if (!in_registry(where)) note_data_pointer(image_, where, value);
            }
        }
        if (!fixed_address) return;
        for (const ElfSection& s : sections_) {
            // The loader's own tables (symbols, relocations, the dynamic section, hashes) hold
            // code addresses too, but the program never calls through them: a program
            // exporting its functions would have each of them taken for a pointer in its data.
            const bool program_data = s.type == kShtProgbits || s.type == kShtInitArray ||
                                      s.type == kShtFiniArray || s.type == kShtPreinitArray;
            if (!program_data || (s.flags & 0x2) == 0 || (s.flags & kShfExecinstr) != 0 ||
                (registry != sections_.end() && &s == &*registry)) {
                continue;
            }
            for (std::uint64_t i = (8 - s.address % 8) % 8; i + 8 <= s.size; i += 8) {
                std::uint64_t value = 0;
                file_.read(s.offset + i, value);
                if (value != 0) note_data_pointer(image_, s.address + i, value);
            }
        }
    }

    FileBytes file_;
    ElfHeader header_;
    std::vector<ElfSection> sections_;
    Slots relocated_;
    Slots named_;           // slots naming a symbol this file defines
    bool library_ = false;  // whose exports its users may call
    BinaryImage image_;
};

}  // namespace

BinaryReadResult read_elf(std::string_view bytes) {
    return ElfReader(bytes).read();
}

}  // namespace qvl
