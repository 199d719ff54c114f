// SPDX-License-Identifier: MIT
// Small ELF64 and PE32+ files written byte by byte, for the reader's tests: the layouts are
// those of the System V gABI (ELF header, program and section header tables) and of
// Microsoft's PE format (DOS header, COFF header, PE32+ optional header, section table).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvl::testing {

class Bytes {
  public:
    template <typename T>
    void put(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            data_.push_back(
                static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
        }
    }
    void text(const std::string& s) { data_.append(s.data(), s.size() + 1); }
    void append(const std::string& s) { data_ += s; }
    void pad_to(std::size_t size) { data_.resize(size, '\0'); }
    void align(std::size_t to) { pad_to((data_.size() + to - 1) / to * to); }
    void patch32(std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            data_[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    [[nodiscard]] std::size_t size() const { return data_.size(); }
    [[nodiscard]] const std::string& str() const { return data_; }

  private:
    std::string data_;
};

// A CIE whose FDEs give their addresses in `encoding`; returns its offset.
inline std::size_t add_cie(Bytes& frame, std::uint8_t encoding) {
    const std::size_t start = frame.size();
    frame.put<std::uint32_t>(0);  // length, patched below
    frame.put<std::uint32_t>(0);  // CIE id
    frame.put<std::uint8_t>(1);   // version
    frame.text("zR");
    frame.put<std::uint8_t>(1);     // code alignment (ULEB128)
    frame.put<std::uint8_t>(0x78);  // data alignment -8 (SLEB128)
    frame.put<std::uint8_t>(16);    // return address register (version 1: a byte)
    frame.put<std::uint8_t>(1);     // augmentation data length
    frame.put<std::uint8_t>(encoding);
    frame.align(4);  // DW_CFA_nop
    frame.patch32(start, static_cast<std::uint32_t>(frame.size() - start - 4));
    return start;
}

// An FDE of the CIE at `cie` for [begin, begin + range), in a .eh_frame loaded at
// `frame_address`.
inline void add_fde(Bytes& frame, std::size_t cie, std::uint8_t encoding, std::uint64_t begin,
                    std::uint64_t range, std::uint64_t frame_address) {
    const std::size_t start = frame.size();
    frame.put<std::uint32_t>(0);
    frame.put<std::uint32_t>(static_cast<std::uint32_t>(frame.size() - cie));  // back to the CIE
    if (encoding == 0x1B) {  // pcrel | sdata4: from the field's own address
        const std::uint64_t field = frame_address + frame.size();
        frame.put<std::int32_t>(static_cast<std::int32_t>(begin - field));
        frame.put<std::uint32_t>(static_cast<std::uint32_t>(range));
    } else {  // absptr: 8 bytes
        frame.put<std::uint64_t>(begin);
        frame.put<std::uint64_t>(range);
    }
    frame.put<std::uint8_t>(0);  // augmentation data length
    frame.align(4);
    frame.patch32(start, static_cast<std::uint32_t>(frame.size() - start - 4));
}

// ---- ELF ------------------------------------------------------------------------------------

constexpr std::uint16_t kEtExec = 2;
constexpr std::uint16_t kEtDyn = 3;
constexpr std::uint32_t kShtProgbits = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtStrtab = 3;
constexpr std::uint32_t kShtRela = 4;
constexpr std::uint32_t kShtDynamic = 6;
constexpr std::uint32_t kShtDynsym = 11;
constexpr std::uint64_t kShfWrite = 0x1;
constexpr std::uint64_t kShfAlloc = 0x2;
constexpr std::uint64_t kShfExecinstr = 0x4;
constexpr std::int64_t kDtNull = 0;
constexpr std::int64_t kDtStrtab = 5;
constexpr std::int64_t kDtSymtab = 6;
constexpr std::int64_t kDtFlags1 = 0x6FFFFFFB;
constexpr std::uint64_t kDf1Now = 0x1;
constexpr std::uint64_t kDf1Pie = 0x08000000;

struct ElfSectionSpec {
    std::string name;
    std::uint32_t type = kShtProgbits;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    std::string contents;
    std::uint32_t link = 0;  // a section's index: 1 is the first of the layout's sections
    std::uint64_t entry_size = 0;
    std::uint32_t info = 0;  // a symbol table's first global symbol
};

struct ElfFileLayout {
    std::uint16_t type = kEtDyn;
    std::uint64_t entry = 0;
    std::string interpreter;  // a PT_INTERP and its .interp section where not empty
    std::vector<ElfSectionSpec> sections;
    // Where the section header table goes: after the contents as linkers put it, or before.
    bool section_headers_first = false;
};

// An Elf64_Sym.
inline std::string elf_symbol(std::uint32_t name, std::uint8_t info, std::uint16_t section,
                              std::uint64_t value, std::uint64_t size) {
    Bytes b;
    b.put(name);
    b.put(info);
    b.put<std::uint8_t>(0);  // default visibility
    b.put(section);
    b.put(value);
    b.put(size);
    return b.str();
}

// Elf64_Dyn entries, DT_NULL added.
inline std::string elf_dynamic(const std::vector<std::pair<std::int64_t, std::uint64_t>>& tags) {
    Bytes b;
    for (const auto& [tag, value] : tags) {
        b.put(tag);
        b.put(value);
    }
    b.put(kDtNull);
    b.put<std::uint64_t>(0);
    return b.str();
}

// The file: the ELF header, a PT_LOAD for the whole file (and PT_INTERP, PT_DYNAMIC where
// there is cause), the sections with a null one first and .shstrtab last, and their headers.
inline std::string write_elf(ElfFileLayout layout) {
    if (!layout.interpreter.empty()) {
        layout.sections.insert(layout.sections.begin(),
                               {".interp", kShtProgbits, kShfAlloc, 0x238,
                                layout.interpreter + std::string(1, '\0'), 0, 0});
        for (ElfSectionSpec& s : layout.sections) {
            if (s.link != 0) ++s.link;
        }
    }
    Bytes names;
    names.text("");
    std::vector<std::uint32_t> name_at;
    for (const ElfSectionSpec& s : layout.sections) {
        name_at.push_back(static_cast<std::uint32_t>(names.size()));
        names.text(s.name);
    }
    const auto names_name = static_cast<std::uint32_t>(names.size());
    names.text(".shstrtab");
    layout.sections.push_back({".shstrtab", kShtStrtab, 0, 0, names.str(), 0, 0});
    name_at.push_back(names_name);

    std::vector<std::array<std::uint64_t, 3>> segments;  // type, offset, size
    const std::size_t section_count = layout.sections.size() + 1;
    const std::size_t phnum =
        1 + (layout.interpreter.empty() ? 0 : 1) +
        (std::any_of(layout.sections.begin(), layout.sections.end(),
                     [](const ElfSectionSpec& s) { return s.type == kShtDynamic; })
             ? 1
             : 0);
    const std::size_t phoff = 64;
    std::size_t at = phoff + phnum * 56;
    std::size_t shoff = 0;
    if (layout.section_headers_first) {
        shoff = at;
        at += section_count * 64;
    }
    std::vector<std::size_t> offsets;
    for (const ElfSectionSpec& s : layout.sections) {
        at = (at + 7) & ~std::size_t{7};
        offsets.push_back(at);
        at += s.contents.size();
    }
    if (!layout.section_headers_first) shoff = (at + 7) & ~std::size_t{7};

    Bytes file;
    file.put<std::uint32_t>(0x464C457F);  // \x7fELF
    file.put<std::uint8_t>(2);            // 64-bit
    file.put<std::uint8_t>(1);            // little-endian
    file.put<std::uint8_t>(1);            // version
    file.pad_to(16);
    file.put(layout.type);
    file.put<std::uint16_t>(62);  // x86-64
    file.put<std::uint32_t>(1);
    file.put(layout.entry);
    file.put<std::uint64_t>(phoff);
    file.put<std::uint64_t>(shoff);
    file.put<std::uint32_t>(0);
    file.put<std::uint16_t>(64);  // header size
    file.put<std::uint16_t>(56);  // program header size
    file.put(static_cast<std::uint16_t>(phnum));
    file.put<std::uint16_t>(64);  // section header size
    file.put(static_cast<std::uint16_t>(section_count));
    file.put(static_cast<std::uint16_t>(section_count - 1));  // .shstrtab
    const auto segment = [&file](std::uint32_t type, std::uint64_t offset, std::uint64_t address,
                                 std::uint64_t size) {
        file.put(type);
        file.put<std::uint32_t>(5);  // R+X
        file.put(offset);
        file.put(address);
        file.put(address);
        file.put(size);
        file.put(size);
        file.put<std::uint64_t>(type == 1 ? 0x1000 : 8);
    };
    const std::size_t file_size = layout.section_headers_first ? at : shoff + section_count * 64;
    segment(1, 0, 0, file_size);  // PT_LOAD
    for (std::size_t i = 0; i < layout.sections.size(); ++i) {
        const ElfSectionSpec& s = layout.sections[i];
        if (s.name == ".interp") segment(3, offsets[i], s.address, s.contents.size());
        if (s.type == kShtDynamic) segment(2, offsets[i], s.address, s.contents.size());
    }
    Bytes headers;
    const auto section_header = [&headers](std::uint32_t name, const ElfSectionSpec& s,
                                           std::uint64_t offset) {
        headers.put(name);
        headers.put(s.type);
        headers.put(s.flags);
        headers.put(s.address);
        headers.put(offset);
        headers.put<std::uint64_t>(s.contents.size());
        headers.put(s.link);
        headers.put(s.info);
        headers.put<std::uint64_t>(8);
        headers.put(s.entry_size);
    };
    headers.pad_to(64);  // the null section
    for (std::size_t i = 0; i < layout.sections.size(); ++i) {
        section_header(name_at[i], layout.sections[i], offsets[i]);
    }
    if (layout.section_headers_first) file.append(headers.str());
    for (std::size_t i = 0; i < layout.sections.size(); ++i) {
        file.pad_to(offsets[i]);
        file.append(layout.sections[i].contents);
    }
    if (!layout.section_headers_first) {
        file.pad_to(shoff);
        file.append(headers.str());
    }
    return file.str();
}

// ---- PE -------------------------------------------------------------------------------------

constexpr std::uint16_t kImageFileExecutable = 0x0002;
constexpr std::uint16_t kImageFileLargeAddressAware = 0x0020;
constexpr std::uint16_t kImageFileDll = 0x2000;
constexpr std::uint32_t kScnCode = 0x60000020;     // code, execute, read
constexpr std::uint32_t kScnData = 0x40000040;     // initialised data, read
constexpr std::uint32_t kScnDataRw = 0xC0000040;   // initialised data, read, write
constexpr std::uint64_t kImageBase = 0x140000000;  // MinGW's and MSVC's default for programs
constexpr std::size_t kPeAt = 0x80;
constexpr std::size_t kFileAlignment = 0x200;

struct PeSectionSpec {
    std::string name;
    std::uint32_t rva = 0;
    std::string contents;
    std::uint32_t characteristics = kScnData;
};

struct PeFileLayout {
    std::uint16_t characteristics = kImageFileExecutable | kImageFileLargeAddressAware;
    std::uint32_t entry_rva = 0;
    std::vector<PeSectionSpec> sections;
    // Data directories by index: export 0, import 1, exception 3, base relocation 5, TLS 9.
    std::array<std::pair<std::uint32_t, std::uint32_t>, 16> directories{};
    // COFF symbol records and the string table after them, at the end of the file.
    std::string coff_symbols;
    std::uint32_t coff_symbol_count = 0;
    // An Authenticode signature's bytes: a WIN_CERTIFICATE after everything else, where the
    // security directory (a file offset, not an RVA) points.
    std::string certificate;
};

// An IMAGE_SYMBOL: a name of at most 8 characters, or "/" and its offset in the string table.
inline std::string coff_symbol(const std::string& name, std::uint32_t value, std::int16_t section,
                               std::uint16_t type, std::uint8_t storage) {
    Bytes b;
    if (name.size() > 1 && name[0] == '/') {
        b.put<std::uint32_t>(0);
        b.put(static_cast<std::uint32_t>(std::stoul(name.substr(1))));
    } else {
        b.append(name);
        b.pad_to(8);
    }
    b.put(value);
    b.put(section);
    b.put(type);
    b.put(storage);
    b.put<std::uint8_t>(0);  // no auxiliary records
    return b.str();
}

// The DOS header pointing at the PE header, COFF and PE32+ optional headers with all 16
// directories, the section table, each section's raw data at the file alignment, and the
// COFF symbols last.
inline std::string write_pe(const PeFileLayout& layout) {
    const std::size_t optional_size = 112 + 16 * 8;
    const std::size_t table_at = kPeAt + 4 + 20 + optional_size;
    std::size_t at = (table_at + layout.sections.size() * 40 + kFileAlignment - 1) /
                     kFileAlignment * kFileAlignment;
    std::vector<std::size_t> raw_at;
    std::vector<std::size_t> raw_size;
    for (const PeSectionSpec& s : layout.sections) {
        raw_at.push_back(at);
        raw_size.push_back((s.contents.size() + kFileAlignment - 1) / kFileAlignment *
                           kFileAlignment);
        at += raw_size.back();
    }
    Bytes file;
    file.put<std::uint16_t>(0x5A4D);  // MZ
    file.pad_to(0x18);
    file.put<std::uint16_t>(0x40);  // relocations after the DOS header: a newer header follows
    file.pad_to(0x3C);
    file.put(static_cast<std::uint32_t>(kPeAt));
    file.pad_to(kPeAt);
    file.put<std::uint32_t>(0x4550);  // PE\0\0
    file.put<std::uint16_t>(0x8664);
    file.put(static_cast<std::uint16_t>(layout.sections.size()));
    file.put<std::uint32_t>(0);  // time stamp
    file.put(static_cast<std::uint32_t>(layout.coff_symbols.empty() ? 0 : at));
    file.put(layout.coff_symbol_count);
    file.put(static_cast<std::uint16_t>(optional_size));
    file.put(layout.characteristics);
    file.put<std::uint16_t>(0x20B);  // PE32+
    file.pad_to(kPeAt + 24 + 16);
    file.put(layout.entry_rva);
    file.put<std::uint32_t>(0x1000);  // base of code
    file.put(kImageBase);
    file.put<std::uint32_t>(0x1000);  // section alignment
    file.put(static_cast<std::uint32_t>(kFileAlignment));
    file.put<std::uint16_t>(6);  // operating system version 6.0
    file.pad_to(kPeAt + 24 + 48);
    file.put<std::uint16_t>(5);  // subsystem version 5.2
    file.put<std::uint16_t>(2);
    file.pad_to(kPeAt + 24 + 56);
    std::uint32_t image_size = 0x1000;
    for (const PeSectionSpec& s : layout.sections) {
        image_size = std::max(
            image_size, static_cast<std::uint32_t>((s.rva + s.contents.size() + 0xFFF) & ~0xFFFU));
    }
    file.put(image_size);
    file.put(static_cast<std::uint32_t>(raw_at.empty() ? at : raw_at.front()));  // headers
    file.put<std::uint32_t>(0);                                                  // checksum
    file.put<std::uint16_t>(3);                                                  // console
    file.pad_to(kPeAt + 24 + 108);
    file.put<std::uint32_t>(16);
    const std::size_t certificate_at = (at + layout.coff_symbols.size() + 7) & ~std::size_t{7};
    std::array<std::pair<std::uint32_t, std::uint32_t>, 16> directories = layout.directories;
    if (!layout.certificate.empty()) {
        directories[4] = {static_cast<std::uint32_t>(certificate_at),
                          static_cast<std::uint32_t>(8 + layout.certificate.size())};
    }
    for (const auto& [rva, size] : directories) {
        file.put(rva);
        file.put(size);
    }
    for (std::size_t i = 0; i < layout.sections.size(); ++i) {
        const PeSectionSpec& s = layout.sections[i];
        const std::size_t start = file.size();
        file.append(s.name);
        file.pad_to(start + 8);
        file.put(static_cast<std::uint32_t>(s.contents.size()));
        file.put(s.rva);
        file.put(static_cast<std::uint32_t>(raw_size[i]));
        file.put(static_cast<std::uint32_t>(raw_at[i]));
        file.pad_to(start + 36);
        file.put(s.characteristics);
    }
    for (std::size_t i = 0; i < layout.sections.size(); ++i) {
        file.pad_to(raw_at[i]);
        file.append(layout.sections[i].contents);
    }
    file.pad_to(at);
    file.append(layout.coff_symbols);
    if (!layout.certificate.empty()) {
        file.pad_to(certificate_at);
        file.put(static_cast<std::uint32_t>(8 + layout.certificate.size()));
        file.put<std::uint16_t>(0x0200);  // WIN_CERT_REVISION_2_0
        file.put<std::uint16_t>(0x0002);  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
        file.append(layout.certificate);
    }
    return file.str();
}

// ---- Sample files ---------------------------------------------------------------------------

// Both samples hold three functions in .text: a start at kStart, a dispatcher at kDispatch and
// its AVX2 variant at kVariant, each kFunctionSize long; the last two are exported, as a
// library exports them, or a program built with -rdynamic or with a .def file.
constexpr std::uint64_t kStart = 0x1000;
constexpr std::uint64_t kDispatch = 0x1020;
constexpr std::uint64_t kVariant = 0x1040;
constexpr std::uint64_t kFunctionSize = 0x20;
constexpr std::uint64_t kSampleEhFrame = 0x2000;

struct SampleElf {
    std::uint16_t type = kEtDyn;
    std::uint64_t entry = 0;
    std::string interpreter;
    std::vector<std::pair<std::int64_t, std::uint64_t>> dynamic_tags;  // besides the tables
    bool section_headers_first = false;
};

// .text, .eh_frame with an FDE per function, .dynsym and .dynstr with the two exports,
// .dynamic, and .symtab and .strtab with all three functions.
inline std::string sample_elf(const SampleElf& sample) {
    const std::uint32_t first = sample.interpreter.empty() ? 1 : 2;  // .text's index
    const auto text_index = static_cast<std::uint16_t>(first);
    constexpr std::uint8_t kGlobalFunction = 0x12;  // STB_GLOBAL, STT_FUNC
    constexpr std::uint8_t kLocalFunction = 0x02;
    const std::string dynstr("\0dispatch\0dispatch_avx2\0", 24);
    const std::string dynsym =
        std::string(24, '\0') +
        elf_symbol(1, kGlobalFunction, text_index, kDispatch, kFunctionSize) +
        elf_symbol(10, kGlobalFunction, text_index, kVariant, kFunctionSize);
    const std::string strtab("\0_start\0dispatch\0dispatch_avx2\0", 31);
    const std::string symtab =
        std::string(24, '\0') + elf_symbol(1, kLocalFunction, text_index, kStart, kFunctionSize) +
        elf_symbol(8, kGlobalFunction, text_index, kDispatch, kFunctionSize) +
        elf_symbol(17, kGlobalFunction, text_index, kVariant, kFunctionSize);
    std::vector<std::pair<std::int64_t, std::uint64_t>> tags{{kDtStrtab, 0x3100},
                                                             {kDtSymtab, 0x3000}};
    tags.insert(tags.end(), sample.dynamic_tags.begin(), sample.dynamic_tags.end());
    Bytes frame;
    const std::size_t cie = add_cie(frame, 0x1B);
    for (const std::uint64_t f : {kStart, kDispatch, kVariant}) {
        add_fde(frame, cie, 0x1B, f, kFunctionSize, kSampleEhFrame);
    }
    frame.put<std::uint32_t>(0);  // the terminator
    ElfFileLayout layout;
    layout.type = sample.type;
    layout.entry = sample.entry;
    layout.interpreter = sample.interpreter;
    layout.section_headers_first = sample.section_headers_first;
    // Links count the interpreter's section, which write_elf puts first.
    const std::uint32_t dynstr_link = 4;
    const std::uint32_t strtab_link = 7;
    layout.sections = {
        {".text", kShtProgbits, kShfAlloc | kShfExecinstr, 0x1000, std::string(0x60, '\xC3'), 0, 0},
        {".eh_frame", kShtProgbits, kShfAlloc, kSampleEhFrame, frame.str(), 0, 0},
        {".dynsym", kShtDynsym, kShfAlloc, 0x3000, dynsym, dynstr_link, 24, 1},
        {".dynstr", kShtStrtab, kShfAlloc, 0x3100, dynstr, 0, 0},
        {".dynamic", kShtDynamic, kShfAlloc | kShfWrite, 0x4000, elf_dynamic(tags), dynstr_link,
         16},
        {".symtab", kShtSymtab, 0, 0, symtab, strtab_link, 24, 2},
        {".strtab", kShtStrtab, 0, 0, strtab, 0, 0},
    };
    return write_elf(layout);
}

constexpr std::uint32_t kSampleEdata = 0x3000;
constexpr std::uint32_t kSampleIdata = 0x4000;
constexpr std::uint32_t kSamplePdata = 0x5000;

// An export directory at `rva` for the dispatcher and its variant.
inline std::string sample_export_directory(std::uint32_t rva) {
    const std::uint32_t functions = rva + 40;
    const std::uint32_t names = functions + 8;
    const std::uint32_t ordinals = names + 8;
    const std::uint32_t strings = ordinals + 4;
    Bytes d;
    d.pad_to(12);
    d.put(strings + 23);      // the DLL's name, after the two functions'
    d.put<std::uint32_t>(1);  // ordinal base
    d.put<std::uint32_t>(2);  // functions
    d.put<std::uint32_t>(2);  // names
    d.put(functions);
    d.put(names);
    d.put(ordinals);
    d.put(static_cast<std::uint32_t>(kDispatch));
    d.put(static_cast<std::uint32_t>(kVariant));
    d.put(strings);
    d.put(strings + 9);
    d.put<std::uint16_t>(0);
    d.put<std::uint16_t>(1);
    d.text("dispatch");
    d.text("dispatch_avx2");
    d.text("sample.dll");
    return d.str();
}

// An import directory at `rva`: ExitProcess from KERNEL32.dll, with its lookup and address
// tables.
inline std::string sample_import_directory(std::uint32_t rva) {
    const std::uint32_t lookup = rva + 40;  // after the descriptor and the null one
    const std::uint32_t addresses = lookup + 16;
    const std::uint32_t hint_name = addresses + 16;
    const std::uint32_t dll_name = hint_name + 14;
    Bytes d;
    d.put(lookup);
    d.put<std::uint32_t>(0);
    d.put<std::uint32_t>(0);
    d.put(dll_name);
    d.put(addresses);
    d.pad_to(40);
    for (int table = 0; table < 2; ++table) {
        d.put<std::uint64_t>(hint_name);
        d.put<std::uint64_t>(0);
    }
    d.put<std::uint16_t>(0);
    d.text("ExitProcess");
    d.text("KERNEL32.dll");
    return d.str();
}

// .text, .rdata with the functions' unwind information, .edata, .idata, .pdata with a
// RUNTIME_FUNCTION per function, COFF symbols naming the functions where `coff_symbols` (as
// MinGW leaves them; MSVC does not), and a signature (whose bytes are no real one: nothing
// here checks it).
inline std::string sample_pe(std::uint16_t characteristics, bool coff_symbols = true) {
    constexpr std::uint32_t kRdata = 0x2000;
    Bytes unwind;
    unwind.put<std::uint32_t>(1);  // version 1, no flags, no prologue, no codes
    Bytes pdata;
    for (const std::uint64_t f : {kStart, kDispatch, kVariant}) {
        pdata.put(static_cast<std::uint32_t>(f));
        pdata.put(static_cast<std::uint32_t>(f + kFunctionSize));
        pdata.put(kRdata);
    }
    const std::string edata = sample_export_directory(kSampleEdata);
    const std::string idata = sample_import_directory(kSampleIdata);
    PeFileLayout layout;
    layout.characteristics = characteristics;
    layout.entry_rva = kStart;
    layout.sections = {
        {".text", 0x1000, std::string(0x60, '\xC3'), kScnCode},
        {".rdata", kRdata, unwind.str(), kScnData},
        {".edata", kSampleEdata, edata, kScnData},
        {".idata", kSampleIdata, idata, kScnDataRw},
        {".pdata", kSamplePdata, pdata.str(), kScnData},
    };
    layout.directories[0] = {kSampleEdata, static_cast<std::uint32_t>(edata.size())};
    layout.directories[1] = {kSampleIdata, 40};
    layout.directories[3] = {kSamplePdata, static_cast<std::uint32_t>(pdata.size())};
    layout.directories[12] = {kSampleIdata + 56, 16};  // the import address table
    constexpr std::uint16_t kFunction = 0x20;          // DT_FUNCTION << 4
    constexpr std::uint8_t kExternal = 2;
    constexpr std::uint8_t kStatic = 3;
    Bytes strings;
    strings.put<std::uint32_t>(4 + 14);  // the table's size counts itself
    strings.text("dispatch_avx2");
    layout.coff_symbols = coff_symbol("start", 0, 1, kFunction, kStatic) +
                          coff_symbol("dispatch", 0x20, 1, kFunction, kExternal) +
                          coff_symbol("/4", 0x40, 1, kFunction, kExternal) + strings.str();
    layout.coff_symbol_count = 3;
    if (!coff_symbols) {
        layout.coff_symbols.clear();
        layout.coff_symbol_count = 0;
    }
    layout.certificate = std::string(24, '\x30');
    return write_pe(layout);
}

}  // namespace qvl::testing
