// SPDX-License-Identifier: MIT
// Function bounds from .eh_frame, which is all a stripped ELF file has: a small shared object
// written byte by byte here, its CIEs and FDEs laid out as the System V x86-64 ABI and the
// LSB's exception-frame format describe them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "binary_image.h"
#include "support/binary_writer.h"

namespace qvl {
namespace {

using testing::add_cie;
using testing::Bytes;

constexpr std::uint64_t kTextAddress = 0x1000;
constexpr std::uint64_t kTextSize = 0x100;
constexpr std::uint64_t kEhFrameAddress = 0x2000;

void add_fde(Bytes& frame, std::size_t cie, std::uint8_t encoding, std::uint64_t begin,
             std::uint64_t range) {
    testing::add_fde(frame, cie, encoding, begin, range, kEhFrameAddress);
}

// A shared object with .text and the given .eh_frame.
std::string shared_object(const std::string& eh_frame) {
    testing::ElfFileLayout layout;
    layout.sections = {
        {".text", testing::kShtProgbits, testing::kShfAlloc | testing::kShfExecinstr, kTextAddress,
         std::string(kTextSize, '\xC3'), 0, 0},  // ret
        {".eh_frame", testing::kShtProgbits, testing::kShfAlloc, kEhFrameAddress, eh_frame, 0, 0},
    };
    return testing::write_elf(layout);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_of(const std::string& file) {
    const BinaryReadResult read = read_binary(file);
    EXPECT_TRUE(read.image.has_value()) << read.error;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (read.image) {
        const std::vector<CodeRange>& unwind = read.image->unwind_ranges;
        std::transform(unwind.begin(), unwind.end(), std::back_inserter(ranges),
                       [](const CodeRange& r) { return std::make_pair(r.start, r.size); });
    }
    return ranges;
}

TEST(BinaryImageUnwind, TakesEachFdeInEitherAddressEncoding) {
    Bytes frame;
    const std::size_t relative = add_cie(frame, 0x1B);
    add_fde(frame, relative, 0x1B, 0x1040, 0x10);
    add_fde(frame, relative, 0x1B, 0x1000, 0x20);
    const std::size_t absolute = add_cie(frame, 0x00);
    add_fde(frame, absolute, 0x00, 0x1080, 0x30);
    frame.put<std::uint32_t>(0);  // the terminator
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{
        {0x1000, 0x20}, {0x1040, 0x10}, {0x1080, 0x30}};
    EXPECT_EQ(ranges_of(shared_object(frame.str())), expected);
}

// A record whose length runs past the section ends the reading: what came before stands,
// nothing after it is read.
TEST(BinaryImageUnwind, StopsAtARecordLongerThanItsSection) {
    Bytes frame;
    const std::size_t cie = add_cie(frame, 0x1B);
    add_fde(frame, cie, 0x1B, 0x1000, 0x20);
    frame.put<std::uint32_t>(0x1000);  // a length beyond the end
    frame.put<std::uint32_t>(static_cast<std::uint32_t>(frame.size() - cie));
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{0x1000, 0x20}};
    EXPECT_EQ(ranges_of(shared_object(frame.str())), expected);
}

// An FDE whose CIE pointer leads before the section, or to no CIE, is passed over.
TEST(BinaryImageUnwind, PassesOverAnFdeWithoutItsCie) {
    Bytes frame;
    const std::size_t cie = add_cie(frame, 0x1B);
    add_fde(frame, cie + 4, 0x1B, 0x1000, 0x20);  // points into the CIE, not at it
    add_fde(frame, cie, 0x1B, 0x1040, 0x10);
    frame.put<std::uint32_t>(8);
    frame.put<std::uint32_t>(0x7FFFFFFF);  // before the section's start
    frame.put<std::uint32_t>(0);
    frame.put<std::uint32_t>(0);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{0x1040, 0x10}};
    EXPECT_EQ(ranges_of(shared_object(frame.str())), expected);
}

// Exports are entry points of a library, which its users may call, and not of a program, which
// exports them for what it loads: a program built with -rdynamic exports its dispatcher and its
// AVX2 variant alike, and runs the variant only where it chose it. The C library is ET_DYN with
// an entry point and an interpreter, yet a library; DF_1_PIE alone marks a program.
struct ExportCase {
    const char* what;
    std::string file;
    bool library;
};

std::vector<ExportCase> export_cases() {
    using testing::kDf1Now;
    using testing::kDf1Pie;
    using testing::kDtFlags1;
    using testing::kStart;
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    return {
        {"a shared library", testing::sample_elf({}), true},
        {"a library with an entry point and a loader, as the C library",
         testing::sample_elf({testing::kEtDyn, kStart, loader, {}, false}), true},
        {"a library with DT_FLAGS_1 but not DF_1_PIE",
         testing::sample_elf({testing::kEtDyn, 0, "", {{kDtFlags1, kDf1Now}}, false}), true},
        {"a position-independent program",
         testing::sample_elf(
             {testing::kEtDyn, kStart, loader, {{kDtFlags1, kDf1Now | kDf1Pie}}, false}),
         false},
        {"a program at a fixed address",
         testing::sample_elf({testing::kEtExec, kStart, loader, {}, false}), false},
        {"a DLL",
         testing::sample_pe(testing::kImageFileExecutable | testing::kImageFileLargeAddressAware |
                            testing::kImageFileDll),
         true},
        {"a PE program",
         testing::sample_pe(testing::kImageFileExecutable | testing::kImageFileLargeAddressAware),
         false},
    };
}

TEST(BinaryImageEntries, ExportsAreEntryPointsOfLibrariesOnly) {
    for (const ExportCase& c : export_cases()) {
        SCOPED_TRACE(c.what);
        const BinaryReadResult read = read_binary(c.file);
        ASSERT_TRUE(read.image.has_value()) << read.error;
        // The samples' addresses are relative to the image base; an ELF file's is 0.
        const std::uint64_t base = read.image->format == BinaryFormat::Pe ? testing::kImageBase : 0;
        std::vector<std::uint64_t> exports;
        for (const EntryPoint& e : read.image->entries) {
            if (e.kind == EntryKind::Export) exports.push_back(e.address - base);
        }
        std::sort(exports.begin(), exports.end());
        const std::vector<std::uint64_t> expected =
            c.library ? std::vector<std::uint64_t>{testing::kDispatch, testing::kVariant}
                      : std::vector<std::uint64_t>{};
        EXPECT_EQ(exports, expected);
        // A program's exports stay functions with their names: only their being run is in
        // doubt.
        // Nor are they pointers in the program's data: the samples have none, and the
        // symbol tables the loader reads are no data of the program.
        EXPECT_EQ(read.image->data_pointers, std::vector<std::uint64_t>{});
        const ImageSymbol* variant = read.image->function_at(base + testing::kVariant);
        ASSERT_NE(variant, nullptr);
        EXPECT_EQ(variant->name, "dispatch_avx2");
    }
}

// A program linked with glibc statically has no dynamic section: its start-up code applies the
// IRELATIVE relocations that pick memcpy's and the rest's variants, found through the section
// headers alone. binutils 2.40 puts them in .rela.plt (flags AI) for -static and -static-pie
// alike; the input section's name, .rela.iplt, and .rela.dyn, where a static-pie's RELATIVE
// relocations are, hold them for other linkers. The files have no symbols, as once stripped.
struct StaticCase {
    const char* what;
    std::uint16_t type;
    const char* section;
};

constexpr std::array<StaticCase, 4> kStaticCases{{
    {"-static, .rela.plt", testing::kEtExec, ".rela.plt"},
    {"-static, .rela.iplt", testing::kEtExec, ".rela.iplt"},
    {"-static-pie, .rela.plt", testing::kEtDyn, ".rela.plt"},
    {"-static-pie, .rela.dyn", testing::kEtDyn, ".rela.dyn"},
}};

std::string rela(std::uint64_t where, std::uint32_t type, std::uint64_t addend) {
    Bytes b;
    b.put(where);
    b.put<std::uint64_t>(type);  // symbol 0
    b.put(addend);
    return b.str();
}

TEST(BinaryImageResolvers, StaticProgramsIrelativeRelocationsNameTheirResolvers) {
    constexpr std::uint32_t kRelative = 8;     // R_X86_64_RELATIVE
    constexpr std::uint32_t kIrelative = 37;   // R_X86_64_IRELATIVE
    constexpr std::uint64_t kInfoLink = 0x40;  // SHF_INFO_LINK
    const std::vector<std::uint64_t> resolvers{0x401010, 0x401030, 0x401050};
    for (const StaticCase& c : kStaticCases) {
        SCOPED_TRACE(c.what);
        const bool pie = c.type == testing::kEtDyn;
        std::string irelative;
        for (std::size_t i = 0; i < resolvers.size(); ++i) {
            irelative += rela(0x404000 + 8 * i, kIrelative, resolvers[i]);
        }
        testing::ElfFileLayout layout;
        layout.type = c.type;
        layout.entry = 0x401000;
        layout.sections = {
            {".text", testing::kShtProgbits, testing::kShfAlloc | testing::kShfExecinstr, 0x401000,
             std::string(0x100, '\xC3'), 0, 0},
            {".got.plt", testing::kShtProgbits, testing::kShfAlloc | testing::kShfWrite, 0x404000,
             std::string(8 * resolvers.size(), '\0'), 0, 8},
        };
        if (pie) {
            // A pointer to 0x401080 in .data, and the flag that says a program.
            layout.sections.push_back({".data", testing::kShtProgbits,
                                       testing::kShfAlloc | testing::kShfWrite, 0x405000,
                                       std::string(8, '\0'), 0, 0});
            layout.sections.push_back(
                {".dynamic", testing::kShtDynamic, testing::kShfAlloc | testing::kShfWrite,
                 0x406000,
                 testing::elf_dynamic({{testing::kDtFlags1, testing::kDf1Now | testing::kDf1Pie}}),
                 0, 16});
        }
        std::string section = irelative;
        if (pie && std::string(c.section) == ".rela.dyn") {
            section = rela(0x405000, kRelative, 0x401080) + irelative;
        } else if (pie) {
            layout.sections.push_back({".rela.dyn", testing::kShtRela, testing::kShfAlloc, 0x400400,
                                       rela(0x405000, kRelative, 0x401080), 0, 24});
        }
        layout.sections.push_back({c.section, testing::kShtRela, testing::kShfAlloc | kInfoLink,
                                   0x400200, section, 0, 24, 2});
        const BinaryReadResult read = read_binary(testing::write_elf(layout));
        ASSERT_TRUE(read.image.has_value()) << read.error;
        EXPECT_EQ(read.image->resolvers, resolvers);
        // The RELATIVE one puts a code address in data, and names no resolver.
        EXPECT_EQ(read.image->data_pointers,
                  pie ? std::vector<std::uint64_t>{0x401080} : std::vector<std::uint64_t>{});
    }
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

// A section without bytes in the file (SHT_NOBITS) may claim any size: a PLT or an
// initializer array of that kind holds nothing. Counted by its claim, a 4 GiB .plt made 268
// million stubs, 2 GiB of them (the archive fuzz target found it); an init array would be
// walked for a billion slots.
TEST(BinaryImageBounds, SectionsWithoutBytesHoldNoStubsAndNoInitializers) {
    constexpr std::uint32_t kShtNobits = 8;
    constexpr std::uint64_t kShfWrite = 0x1;
    testing::ElfFileLayout layout;
    layout.sections = {
        {".text", testing::kShtProgbits, testing::kShfAlloc | testing::kShfExecinstr, 0x1000,
         std::string(0x10, '\xC3'), 0, 0, 0},
        {".plt", kShtNobits, testing::kShfAlloc | testing::kShfExecinstr, 0x2000, "", 0, 16, 0},
        {".init_array", kShtNobits, testing::kShfAlloc | kShfWrite, 0x3000, "", 0, 8, 0},
    };
    std::string file = testing::write_elf(layout);
    // The section header table's offset (e_shoff), then each header's sh_size, 32 bytes in.
    std::uint64_t shoff = 0;
    for (int k = 7; k >= 0; --k) shoff = shoff << 8U | static_cast<unsigned char>(file[0x28 + k]);
    for (const std::size_t index : {2U, 3U}) {  // after the null section and .text
        const std::size_t size_at = shoff + index * 64 + 32;
        for (int k = 0; k < 8; ++k) {
            file[size_at + k] = static_cast<char>((std::uint64_t{1} << 32U) >> (8 * k) & 0xFF);
        }
    }
    const BinaryReadResult read = read_binary(file);
    ASSERT_TRUE(read.image.has_value()) << read.error;
    EXPECT_TRUE(read.image->stubs.empty());
    for (const EntryPoint& e : read.image->entries) EXPECT_NE(e.kind, EntryKind::Initializer);
}

}  // namespace
}  // namespace qvl
