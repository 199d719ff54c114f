// SPDX-License-Identifier: MIT
// Function bounds from .eh_frame, which is all a stripped ELF file has: a small shared object
// written byte by byte here, its CIEs and FDEs laid out as the System V x86-64 ABI and the
// LSB's exception-frame format describe them.
#include <gtest/gtest.h>

#include <algorithm>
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
    testing::ElfFileSpec spec;
    spec.sections = {
        {".text", testing::kShtProgbits, testing::kShfAlloc | testing::kShfExecinstr, kTextAddress,
         std::string(kTextSize, '\xC3'), 0, 0},  // ret
        {".eh_frame", testing::kShtProgbits, testing::kShfAlloc, kEhFrameAddress, eh_frame, 0, 0},
    };
    return testing::write_elf(spec);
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

}  // namespace
}  // namespace qvl
