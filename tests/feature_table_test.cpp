// SPDX-License-Identifier: MIT
// The feature table: real processors' features as their makers publish them, the state each
// family needs, the subleaves and their edges, and the manual page's copy of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cpuid_dump.h"
#include "feature_table.h"
#include "isa_level.h"
#include "machine_features.h"
#include "requirement.h"

namespace qvl {
namespace {

// A recorded processor that must read without error.
DumpReadResult read_dump_text(const std::string& text) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    DumpReadResult result = read_cpuid_dump(file, DumpInput{"dump.txt"});
    std::fclose(file);
    EXPECT_EQ(result.error, "") << text;
    return result;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string dump_path(const std::string& file) {
    return std::string(QVL_TEST_DATA_DIR) + "/dumps/" + file + ".txt";
}

// The features of a recorded processor, as --features sorts them.
struct Sorted {
    std::set<std::string> usable;
    std::set<std::string> not_enabled;
    std::set<std::string> absent;
};

Sorted sort_features(const DumpReadResult& dump) {
    const ProcessorSnapshot snapshot(dump.answers);
    const MachineView machine{snapshot, dump.xcr0, dump.long_mode, &dump.answers};
    Sorted sorted;
    for (const IsaFeature& feature : FEATURE_TABLE) {
        const std::string name(feature.name);
        switch (feature_state(feature, machine)) {
            case FeatureState::Usable:
                sorted.usable.insert(name);
                break;
            case FeatureState::NotEnabled:
                sorted.not_enabled.insert(name);
                break;
            case FeatureState::Absent:
                sorted.absent.insert(name);
                break;
        }
    }
    return sorted;
}

std::vector<std::string> those_in(const std::set<std::string>& set,
                                  const std::vector<std::string>& names) {
    std::vector<std::string> found;
    std::copy_if(names.begin(), names.end(), std::back_inserter(found),
                 [&](const std::string& n) { return set.count(n) != 0; });
    return found;
}

std::vector<std::string> not_in(const std::set<std::string>& set,
                                const std::vector<std::string>& names) {
    std::vector<std::string> missing;
    std::copy_if(names.begin(), names.end(), std::back_inserter(missing),
                 [&](const std::string& n) { return set.count(n) == 0; });
    return missing;
}

// What the makers publish about each processor (its datasheet, product page or optimization
// guide), the features named as Linux names them. The dumps record no XCR0, so what a
// processor has is usable.
struct PublishedFeatures {
    const char* test_name;
    const char* file;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
};

void PrintTo(const PublishedFeatures& c, std::ostream* os) {
    *os << c.test_name;
}

class RealProcessorFeatures : public ::testing::TestWithParam<PublishedFeatures> {};

TEST_P(RealProcessorFeatures, AreTheOnesItsMakerPublishes) {
    const DumpReadResult dump = read_cpuid_dump_file(dump_path(GetParam().file), "test");
    ASSERT_EQ(dump.error, "");
    const Sorted sorted = sort_features(dump);
    EXPECT_EQ(not_in(sorted.usable, GetParam().has), std::vector<std::string>{});
    EXPECT_EQ(those_in(sorted.usable, GetParam().lacks), std::vector<std::string>{});
    EXPECT_TRUE(sorted.not_enabled.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, RealProcessorFeatures,
    ::testing::Values(
        // Rocket Lake: AVX-512 with VNNI (DL Boost), VBMI, VBMI2, BITALG, VPOPCNTDQ, IFMA;
        // VAES, GFNI, VPCLMULQDQ, SHA; fast short REP MOV. No AMX, AVX-512 FP16 or BF16,
        // AVX-VNNI or VP2INTERSECT (Tiger Lake's), no Xeon Phi's ER and PF.
        PublishedFeatures{"IntelCoreI9_11900K",
                          "11th-gen-intel-core-i9-11900k",
                          {"sse4_2",
                           "avx",
                           "avx2",
                           "fma",
                           "f16c",
                           "bmi1",
                           "bmi2",
                           "adx",
                           "movbe",
                           "aes",
                           "pclmulqdq",
                           "sha_ni",
                           "avx512f",
                           "avx512dq",
                           "avx512cd",
                           "avx512bw",
                           "avx512vl",
                           "avx512ifma",
                           "avx512vbmi",
                           "avx512_vbmi2",
                           "avx512_vnni",
                           "avx512_bitalg",
                           "avx512_vpopcntdq",
                           "vaes",
                           "gfni",
                           "vpclmulqdq",
                           "rdpid",
                           "fsrm",
                           "lm",
                           "lahf_lm",
                           "abm"},
                          {"amx_tile", "amx_int8", "amx_bf16", "avx512_fp16", "avx512_bf16",
                           "avx_vnni", "avx512_vp2intersect", "avx512er", "avx512pf", "sse4a",
                           "xop", "fma4", "3dnow", "apx", "avx10"}},
        // Skylake client: AVX2, FMA, BMI1/2, ADX, RDSEED, MPX, SGX, TSX, CLFLUSHOPT, XSAVEC and
        // XSAVES. No AVX-512, SHA, CLWB (server parts only), VAES or GFNI.
        PublishedFeatures{
            "IntelCoreI7_6700K",
            "intel-core-i7-6700k-cpu",
            {"sse4_2", "avx",   "avx2", "fma",        "f16c",     "bmi1",    "bmi2",  "adx",
             "rdseed", "movbe", "aes",  "pclmulqdq",  "abm",      "lahf_lm", "lm",    "mpx",
             "sgx",    "hle",   "rtm",  "clflushopt", "xsaveopt", "xsavec",  "xsaves"},
            {"avx512f", "avx512_vnni", "sha_ni", "clwb", "vaes", "gfni", "rdpid", "avx_vnni",
             "amx_tile", "sse4a", "xop"}},
        // Prescott: SSE3 and MONITOR/MWAIT with Hyper-Threading; no SSSE3; this one without
        // Intel 64.
        PublishedFeatures{
            "IntelPentium4_3_00GHz",
            "intel-pentium-4-cpu-3.00ghz",
            {"fpu", "tsc", "cmov", "mmx", "fxsr", "sse", "sse2", "pni", "monitor", "clflush", "ht"},
            {"ssse3", "sse4_1", "sse4_2", "avx", "aes", "3dnow", "sse4a", "lm"}},
        // Piledriver: AVX, FMA3 and FMA4, XOP, TBM, F16C, BMI1, LWP, AES, SSE4a; 3DNow! was
        // dropped with Bulldozer; no AVX2, BMI2, MOVBE or RDRAND.
        PublishedFeatures{"AmdFx9590",
                          "amd-fx-9590-eight-core-processor",
                          {"sse4a",  "ssse3", "sse4_1", "sse4_2",  "avx", "fma", "fma4",
                           "xop",    "tbm",   "f16c",   "bmi1",    "abm", "aes", "pclmulqdq",
                           "popcnt", "cx16",  "lm",     "lahf_lm", "lwp", "svm"},
                          {"avx2", "bmi2", "movbe", "adx", "rdseed", "sha_ni", "avx512f", "3dnow",
                           "3dnowext", "rdrand"}},
        // The first Athlon: MMX with AMD's extensions and 3DNow! with its extensions; SSE came
        // with the Athlon XP, long mode with K8.
        PublishedFeatures{
            "AmdK7",
            "amd-k7-processor",
            {"fpu", "tsc", "cx8", "cmov", "mmx", "mmxext", "3dnow", "3dnowext", "syscall"},
            {"sse", "sse2", "pni", "lm", "cx16"}},
        // Zen 1 as Hygon makes it: AVX2, FMA, BMI1/2, ADX, RDSEED, SMAP, CLFLUSHOPT, SSE4a,
        // MWAITX; no AVX-512, XOP, FMA4, TBM or 3DNow!.
        PublishedFeatures{
            "HygonC86_7185",
            "hygon-c86-7185-32-core-processor",
            {"avx", "avx2", "fma", "f16c", "bmi1", "bmi2", "adx", "rdseed", "movbe", "sse4a", "abm",
             "clflushopt", "smap", "smep", "lm", "lahf_lm", "mwaitx", "topoext"},
            {"avx512f", "xop", "fma4", "tbm", "3dnow", "vaes", "gfni"}},
        // VIA C3 Samuel: MMX and 3DNow!, famously without CMOV; no SSE, no long mode.
        PublishedFeatures{"ViaSamuel",
                          "via-samuel",
                          {"fpu", "tsc", "cx8", "mmx", "3dnow"},
                          {"cmov", "sse", "sse2", "lm"}},
        // KaiSheng KH-40000: AVX2, FMA, BMI1/2, ADX, RDSEED, SHA, AES; no AVX-512.
        PublishedFeatures{
            "ZhaoxinKaiShengKH40000",
            "zhaoxin-kaisheng-kh-40000",
            {"sse4_2", "avx", "avx2", "fma", "f16c", "bmi1", "bmi2", "adx", "rdseed", "sha_ni",
             "aes", "pclmulqdq", "movbe", "lm", "lahf_lm", "abm"},
            {"avx512f", "avx512_vnni", "vaes", "gfni", "xop", "fma4", "3dnow", "amx_tile"}}),
    [](const auto& info) { return std::string(info.param.test_name); });

// The EPYC guest, every bit of the words decoded by hand with AMD's CPUID manual and
// Intel's SDM (leaf 1 EDX 178BFBFF, ECX FED83203; 7.0 EBX F1BB03A9, ECX 18005F42, EDX
// 00000110; 7.1 EAX 00000030; 0xD.1 EAX 00000007; 0x80000001 ECX 440001F1, EDX 25D3FBFF;
// 0x80000008 EBX 20000005). ECX bit 30 of 0x80000001 is AMD's address-mask extension, which
// Linux does not name.
TEST(RealProcessorFeatures, AmdEpycVirtualMachineHasExactlyItsBits) {
    const DumpReadResult dump = read_cpuid_dump_file(dump_path("amd-epyc-virtual-cpuid-r"), "test");
    ASSERT_EQ(dump.error, "");
    const std::set<std::string> expected{
        // 1 EDX
        "fpu", "vme", "de", "pse", "tsc", "msr", "pae", "mce", "cx8", "apic", "sep", "mtrr", "pge",
        "mca", "cmov", "pat", "pse36", "clflush", "mmx", "fxsr", "sse", "sse2", "ht",
        // 1 ECX
        "pni", "pclmulqdq", "ssse3", "fma", "cx16", "sse4_1", "sse4_2", "movbe", "popcnt", "aes",
        "xsave", "osxsave", "avx", "f16c", "rdrand", "hypervisor",
        // 7.0 EBX
        "fsgsbase", "bmi1", "avx2", "smep", "bmi2", "erms", "avx512f", "avx512dq", "adx", "smap",
        "avx512ifma", "clflushopt", "clwb", "avx512cd", "sha_ni", "avx512bw", "avx512vl",
        // 7.0 ECX
        "avx512vbmi", "avx512_vbmi2", "gfni", "vaes", "vpclmulqdq", "avx512_vnni", "avx512_bitalg",
        "avx512_vpopcntdq", "movdiri", "movdir64b",
        // 7.0 EDX, 7.1 EAX, 0xD.1 EAX
        "fsrm", "avx512_vp2intersect", "avx_vnni", "avx512_bf16", "xsaveopt", "xsavec", "xgetbv1",
        // 0x80000001 EDX, ECX
        "syscall", "nx", "mmxext", "pdpe1gb", "lm", "lahf_lm", "cr8_legacy", "abm", "sse4a",
        "misalignsse", "3dnowprefetch", "bpext",
        // 0x80000008 EBX
        "clzero", "xsaveerptr", "btc_no"};
    const Sorted sorted = sort_features(dump);
    EXPECT_EQ(sorted.usable, expected);
    EXPECT_TRUE(sorted.not_enabled.empty());
}

const std::vector<std::string> kAvx512Family{
    "avx512f",          "avx512dq",      "avx512ifma",    "avx512pf",
    "avx512er",         "avx512cd",      "avx512bw",      "avx512vl",
    "avx512vbmi",       "avx512_vbmi2",  "avx512_vnni",   "avx512_bitalg",
    "avx512_vpopcntdq", "avx512_4vnniw", "avx512_4fmaps", "avx512_vp2intersect",
    "avx512_fp16",      "avx512_bf16",   "avx10"};
const std::vector<std::string> kAvxFamily{
    "avx",  "avx2",     "fma",      "f16c",          "vaes",           "vpclmulqdq",     "xop",
    "fma4", "avx_vnni", "avx_ifma", "avx_vnni_int8", "avx_ne_convert", "avx_vnni_int16", "sha512",
    "sm3",  "sm4"};

// Each family's state, from Intel's SDM (13.3, "Enabling the XSAVE feature set"): the
// processor's bit alone does not make a feature usable.
TEST(FeatureState, FollowsTheStateTheSystemEnabled) {
    const std::string i9 = read_file(dump_path("11th-gen-intel-core-i9-11900k"));
    const std::vector<std::string> i9_avx512{
        "avx512f",    "avx512dq",     "avx512ifma",  "avx512cd",      "avx512bw",        "avx512vl",
        "avx512vbmi", "avx512_vbmi2", "avx512_vnni", "avx512_bitalg", "avx512_vpopcntdq"};
    const std::vector<std::string> i9_avx{"avx", "avx2", "fma", "f16c", "vaes", "vpclmulqdq"};

    const Sorted all = sort_features(read_dump_text(i9 + "XCR0: 00000000000000E7\n"));
    EXPECT_TRUE(all.not_enabled.empty());

    // Without opmask and ZMM state, every AVX-512 feature, and nothing else.
    const Sorted avx_only = sort_features(read_dump_text(i9 + "XCR0: 0000000000000007\n"));
    const std::set<std::string> avx512(kAvx512Family.begin(), kAvx512Family.end());
    EXPECT_EQ(not_in(avx512, {avx_only.not_enabled.begin(), avx_only.not_enabled.end()}),
              std::vector<std::string>{});
    EXPECT_EQ(not_in(avx_only.not_enabled, i9_avx512), std::vector<std::string>{});

    // Without YMM state, the AVX features too; the SSE ones stay.
    const Sorted sse_only = sort_features(read_dump_text(i9 + "XCR0: 0000000000000003\n"));
    EXPECT_EQ(not_in(sse_only.not_enabled, i9_avx512), std::vector<std::string>{});
    EXPECT_EQ(not_in(sse_only.not_enabled, i9_avx), std::vector<std::string>{});
    EXPECT_EQ(not_in(sse_only.usable, {"sse4_2", "aes", "pclmulqdq", "sha_ni", "gfni", "bmi2"}),
              std::vector<std::string>{});
}

// A made-up Sapphire Rapids-like processor: AMX-BF16, AMX-TILE and AMX-INT8 (7.0 EDX bits 22,
// 24, 25) and AMX-FP16 (7.1 EAX bit 21).
constexpr const char* kAmxProcessor =
    "CPUID 00000000: 00000007-756E6547-6C65746E-49656E69\n"
    "CPUID 00000001: 000806F8-00000000-00000000-00000000\n"
    "CPUID 00000007: 00000001-00000000-00000000-03400000\n"
    "CPUID 00000007: 00200000-00000000-00000000-00000000 [SL 01]\n";

TEST(FeatureState, AmxNeedsTileState) {
    const std::vector<std::string> amx{"amx_bf16", "amx_tile", "amx_int8", "amx_fp16"};
    const Sorted without =
        sort_features(read_dump_text(std::string(kAmxProcessor) + "XCR0: 00000000000000E7\n"));
    EXPECT_EQ(std::vector<std::string>(without.not_enabled.begin(), without.not_enabled.end()),
              (std::vector<std::string>{"amx_bf16", "amx_fp16", "amx_int8", "amx_tile"}));
    const Sorted with =
        sort_features(read_dump_text(std::string(kAmxProcessor) + "XCR0: 00000000000600E7\n"));
    EXPECT_EQ(not_in(with.usable, amx), std::vector<std::string>{});
    EXPECT_TRUE(with.not_enabled.empty());
    // Unknown state: the processor's bits decide.
    EXPECT_EQ(not_in(sort_features(read_dump_text(kAmxProcessor)).usable, amx),
              std::vector<std::string>{});
}

// APX (7.1 EDX bit 21) and AVX10 (7.1 EDX bit 19, version in leaf 0x24 EBX bits 7:0).
TEST(FeatureState, ApxNeedsItsRegistersAndAvx10ItsVersionLeaf) {
    const std::string processor =
        "CPUID 00000000: 00000024-756E6547-6C65746E-49656E69\n"
        "CPUID 00000001: 000806F8-00000000-00000000-00000000\n"
        "CPUID 00000007: 00000001-00000000-00000000-00000000\n"
        "CPUID 00000007: 00000000-00000000-00000000-00280000 [SL 01]\n";
    const std::string version_2 = "CPUID 00000024: 00000000-00000702-00000000-00000000\n";
    const DumpReadResult dump = read_dump_text(processor + version_2 + "XCR0: 00000000000000E7\n");
    const ProcessorSnapshot snapshot(dump.answers);
    const MachineView machine{snapshot, dump.xcr0, false, &dump.answers};
    EXPECT_EQ(feature_state(*find_feature("apx"), machine), FeatureState::NotEnabled);
    EXPECT_EQ(feature_state(*find_feature("avx10"), machine), FeatureState::Usable);
    EXPECT_EQ(avx10_version(machine), 2U);
    const DumpReadResult apx = read_dump_text(processor + "XCR0: 00000000000800E7\n");
    const ProcessorSnapshot apx_snapshot(apx.answers);
    EXPECT_EQ(feature_state(*find_feature("apx"), {apx_snapshot, apx.xcr0, false, &apx.answers}),
              FeatureState::Usable);
    // Leaf 0x24 lies within the maximum but was not recorded: no version, not an error.
    EXPECT_EQ(avx10_version({apx_snapshot, apx.xcr0, false, &apx.answers}), std::nullopt);
}

// Subleaf 1 of leaf 7 exists only where subleaf 0's EAX counts it, and only a subleaf-1 answer
// gives its features.
TEST(FeatureSubleaves, AreReadWhereTheProcessorReportsThem) {
    struct SubleafCase {
        const char* name;
        std::string dump;
        bool avx_vnni;
    };
    const std::string leaf0 =
        "CPUID 00000000: 00000007-756E6547-6C65746E-49656E69\n"
        "CPUID 00000001: 000806F8-00000000-00000000-00000000\n";
    for (const SubleafCase& c : std::vector<SubleafCase>{
             {"Counted",
              leaf0 + "CPUID 00000007: 00000001-00000000-00000000-00000000\n"
                      "CPUID 00000007: 00000010-00000000-00000000-00000000 [SL 01]\n",
              true},
             {"LeafSevenMaximumZero",
              leaf0 + "CPUID 00000007: 00000000-00000000-00000000-00000000\n"
                      "CPUID 00000007: 00000010-00000000-00000000-00000000 "
                      "[SL 01]\n",
              false},
             // Subleaf 0 holds bit 4 of EAX, which is no feature there.
             {"SubleafZeroIsNotOne",
              leaf0 + "CPUID 00000007: 00000011-00000000-00000000-00000000\n", false},
             {"CpuidRawLayout",
              leaf0 + "0x00000007 0x00: eax=0x1 ebx=0x0 ecx=0x0 edx=0x0\n"
                      "0x00000007 0x01: eax=0x10 ebx=0x0 ecx=0x0 edx=0x0\n",
              true},
             {"BeyondTheHighestLeaf",
              "CPUID 00000000: 00000006-756E6547-6C65746E-49656E69\n"
              "CPUID 00000001: 000806F8-00000000-00000000-00000000\n"
              "CPUID 00000007: 00000001-00000000-00000000-00000000\n"
              "CPUID 00000007: 00000010-00000000-00000000-00000000 [SL 01]\n",
              false}}) {
        const DumpReadResult dump = read_dump_text(c.dump);
        EXPECT_EQ(sort_features(dump).usable.count("avx_vnni"), c.avx_vnni ? 1U : 0U) << c.name;
    }
}

// Linux's own names for what it names; names that no two features share.
TEST(FeatureTable, NamesAreUniqueAndOfOneStyle) {
    std::set<std::string> names;
    std::set<std::string> bits;
    for (const IsaFeature& f : FEATURE_TABLE) {
        EXPECT_TRUE(names.insert(std::string(f.name)).second) << f.name;
        std::ostringstream bit;
        bit << f.leaf << '.' << f.subleaf << '.' << static_cast<int>(f.reg) << '.' << int{f.bit};
        EXPECT_TRUE(bits.insert(bit.str()).second) << f.name;
        EXPECT_TRUE(std::all_of(f.name.begin(), f.name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        })) << f.name;
        EXPECT_NE(f.reg, CpuidRegister::Xcr0) << f.name;
        EXPECT_LT(f.bit, 32) << f.name;
    }
    for (const std::string& avx512 : kAvx512Family) {
        EXPECT_EQ(find_feature(avx512)->state, 0xE6U) << avx512;
    }
    for (const std::string& avx : kAvxFamily) EXPECT_EQ(find_feature(avx)->state, 0x6U) << avx;
    EXPECT_EQ(find_feature("AVX512F"), find_feature("avx512f"));
    EXPECT_EQ(find_feature("sse4.1"), nullptr);
}

// Within each CPUID register the rows go by bit, as readers of the manual page's table and
// of --features look for them.
TEST(FeatureTable, RowsOfARegisterGoByBit) {
    for (std::size_t i = 1; i < FEATURE_TABLE.size(); ++i) {
        const IsaFeature& before = FEATURE_TABLE[i - 1];
        const IsaFeature& row = FEATURE_TABLE[i];
        if (row.leaf != before.leaf || row.subleaf != before.subleaf || row.reg != before.reg) {
            continue;
        }
        EXPECT_LT(before.bit, row.bit) << before.name << " before " << row.name;
    }
}

// --require's list: levels, features and the levels' own names, in any order and case, with
// spaces around the commas; each list adds to the one before.
TEST(Requirement, ReadsListsInAnyOrderAndCase) {
    Requirement r;
    std::string problem;
    ASSERT_TRUE(add_requirement("PCLMULQDQ, x86-64-v3 ,aes,SSE4.1,XCR0.AVX,x86-64-v2", r, problem))
        << problem;
    EXPECT_EQ(r.level, IsaLevel::V3);
    EXPECT_EQ(format_requirement(r), "x86-64-v3,pclmulqdq,sse4_1,aes,XCR0.AVX");
    ASSERT_TRUE(add_requirement("x86-64-v2,avx2, aes", r, problem)) << problem;
    EXPECT_EQ(format_requirement(r), "x86-64-v3,pclmulqdq,sse4_1,aes,avx2,XCR0.AVX");
}

// The names the report prints stand for the features they report, by their CPUID bits
// (Linux's names from its cpufeatures.h); a feature keeps the name the user gave it.
TEST(Requirement, TakesTheReportsNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"CLFSH", "clflush"},   {"SHA", "sha_ni"},
        {"LZCNT", "abm"},       {"ABM", "abm"},
        {"SSE3", "pni"},        {"LAHF", "lahf_lm"},
        {"CMPXCHG16B", "cx16"}, {"MONITOR", "monitor"},
        {"SSE4.1", "sse4_1"},   {"SSE4.2", "sse4_2"},
        {"SYSCALL", "syscall"}, {"3DNOWEXT", "3dnowext"},
        {"MMXEXT", "mmxext"},   {"SEP", "sep"},
        {"RDTSCP", "rdtscp"},   {"SSE4a", "sse4a"},
        {"CX8", "cx8"},         {"AVX512CD", "avx512cd"},
        {"HLE", "hle"},         {"PREFETCHWT1", "prefetchwt1"},
        {"OSXSAVE", "osxsave"},
    };
    for (const auto& [reported, linux_name] : cases) {
        Requirement r;
        std::string problem;
        ASSERT_TRUE(add_requirement(reported, r, problem)) << reported << ": " << problem;
        ASSERT_EQ(r.features.size(), 1U) << reported;
        EXPECT_EQ(r.features[0]->name, linux_name) << reported;
        EXPECT_EQ(r.name_of(r.features[0]), reported);
    }
    Requirement both;
    std::string problem;
    ASSERT_TRUE(add_requirement("lzcnt,abm", both, problem)) << problem;
    ASSERT_EQ(both.features.size(), 1U);
    EXPECT_EQ(both.name_of(both.features[0]), "lzcnt");
}

