// SPDX-License-Identifier: MIT
#include "feature_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/synthetic_processor.h"

namespace qvl {
namespace {

using testing::SyntheticProcessor;

// Looks a row up by its exact, case-sensitive name. A name that is not in the table records a test
// failure as well as returning false, so a misspelled name cannot pass where false is the expected
// answer.
bool supported(std::string_view name, const ProcessorSnapshot& snapshot) {
    const auto* row = std::find_if(FEATURE_CATALOGUE.begin(), FEATURE_CATALOGUE.end(),
                                   [name](const FeatureRow& r) { return r.name == name; });
    if (row == FEATURE_CATALOGUE.end()) {
        ADD_FAILURE() << name << " is not in the catalogue";
        return false;
    }
    return is_supported(*row, snapshot);
}

// Collects names into a set, so the sizes the tests compare count distinct names; two rows with
// one name would count once.
std::set<std::string> supported_names(const ProcessorSnapshot& snapshot) {
    std::set<std::string> names;
    for (const FeatureRow& row : FEATURE_CATALOGUE) {
        if (is_supported(row, snapshot)) names.emplace(row.name);
    }
    return names;
}

// Sets all six feature words to ones and leaves the highest leaf numbers at the defaults of
// SyntheticProcessor. With every bit on, only the vendor or a lowered highest leaf can keep a row
// out, which is what the callers vary.
SyntheticProcessor every_bit_set(std::string vendor) {
    SyntheticProcessor cpu;
    cpu.vendor = std::move(vendor);
    cpu.leaf1_ecx = cpu.leaf1_edx = cpu.leaf7_ebx = cpu.leaf7_ecx = 0xFFFFFFFF;
    cpu.ext1_ecx = cpu.ext1_edx = 0xFFFFFFFF;
    return cpu;
}

// These two sets are disjoint and hold 5 and 7 names. The totals below build on them: 51 rows less
// 12 leaves 39 for any other vendor, 44 on Intel and 46 on AMD. A new row changes these numbers,
// and a vendor-bound one belongs in its set too.
const std::set<std::string> kIntelOnly{"HLE", "LZCNT", "RDTSCP", "RTM", "SYSCALL"};
const std::set<std::string> kAmdOnly{"3DNOW", "3DNOWEXT", "ABM", "MMXEXT", "SSE4a", "TBM", "XOP"};

TEST(FeatureCatalogue, IsAvxAndAvx2ThenTheRestInByteOrder) {
    ASSERT_EQ(FEATURE_CATALOGUE.size(), 51U);
    EXPECT_EQ(FEATURE_CATALOGUE[0].name, "AVX");
    EXPECT_EQ(FEATURE_CATALOGUE[1].name, "AVX2");
    // Starting at 3 makes the first comparison rows 3 and 4, since AVX and AVX2 stand outside the
    // sorted run. The strict less-than also rules out duplicates within that run.
    for (std::size_t i = 3; i < FEATURE_CATALOGUE.size(); ++i) {
        EXPECT_LT(FEATURE_CATALOGUE[i - 1].name, FEATURE_CATALOGUE[i].name) << "row " << i + 1;
    }
    for (const FeatureRow& row : FEATURE_CATALOGUE) {
        EXPECT_GE(row.name.size(), 3U) << row.name;
        EXPECT_LE(row.name.size(), 11U) << row.name;
        // Bit numbers index a 32-bit register, so 31 is the highest.
        EXPECT_LE(row.bit, 31) << row.name;
    }
}

TEST(FeatureCatalogue, EveryBitSetOnAThirdVendorLeavesExactlyTheVendorRowsOut) {
    const std::set<std::string> names = supported_names(every_bit_set("HygonGenuine").snapshot());
    // The count and the two loops work together: the loops show that the 12 vendor rows are out,
    // the count that nothing else is.
    EXPECT_EQ(names.size(), 39U);
    for (const auto& name : kIntelOnly) EXPECT_EQ(names.count(name), 0U) << name;
    for (const auto& name : kAmdOnly) EXPECT_EQ(names.count(name), 0U) << name;
}

TEST(FeatureCatalogue, EveryBitSetOnIntelOrAmdAddsThatVendorsRowsOnly) {
    const std::set<std::string> intel = supported_names(every_bit_set("GenuineIntel").snapshot());
    const std::set<std::string> amd = supported_names(every_bit_set("AuthenticAMD").snapshot());
    EXPECT_EQ(intel.size(), 39U + kIntelOnly.size());
    EXPECT_EQ(amd.size(), 39U + kAmdOnly.size());
    for (const auto& name : kIntelOnly) {
        EXPECT_EQ(intel.count(name), 1U) << name;
        EXPECT_EQ(amd.count(name), 0U) << name;
    }
    for (const auto& name : kAmdOnly) {
        EXPECT_EQ(amd.count(name), 1U) << name;
        EXPECT_EQ(intel.count(name), 0U) << name;
    }
}

struct SharedBitCase {
    const char* vendor;
    bool lzcnt;
    bool abm;
};

// One CPUID bit carries two names, so the vendor alone decides which row reports it.
TEST(FeatureCatalogue, ExtendedEcxBitFiveIsLzcntOnIntelAndAbmOnAmd) {
    for (const SharedBitCase& c :
         {SharedBitCase{"GenuineIntel", true, false}, SharedBitCase{"AuthenticAMD", false, true},
          SharedBitCase{"CentaurHauls", false, false}}) {
        SyntheticProcessor cpu;
        cpu.vendor = c.vendor;
        cpu.ext1_ecx = 1U << 5;
        const ProcessorSnapshot s = cpu.snapshot();
        EXPECT_EQ(supported("LZCNT", s), c.lzcnt) << c.vendor;
        EXPECT_EQ(supported("ABM", s), c.abm) << c.vendor;
        // The size check shows that no further row answers to this bit: one name on Intel or AMD,
        // none on the third vendor.
        EXPECT_EQ(supported_names(s).size(), (c.lzcnt || c.abm) ? 1U : 0U) << c.vendor;
    }
}

TEST(FeatureCatalogue, RdtscpAndSyscallAreIntelOnlyWhileLahfIsForEveryone) {
    SyntheticProcessor cpu;
    // Bit 27 is RDTSCP and bit 11 SYSCALL; bit 0 of ECX below is LAHF.
    cpu.ext1_edx = (1U << 27) | (1U << 11);
    cpu.ext1_ecx = 1U << 0;
    for (const char* vendor : {"AuthenticAMD", "GenuineIntel"}) {
        cpu.vendor = vendor;
        const ProcessorSnapshot s = cpu.snapshot();
        const bool intel = std::string_view(vendor) == "GenuineIntel";
        EXPECT_EQ(supported("RDTSCP", s), intel) << vendor;
        EXPECT_EQ(supported("SYSCALL", s), intel) << vendor;
        EXPECT_TRUE(supported("LAHF", s)) << vendor;
    }
}

TEST(FeatureCatalogue, NoLeafSevenRowWithoutLeafSeven) {
    SyntheticProcessor cpu = every_bit_set("GenuineIntel");
    // The leaf 7 words still hold all ones, so the rows can only disappear because the highest
    // basic leaf is below 7.
    cpu.highest_basic = 6;
    const std::set<std::string> names = supported_names(cpu.snapshot());
    for (const char* name :
         {"AVX2", "ADX", "AVX512CD", "AVX512ER", "AVX512F", "AVX512PF", "BMI1", "BMI2", "ERMS",
          "FSGSBASE", "HLE", "INVPCID", "PREFETCHWT1", "RDSEED", "RTM", "SHA"}) {
        EXPECT_EQ(names.count(name), 0U) << name;
    }
    // Intel's 44 rows less the 16 named above leave 28. HLE and RTM are among the 16 only because
    // the vendor is Intel; on AMD they would be out already.
    EXPECT_EQ(names.size(), 44U - 16U);
}

TEST(FeatureCatalogue, NoExtendedRowWithoutLeaf80000001) {
    SyntheticProcessor cpu = every_bit_set("AuthenticAMD");
    // One below the leaf that holds the extended words, which stay all ones. AMD's 46 rows less
    // the 8 named here leave 38.
    cpu.highest_extended = 0x80000000;
    const std::set<std::string> names = supported_names(cpu.snapshot());
    for (const char* name : {"3DNOW", "3DNOWEXT", "ABM", "LAHF", "MMXEXT", "SSE4a", "TBM", "XOP"}) {
        EXPECT_EQ(names.count(name), 0U) << name;
    }
    EXPECT_EQ(names.size(), 38U);
}

}  // namespace
}  // namespace qvl

