// SPDX-License-Identifier: MIT
// Files cut short at the start and end of each structure the reader reads, and one byte
// before each. A cut that takes any byte of a structure the reader needs must be an error that
// says "truncated"; a cut that takes only what it does not need (a PE file's signature) must
// read. The places are found from the headers of the whole file, read here on their own, and
// each cut lies in a buffer of its exact size, so that AddressSanitizer and valgrind see any
// read past its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "binary_image.h"
#include "support/binary_writer.h"

namespace qvl {
namespace {

struct Structure {
    std::string name;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool needed = true;
};

// A little-endian field of the whole file.
std::uint64_t field(const std::string& file, std::uint64_t at, unsigned size) {
    std::uint64_t value = 0;
    for (unsigned i = size; i-- > 0;) {
        value = (value << 8U) | static_cast<unsigned char>(file.at(at + i));
    }
    return value;
}

// The ELF header, the program and section header tables, and every section with bytes in the
// file, as the gABI lays them out.
std::vector<Structure> elf_structures(const std::string& file) {
    std::vector<Structure> found{{"the ELF identification", 0, 16}, {"the ELF header", 0, 64}};
    const std::uint64_t phoff = field(file, 32, 8);
    const std::uint64_t shoff = field(file, 40, 8);
    const std::uint64_t phentsize = field(file, 54, 2);
    const std::uint64_t phnum = field(file, 56, 2);
    const std::uint64_t shentsize = field(file, 58, 2);
    const std::uint64_t shnum = field(file, 60, 2);
    const std::uint64_t shstrndx = field(file, 62, 2);
    found.push_back({"the program header table", phoff, phoff + phnum * phentsize});
    found.push_back({"the section header table", shoff, shoff + shnum * shentsize});
    const std::uint64_t names = field(file, shoff + shstrndx * shentsize + 24, 8);
    for (std::uint64_t i = 1; i < shnum; ++i) {
        const std::uint64_t header = shoff + i * shentsize;
        constexpr std::uint64_t kNobits = 8;
        if (field(file, header + 4, 4) == kNobits) continue;
        const std::uint64_t offset = field(file, header + 24, 8);
        const std::uint64_t size = field(file, header + 32, 8);
        const std::string name = file.c_str() + names + field(file, header, 4);
        found.push_back({"section " + name, offset, offset + size});
    }
    return found;
}

// The DOS header, the PE signature and COFF header, the optional header's fields and its data
// directories, the section table, every section's raw data, the export, import and exception
// (.pdata) directories within them, the COFF symbols and their string table where there are
// any, and the signature, as Microsoft's PE format lays them out. The signature alone is not
// needed: it lies outside the image, and the reader never looks at it.
std::vector<Structure> pe_structures(const std::string& file) {
    std::vector<Structure> found{{"the DOS header", 0, 0x40}};
    const std::uint64_t pe = field(file, 0x3C, 4);
    const std::uint64_t section_count = field(file, pe + 6, 2);
    const std::uint64_t symbols = field(file, pe + 12, 4);
    const std::uint64_t symbol_count = field(file, pe + 16, 4);
    const std::uint64_t optional = pe + 24;
    const std::uint64_t table = optional + field(file, pe + 20, 2);
    const std::uint64_t directory_count = field(file, optional + 108, 4);
    found.push_back({"the PE signature and COFF header", pe, optional});
    found.push_back({"the optional header's fields", optional, optional + 112});
    found.push_back({"the data directories", optional + 112, optional + 112 + 8 * directory_count});
    found.push_back({"the section table", table, table + 40 * section_count});
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rva_to_raw;  // rva, raw
    for (std::uint64_t i = 0; i < section_count; ++i) {
        const std::uint64_t header = table + 40 * i;
        const std::string raw_name = file.substr(header, 8);
        const std::string name = raw_name.substr(0, raw_name.find('\0'));
        const std::uint64_t raw_size = field(file, header + 16, 4);
        const std::uint64_t raw_at = field(file, header + 20, 4);
        rva_to_raw.emplace_back(field(file, header + 12, 4), raw_at);
        found.push_back({"section " + name, raw_at, raw_at + raw_size});
    }
    const auto directory = [&](const char* name, std::uint64_t index) {
        const std::uint64_t rva = field(file, optional + 112 + 8 * index, 4);
        const std::uint64_t size = field(file, optional + 116 + 8 * index, 4);
        auto in = std::upper_bound(rva_to_raw.begin(), rva_to_raw.end(),
                                   std::make_pair(rva, ~std::uint64_t{0}));
        ASSERT_NE(in, rva_to_raw.begin()) << name;
        --in;
        const std::uint64_t at = in->second + (rva - in->first);
        found.push_back({name, at, at + size});
    };
    directory("the export directory", 0);
    directory("the import directory", 1);
    directory("the exception directory (.pdata)", 3);
    if (symbols != 0) {
        const std::uint64_t strings = symbols + 18 * symbol_count;
        found.push_back({"the COFF symbols", symbols, strings});
        found.push_back({"the COFF string table", strings, strings + field(file, strings, 4)});
    }
    constexpr std::uint64_t kSecurity = 4;  // the one directory that holds a file offset
    const std::uint64_t signature = field(file, optional + 112 + 8 * kSecurity, 4);
    found.push_back({"the signature", signature,
                     signature + field(file, optional + 116 + 8 * kSecurity, 4), false});
    return found;
}

struct Sample {
    const char* what;
    std::string file;
    std::vector<Structure> structures;
};

std::vector<Sample> samples() {
    using testing::SampleElf;
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    std::vector<Sample> all{
        {"a shared object", testing::sample_elf({}), {}},
        {"a PIE with its section headers first",
         testing::sample_elf({testing::kEtDyn,
                              testing::kStart,
                              loader,
                              {{testing::kDtFlags1, testing::kDf1Pie}},
                              true}),
         {}},
        {"a fixed-address program",
         testing::sample_elf({testing::kEtExec, testing::kStart, loader, {}, false}),
         {}},
        {"a DLL",
         testing::sample_pe(testing::kImageFileExecutable | testing::kImageFileLargeAddressAware |
                            testing::kImageFileDll),
         {}},
        {"a PE program",
         testing::sample_pe(testing::kImageFileExecutable | testing::kImageFileLargeAddressAware),
         {}},
        {"a PE program without COFF symbols",
         testing::sample_pe(testing::kImageFileExecutable | testing::kImageFileLargeAddressAware,
                            false),
         {}},
    };
    for (Sample& s : all) {
        s.structures = s.file[0] == 'M' ? pe_structures(s.file) : elf_structures(s.file);
    }
    return all;
}

// Where the cuts fall, each with the structure that puts it there. Cuts within the magic
// number are left out: a file that short cannot be told from any other ("not an ELF or PE
// file").
std::vector<std::pair<std::uint64_t, std::string>> cuts_of(const Sample& sample) {
    const std::uint64_t magic = sample.file[0] == 'M' ? 2 : 4;
    std::vector<std::pair<std::uint64_t, std::string>> cuts;
    std::set<std::uint64_t> seen;
    for (const Structure& s : sample.structures) {
        for (const auto& [at, where] : {std::make_pair(s.start - 1, "a byte before its start"),
                                        std::make_pair(s.start, "at its start"),
                                        std::make_pair(s.end - 1, "a byte before its end"),
                                        std::make_pair(s.end, "at its end")}) {
            if (at < magic || at > sample.file.size() || !seen.insert(at).second) continue;
            cuts.emplace_back(at, s.name + ", " + where);
        }
    }
    return cuts;
}

TEST(BinaryImageTruncation, EveryCutIntoANeededStructureIsTruncated) {
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.what);
        ASSERT_TRUE(read_binary(sample.file).image.has_value()) << read_binary(sample.file).error;
        const std::vector<std::pair<std::uint64_t, std::string>> cuts = cuts_of(sample);
        EXPECT_GT(cuts.size(), 2 * sample.structures.size());
        for (const auto& [at, where] : cuts) {
            SCOPED_TRACE("cut at " + std::to_string(at) + ": " + where);
            const bool loses_needed =
                std::any_of(sample.structures.begin(), sample.structures.end(),
                            [at = at](const Structure& s) { return s.needed && s.end > at; });
            // Exactly the cut's length, so that one byte past it is outside the allocation.
            const std::vector<char> cut(sample.file.begin(),
                                        sample.file.begin() + static_cast<std::ptrdiff_t>(at));
            const BinaryReadResult read = read_binary(std::string_view(cut.data(), cut.size()));
            if (loses_needed) {
                EXPECT_FALSE(read.image.has_value());
                EXPECT_NE(read.error.find("truncated"), std::string::npos) << read.error;
            } else {
                EXPECT_TRUE(read.image.has_value()) << read.error;
            }
        }
    }
}

}  // namespace
}  // namespace qvl