// What is wrong with a list is said, with the known names nearest to an unknown one.
TEST(Requirement, SaysWhatIsWrongWithAList) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty list"},
        {"  ", "empty list"},
        {"avx2,", "empty name in the list 'avx2,'"},
        {"avx2,,aes", "empty name"},
        {"sse41", "unknown feature 'sse41' in --require; did you mean sse4_1?"},
        {"avx512vnni", "did you mean avx512_vnni?"},
        {"x86-64-v3,avx512_vnnni", "did you mean avx512_vnni?"},
        {"sha_nii", "did you mean sha_ni?"},
        {"popcount", "did you mean popcnt?"},
        // A name cut short is nearer than one edit: the three that begin so, in table order.
        {"sse4", "did you mean sse4_1, sse4_2 or sse4a?"},
        {"x86-64-v5", "unknown level 'x86-64-v5'; the levels are"},
        {"frobnicate", "unknown feature 'frobnicate' in --require; 'qvl-isa-level --features'"},
    };
    for (const auto& [list, message] : cases) {
        Requirement r;
        std::string problem;
        EXPECT_FALSE(add_requirement(list, r, problem)) << list;
        EXPECT_NE(problem.find(message), std::string::npos) << list << ": " << problem;
    }
}

// The table of qvl-isa-level(1), written for readers, must say what the program does.
TEST(FeatureTable, IsTheTableOfTheManualPage) {
    std::ifstream page(std::string(QVL_MAN_DIR) + "/qvl-isa-level.1.in");
    ASSERT_TRUE(page) << QVL_MAN_DIR;
    std::vector<std::string> rows;
    bool in_table = false;
    for (std::string line; std::getline(page, line);) {
        if (line == ".\\\" features") {
            in_table = true;
            continue;
        }
        if (in_table && line == ".TE") break;
        if (!in_table || line == ".TS" || line == "nokeep;" || line.rfind("l ", 0) == 0 ||
            line.rfind("Feature\t", 0) == 0) {
            continue;
        }
        for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
        for (const char* mark : {"\\(dg", "\\(dd"}) {
            for (std::size_t at; (at = line.find(mark)) != std::string::npos;) line.erase(at, 4);
        }
        rows.push_back(line);
    }
    std::vector<std::string> expected;
    for (const IsaFeature& f : FEATURE_TABLE) {
        const char* reg[] = {"EAX", "EBX", "ECX", "EDX"};
        std::ostringstream row;
        row << f.name << "\t" << std::hex << std::uppercase << f.leaf << "\t" << f.subleaf << "\t"
            << reg[static_cast<int>(f.reg)] << "\t" << std::dec << int{f.bit} << "\t";
        if (f.state == 0) {
            row << "-";
        } else {
            for (unsigned b = 0; b < 64; ++b) {
                if (((f.state >> b) & 1U) == 0) continue;
                row << b << (((f.state >> (b + 1)) == 0) ? "" : ",");
            }
        }
        expected.push_back(row.str());
    }
    EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace qvl