namespace qvl {
namespace {

// The table of qvl-sysinfo(1) is written by hand for readers; it must say what the catalogue
// does, row for row.
TEST(FeatureCatalogue, IsTheTableOfTheManualPage) {
    std::ifstream page(std::string(QVL_MAN_DIR) + "/qvl-sysinfo.1.in");
    ASSERT_TRUE(page) << QVL_MAN_DIR;
    std::vector<std::vector<std::string>> table;
    bool in_table = false;
    for (std::string line; std::getline(page, line);) {
        if (line == ".TS" || line == ".TE") {
            // Both markers are skipped, and the comparison turns collecting on at .TS and off at
            // .TE. Rows of every table on the page land in the same list, so a second table would
            // upset the row count below.
            in_table = line == ".TS";
            continue;
        }
        // The options line: rows may break across pages without an empty line at the break.
        if (!in_table || line == "nokeep;") continue;
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');) {
            // Drops the backslash of roff's escaped hyphen and keeps the hyphen, so the cell
            // compares equal to the plain name.
            for (std::size_t at; (at = cell.find("\\-")) != std::string::npos;) cell.erase(at, 1);
            cells.push_back(cell);
        }
        table.push_back(cells);
    }
    // The format line and the heading come first.
    ASSERT_EQ(table.size(), 2 + FEATURE_CATALOGUE.size());
    // Leaf numbers are spelled as the page prints them, in hexadecimal without a prefix.
    const auto source = [](FeatureWord word) -> std::pair<std::string, std::string> {
        switch (word) {
            case FeatureWord::Leaf1Ecx:
                return {"1", "ECX"};
            case FeatureWord::Leaf1Edx:
                return {"1", "EDX"};
            case FeatureWord::Leaf7Ebx:
                return {"7", "EBX"};
            case FeatureWord::Leaf7Ecx:
                return {"7", "ECX"};
            case FeatureWord::Ext1Ecx:
                return {"80000001", "ECX"};
            case FeatureWord::Ext1Edx:
                return {"80000001", "EDX"};
        }
        // Reached only for a value outside the enumerators above; the empty strings then fail to
        // match a filled-in cell.
        return {};
    };
    const auto vendor = [](VendorCondition condition) {
        return condition == VendorCondition::IntelOnly ? "Intel"
               : condition == VendorCondition::AmdOnly ? "AMD"
                                                       : "any";
    };
    for (std::size_t i = 0; i < FEATURE_CATALOGUE.size(); ++i) {
        const FeatureRow& row = FEATURE_CATALOGUE[i];
        // Skips the format line and the heading; the size assertion above keeps this index in
        // range.
        const std::vector<std::string>& cells = table[i + 2];
        // Must stop the test, because cells 0 to 4 are read next. Cells past the fifth are allowed
        // and not compared.
        ASSERT_GE(cells.size(), 5U) << "row " << i + 1;
        EXPECT_EQ(cells[0], row.name);
        EXPECT_EQ(cells[1], source(row.word).first) << row.name;
        EXPECT_EQ(cells[2], source(row.word).second) << row.name;
        EXPECT_EQ(cells[3], std::to_string(row.bit)) << row.name;
        EXPECT_EQ(cells[4], vendor(row.condition)) << row.name;
    }
}

}  // namespace
}  // namespace qvl
