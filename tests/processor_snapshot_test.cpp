// SPDX-License-Identifier: MIT
#include "processor_snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cpuid_sources.h"
#include "support/synthetic_processor.h"

namespace qvl {
namespace {

using testing::SyntheticProcessor;

// Remembers every leaf it was asked for.
class LoggingCpuid final : public CpuidSource {
  public:
    explicit LoggingCpuid(RecordedCpuid answers) : answers_(std::move(answers)) {}
    CpuidLeaf query(std::uint32_t leaf) const override {
        asked.push_back(leaf);
        return answers_.query(leaf);
    }
    mutable std::vector<std::uint32_t> asked;

  private:
    RecordedCpuid answers_;
};

TEST(ProcessorSnapshot, QueriesEachRangeInAscendingOrderWithLeafZeroFirst) {
    SyntheticProcessor cpu;
    cpu.highest_basic = 2;
    cpu.highest_extended = 0x80000002;
    const LoggingCpuid source(cpu.answers());
    const ProcessorSnapshot snapshot(source);
    const std::vector<std::uint32_t> expected{0,          0,          1,          2,
                                              0x80000000, 0x80000000, 0x80000001, 0x80000002};
    EXPECT_EQ(source.asked, expected);
    EXPECT_EQ(snapshot.extended_leaves().size(), 3U);
}

struct RangeCase {
    const char* name;
    std::uint32_t highest_basic;
    std::uint32_t highest_extended;
    std::size_t basic_count;
    std::size_t extended_count;
    bool leaf1_words;
    bool leaf7_words;
    bool ext1_words;
    bool brand;
};

void PrintTo(const RangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessorSnapshotRanges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ProcessorSnapshotRanges, RecordsTheReportedRangesAndNoWordBeyondThem) {
    const RangeCase& c = GetParam();
    SyntheticProcessor cpu;
    cpu.highest_basic = c.highest_basic;
    cpu.highest_extended = c.highest_extended;
    cpu.brand = "Made-up CPU";
    cpu.leaf1_ecx = 0x11111111;
    cpu.leaf1_edx = 0x22222222;
    cpu.leaf7_ebx = 0x33333333;
    cpu.leaf7_ecx = 0x44444444;
    cpu.ext1_ecx = 0x55555555;
    cpu.ext1_edx = 0x66666666;
    const ProcessorSnapshot s = cpu.snapshot();

    EXPECT_EQ(s.highest_basic_leaf(), static_cast<std::int32_t>(c.highest_basic));
    EXPECT_EQ(s.highest_extended_leaf(), static_cast<std::int32_t>(c.highest_extended));
    EXPECT_EQ(s.basic_leaves().size(), c.basic_count);
    EXPECT_EQ(s.extended_leaves().size(), c.extended_count);
    EXPECT_EQ(s.leaf1_ecx(), c.leaf1_words ? 0x11111111U : 0U);
    EXPECT_EQ(s.leaf1_edx(), c.leaf1_words ? 0x22222222U : 0U);
    EXPECT_EQ(s.leaf7_ebx(), c.leaf7_words ? 0x33333333U : 0U);
    EXPECT_EQ(s.leaf7_ecx(), c.leaf7_words ? 0x44444444U : 0U);
    EXPECT_EQ(s.ext1_ecx(), c.ext1_words ? 0x55555555U : 0U);
    EXPECT_EQ(s.ext1_edx(), c.ext1_words ? 0x66666666U : 0U);
    EXPECT_EQ(s.brand(), c.brand ? "Made-up CPU" : "");
    EXPECT_EQ(s.vendor(), "GenuineIntel");
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, ProcessorSnapshotRanges,
    ::testing::Values(
        RangeCase{"BasicZero", 0, 0x80000004, 1, 5, false, false, true, true},
        RangeCase{"BasicOne", 1, 0x80000004, 2, 5, true, false, true, true},
        RangeCase{"BasicSix", 6, 0x80000004, 7, 5, true, false, true, true},
        RangeCase{"BasicSeven", 7, 0x80000004, 8, 5, true, true, true, true},
        // A maximum with the top bit set is negative: the basic range is skipped.
        RangeCase{"BasicNegative", 0x80000007, 0x80000004, 0, 5, false, false, true, true},
        RangeCase{"BasicAbsurd", 0x7FFFFFFF, 0x80000004, 0x10000, 5, true, true, true, true},
        RangeCase{"ExtendedOnlyItsFirstLeaf", 7, 0x80000000, 8, 1, true, true, false, false},
        RangeCase{"ExtendedOne", 7, 0x80000001, 8, 2, true, true, true, false},
        RangeCase{"ExtendedThree", 7, 0x80000003, 8, 4, true, true, true, false},
        RangeCase{"ExtendedFour", 7, 0x80000004, 8, 5, true, true, true, true},
        // Below 0x80000000 under unsigned comparison: no extended leaves beyond the first.
        RangeCase{"ExtendedZero", 7, 0, 8, 1, true, true, false, false},
        RangeCase{"ExtendedBelowItsBase", 7, 0x7FFFFFFF, 8, 1, true, true, false, false},
        RangeCase{"ExtendedAbsurd", 7, 0xFFFFFFFF, 8, 0x10000, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessorSnapshot, KeepsEveryAnswerInItsPlace) {
    RecordedCpuid answers;
    answers.record(0, {2, 0x756E6547, 0x6C65746E, 0x49656E69});
    answers.record(1, {11, 12, 13, 14});
    answers.record(2, {21, 22, 23, 24});
    answers.record(0x80000000, {static_cast<std::int32_t>(0x80000001), 0, 0, 0});
    answers.record(0x80000001, {31, 32, 33, 34});
    const ProcessorSnapshot s(answers);

    ASSERT_EQ(s.basic_leaves().size(), 3U);
    EXPECT_EQ(s.basic_leaves()[0].eax, 2);
    EXPECT_EQ(s.basic_leaves()[2].ecx, 23);
    ASSERT_EQ(s.extended_leaves().size(), 2U);
    EXPECT_EQ(s.extended_leaves()[1].edx, 34);
    EXPECT_EQ(s.leaf1_ecx(), 13U);
    EXPECT_EQ(s.leaf1_edx(), 14U);
    EXPECT_EQ(s.ext1_ecx(), 33U);
    EXPECT_EQ(s.ext1_edx(), 34U);
}

TEST(ProcessorSnapshot, NegativeBasicMaximumStillNamesTheVendor) {
    SyntheticProcessor cpu;
    cpu.highest_basic = 0xFFFFFFFF;
    cpu.vendor = "AuthenticAMD";
    const ProcessorSnapshot s = cpu.snapshot();
    EXPECT_TRUE(s.basic_leaves().empty());
    EXPECT_EQ(s.vendor(), "AuthenticAMD");
    EXPECT_TRUE(s.is_amd());
}

struct VendorCase {
    const char* name;
    std::string sent;  // the 12 bytes in EBX, EDX, ECX order
    std::string vendor;
    bool intel;
    bool amd;
};

void PrintTo(const VendorCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessorSnapshotVendors : public ::testing::TestWithParam<VendorCase> {};

TEST_P(ProcessorSnapshotVendors, TakesTheTextUpToTheFirstZeroAndMatchesExactly) {
    const VendorCase& c = GetParam();
    SyntheticProcessor cpu;
    cpu.vendor = c.sent;
    const ProcessorSnapshot s = cpu.snapshot();
    EXPECT_EQ(s.vendor(), c.vendor);
    EXPECT_EQ(s.is_intel(), c.intel);
    EXPECT_EQ(s.is_amd(), c.amd);
}

INSTANTIATE_TEST_SUITE_P(
    KnownAndOther, ProcessorSnapshotVendors,
    ::testing::Values(
        VendorCase{"Intel", "GenuineIntel", "GenuineIntel", true, false},
        VendorCase{"Amd", "AuthenticAMD", "AuthenticAMD", false, true},
        VendorCase{"Hygon", "HygonGenuine", "HygonGenuine", false, false},
        VendorCase{"Centaur", "CentaurHauls", "CentaurHauls", false, false},
        VendorCase{"Kvm", std::string("KVMKVMKVM\0\0\0", 12), "KVMKVMKVM", false, false},
        VendorCase{"CutShort", std::string("Genuine\0ntel", 12), "Genuine", false, false},
        VendorCase{"OtherCase", "genuineintel", "genuineintel", false, false},
        // Near misses on both sides: a match on the first bytes, or on all but one, is none.
        VendorCase{"IntelOneByteOff", "GenuineIotel", "GenuineIotel", false, false},
        VendorCase{"IntelFirstElevenBytes", std::string("GenuineInte\0", 12), "GenuineInte", false,
                   false},
        VendorCase{"AmdCutShort", std::string("Authent\0cAMD", 12), "Authent", false, false},
        VendorCase{"AmdFirstElevenBytes", std::string("AuthenticAM\0", 12), "AuthenticAM", false,
                   false},
        VendorCase{"AmdLastByteOff", "AuthenticAMd", "AuthenticAMd", false, false},
        VendorCase{"AmdOtherCase", "authenticamd", "authenticamd", false, false},
        VendorCase{"AmdEngineeringSample", "AMDisbetter!", "AMDisbetter!", false, false},
        VendorCase{"Empty", std::string(12, '\0'), "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct BrandCase {
    const char* name;
    std::string sent;  // the 48 bytes of leaves 0x80000002..4
    std::string brand;
};

void PrintTo(const BrandCase& c, std::ostream* os) {
    *os << c.name;
}

class ProcessorSnapshotBrands : public ::testing::TestWithParam<BrandCase> {};

TEST_P(ProcessorSnapshotBrands, KeepsTheBytesAsSentUpToTheFirstZero) {
    SyntheticProcessor cpu;
    cpu.brand = GetParam().sent;
    EXPECT_EQ(cpu.snapshot().brand(), GetParam().brand);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ProcessorSnapshotBrands,
    ::testing::Values(
        BrandCase{"LeadingSpaces", "      Intel(R) Pentium(R) 4", "      Intel(R) Pentium(R) 4"},
        BrandCase{"TrailingSpaces", "AMD FX(tm)-9590    ", "AMD FX(tm)-9590    "},
        BrandCase{"FullWithoutTerminator", std::string(48, 'x'), std::string(48, 'x')},
        BrandCase{"ZeroInside", std::string("VIA Samuel\0\0M", 13), "VIA Samuel"},
        BrandCase{"AllZeros", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvl
