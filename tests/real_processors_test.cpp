// SPDX-License-Identifier: MIT
// Whole reports of real processors, replayed from recorded CPUID dumps in data/dumps/ (public
// dumps, most from the libcpuid project's test collection), and of made-up processors whose
// feature words hold alternating bits (data/fixtures/), which tell every catalogue row from
// its neighbouring bits. The expected reports were made without this program: see
// data/README.md.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cpuid_dump.h"
#include "isa_level.h"
#include "report.h"
#include "support/string_report_stream.h"

namespace qvl {
namespace {

struct RecordedProcessor {
    const char* test_name;
    const char* file;  // the dump as .txt, its expected report as .report
};

void PrintTo(const RecordedProcessor& c, std::ostream* os) {
    *os << c.test_name;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The report replayed from data/DUMP against the banner and data/EXPECTED.
void expect_recorded_report(const std::string& dump_file, const std::string& expected_file) {
    const std::string data = QVL_TEST_DATA_DIR;
    const std::string dump_path = data + "/" + dump_file;
    std::FILE* dump = std::fopen(dump_path.c_str(), "rb");
    ASSERT_NE(dump, nullptr) << dump_path;
    const DumpReadResult recorded = read_cpuid_dump(dump, dump_path);
    std::fclose(dump);
    ASSERT_EQ(recorded.error, "");

    testing::StringReportStream out;
    write_report(out, ProcessorSnapshot(recorded.answers), 2026);
    const std::string expected =
        "qvl-sysinfo: system information utility\n"
        "Copyright (C) 2026 The qvl-sysinfo Authors\n\n" +
        read_text(data + "/" + expected_file);
    EXPECT_EQ(testing::split_lines(out.text()), testing::split_lines(expected));
}

class RealProcessorReport : public ::testing::TestWithParam<RecordedProcessor> {};

TEST_P(RealProcessorReport, MatchesWhatIsPublishedAboutIt) {
    expect_recorded_report(std::string("dumps/") + GetParam().file + ".txt",
                           std::string("expected/") + GetParam().file + ".report");
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, RealProcessorReport,
    ::testing::Values(RecordedProcessor{"IntelCoreI9_11900K", "11th-gen-intel-core-i9-11900k"},
                      RecordedProcessor{"IntelCoreI7_6700K", "intel-core-i7-6700k-cpu"},
                      RecordedProcessor{"IntelPentium4_3_00GHz", "intel-pentium-4-cpu-3.00ghz"},
                      RecordedProcessor{"AmdFx9590", "amd-fx-9590-eight-core-processor"},
                      RecordedProcessor{"AmdK7", "amd-k7-processor"},
                      RecordedProcessor{"AmdEpycVirtualMachine", "amd-epyc-virtual-cpuid-r"},
                      RecordedProcessor{"HygonC86_7185", "hygon-c86-7185-32-core-processor"},
                      RecordedProcessor{"ViaSamuel", "via-samuel"},
                      RecordedProcessor{"ZhaoxinKaiShengKH40000", "zhaoxin-kaisheng-kh-40000"}),
    [](const auto& info) { return std::string(info.param.test_name); });

// Feature words of 0x55555555 or 0xAAAAAAAA under each kind of vendor: a row reading a
// neighbouring bit, or the wrong word, flips its mark in one of them.
class AlternatingBitsReport : public ::testing::TestWithParam<RecordedProcessor> {};

TEST_P(AlternatingBitsReport, MatchesTheThirdPartyDecoder) {
    expect_recorded_report(std::string("fixtures/") + GetParam().file + ".txt",
                           std::string("fixtures/") + GetParam().file + ".report");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, AlternatingBitsReport,
    ::testing::Values(RecordedProcessor{"EvenBitsIntel", "alternating-bits-55555555-intel"},
                      RecordedProcessor{"OddBitsIntel", "alternating-bits-aaaaaaaa-intel"},
                      RecordedProcessor{"EvenBitsAmd", "alternating-bits-55555555-amd"},
                      RecordedProcessor{"OddBitsAmd", "alternating-bits-aaaaaaaa-amd"},
                      RecordedProcessor{"EvenBitsCentaur", "alternating-bits-55555555-centaur"},
                      RecordedProcessor{"OddBitsCentaur", "alternating-bits-aaaaaaaa-centaur"}),
    [](const auto& info) { return std::string(info.param.test_name); });

// The level each recorded processor can run, worked out by hand from the psABI's table and
// what is published about the processor; the dumps record no XCR0, so the level is the
// processor's own.
struct RecordedLevel {
    const char* test_name;
    const char* file;
    IsaLevel level;
};

void PrintTo(const RecordedLevel& c, std::ostream* os) {
    *os << c.test_name;
}

class RealProcessorLevel : public ::testing::TestWithParam<RecordedLevel> {};

TEST_P(RealProcessorLevel, IsTheOneItsFeaturesGive) {
    const std::string path = std::string(QVL_TEST_DATA_DIR) + "/dumps/" + GetParam().file + ".txt";
    const DumpReadResult recorded = read_cpuid_dump_file(path, "test");
    ASSERT_EQ(recorded.error, "");
    EXPECT_FALSE(recorded.xcr0.has_value());
    const ProcessorSnapshot snapshot(recorded.answers);
    const LevelAssessment assessment = assess_level({snapshot, recorded.xcr0});
    EXPECT_EQ(level_name(assessment.level), level_name(GetParam().level));
    EXPECT_EQ(assessment.cpu_level, assessment.level);
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, RealProcessorLevel,
    ::testing::Values(
        // Rocket Lake: AVX-512 F, BW, CD, DQ and VL.
        RecordedLevel{"IntelCoreI9_11900K", "11th-gen-intel-core-i9-11900k", IsaLevel::V4},
        // Skylake client: AVX2, BMI1/2, FMA, MOVBE; no AVX-512.
        RecordedLevel{"IntelCoreI7_6700K", "intel-core-i7-6700k-cpu", IsaLevel::V3},
        // This Prescott does not report long mode.
        RecordedLevel{"IntelPentium4_3_00GHz", "intel-pentium-4-cpu-3.00ghz", IsaLevel::None},
        // Piledriver: AVX, FMA, F16C, BMI1, but no AVX2, BMI2 or MOVBE.
        RecordedLevel{"AmdFx9590", "amd-fx-9590-eight-core-processor", IsaLevel::V2},
        // A 32-bit processor.
        RecordedLevel{"AmdK7", "amd-k7-processor", IsaLevel::None},
        // A Zen 5 (Turin-like) guest, AVX-512 passed through.
        RecordedLevel{"AmdEpycVirtualMachine", "amd-epyc-virtual-cpuid-r", IsaLevel::V4},
        // Zen 1: AVX2 and the rest of v3; no AVX-512.
        RecordedLevel{"HygonC86_7185", "hygon-c86-7185-32-core-processor", IsaLevel::V3},
        // 32-bit, and without CMOV.
        RecordedLevel{"ViaSamuel", "via-samuel", IsaLevel::None},
        // AVX2 and the rest of v3; no AVX-512.
        RecordedLevel{"ZhaoxinKaiShengKH40000", "zhaoxin-kaisheng-kh-40000", IsaLevel::V3}),
    [](const auto& info) { return std::string(info.param.test_name); });

}  // namespace
}  // namespace qvl
