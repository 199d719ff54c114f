// SPDX-License-Identifier: MIT
// The decoder's instruction sets against what they need, as Intel's XED datafiles give the
// CPUID bits of each (datafiles/*/cpuid*.xed.txt), written out here on their own.
#include "isa_set_map.h"

#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qvl {
namespace {

// Tests the map from the decoder's instruction sets to the processor features they need, against
// expectations kept apart from the map. One group checks the shape of the rows and a hand-picked
// sample by feature name. The other compares CPUID bits: a table of texts is parsed into sets of
// leaf, subleaf, register and bit, adjusted by a list of deliberate differences, then sorted into
// one of three kinds of need and held against the map's row. Names inside those texts take no part
// in the comparison, only the positions do. A decoder set that gains a number needs both a row in
// the map and an entry in the table here.
std::set<std::string> needs_of(ZydisISASet set) {
    const IsaSetRow* row = isa_set_row(set);
    std::set<std::string> names;
    // A missing row gives a marker that matches no expected set. An empty result would pass for a
    // baseline set, whose expected needs are empty too.
    if (row == nullptr) return {"(no row)"};
    for (const IsaFeature* f : row->features) {
        // Unused slots of a row are null and are passed over. Collecting into a set means that the
        // order of the features in a row doesn't matter to the callers.
        if (f != nullptr) names.insert(std::string(f->name));
    }
    return names;
}

// Every set the decoder defines has its row, in the decoder's order.
TEST(IsaSetMap, HasARowForEverySetTheDecoderDefines) {
    // ZYDIS_ISA_SET_INVALID is 0 and the real sets run from 1 to the maximum, so the largest value
    // is also the number of sets.
    EXPECT_EQ(kIsaSetCount, static_cast<std::size_t>(ZYDIS_ISA_SET_MAX_VALUE));
    // Starts one past the invalid value and includes the maximum, which is itself a real set.
    for (int set = ZYDIS_ISA_SET_INVALID + 1; set <= ZYDIS_ISA_SET_MAX_VALUE; ++set) {
        const IsaSetRow* row = isa_set_row(set);
        // ASSERT rather than EXPECT, since the checks below read through the pointer. A missing
        // row ends the test here.
        ASSERT_NE(row, nullptr) << ZydisISASetGetString(static_cast<ZydisISASet>(set));
        // Holds in both directions: a row of kind Features must fill its first slot, and a row of
        // the other two kinds must leave that slot null.
        EXPECT_EQ(row->features[0] != nullptr, row->need == IsaSetNeed::Features)
            << ZydisISASetGetString(static_cast<ZydisISASet>(set));
        // Also holds in both directions: a note is required when the need lies outside the table,
        // and forbidden for the other two kinds.
        EXPECT_EQ(!row->note.empty(), row->need == IsaSetNeed::OutsideTable)
            << ZydisISASetGetString(static_cast<ZydisISASet>(set));
    }
    // The lookup must answer the invalid value with null rather than with a neighbouring row,
    // which would shift each set by one.
    EXPECT_EQ(isa_set_row(ZYDIS_ISA_SET_INVALID), nullptr);
}

// Spot checks written with the feature names of the map's table, such as "pni" for SSE3 and "abm"
// for LZCNT. The bit-by-bit tests further down ignore names, so a wrong name on a right bit can
// only show here.
TEST(IsaSetMap, NeedsWhatXedGivesEachSet) {
    struct Case {
        // The cases below are filled by position, so the order of these two fields matters.
        ZydisISASet set;
        // Compared as a whole: a feature too many fails just as one too few does. AVX512F_128 must
        // give exactly avx512f and avx512vl.
        std::set<std::string> needs;
    };
    // The vector is a temporary bound directly by the range-for, so it lives until the loop ends
    // and the reference to each case stays valid.
    for (const Case& c : std::vector<Case>{
             // The x86-64 baseline and older: nothing of the table.
             {ZYDIS_ISA_SET_I386, {}},
             {ZYDIS_ISA_SET_SSE2, {}},
             {ZYDIS_ISA_SET_CMOV, {}},
             {ZYDIS_ISA_SET_LONGMODE, {}},
             // One bit each.
             {ZYDIS_ISA_SET_SSE3, {"pni"}},
             {ZYDIS_ISA_SET_SSE4, {"sse4_1"}},
             {ZYDIS_ISA_SET_SSE42, {"sse4_2"}},
             {ZYDIS_ISA_SET_CMPXCHG16B, {"cx16"}},
             {ZYDIS_ISA_SET_LAHF, {"lahf_lm"}},
             {ZYDIS_ISA_SET_LZCNT, {"abm"}},
             {ZYDIS_ISA_SET_ADOX_ADCX, {"adx"}},
             {ZYDIS_ISA_SET_SHA, {"sha_ni"}},
             {ZYDIS_ISA_SET_AVX2GATHER, {"avx2"}},
             {ZYDIS_ISA_SET_RDWRFSGS, {"fsgsbase"}},
             {ZYDIS_ISA_SET_MONITORX, {"mwaitx"}},
             // VEX forms of older sets need both.
             {ZYDIS_ISA_SET_AVXAES, {"aes", "avx"}},
             {ZYDIS_ISA_SET_AVX_GFNI, {"avx", "gfni"}},
             // AVX-512: 128 and 256 bits need VL, other extensions' EVEX forms need F.
             {ZYDIS_ISA_SET_AVX512F_512, {"avx512f"}},
             {ZYDIS_ISA_SET_AVX512F_128, {"avx512f", "avx512vl"}},
             {ZYDIS_ISA_SET_AVX512BW_256, {"avx512bw", "avx512f", "avx512vl"}},
             {ZYDIS_ISA_SET_AVX512DQ_SCALAR, {"avx512dq", "avx512f"}},
             {ZYDIS_ISA_SET_AVX512_VAES_128, {"vaes", "avx512f", "avx512vl"}},
             {ZYDIS_ISA_SET_AVX512_GFNI_512, {"gfni", "avx512f"}},
             {ZYDIS_ISA_SET_AVX512_VNNI_256, {"avx512_vnni", "avx512f", "avx512vl"}},
             {ZYDIS_ISA_SET_AVX512_BF16_512, {"avx512_bf16", "avx512f"}},
             {ZYDIS_ISA_SET_AVX512_FP16_SCALAR, {"avx512_fp16", "avx512f"}},
             {ZYDIS_ISA_SET_AMX_TILE, {"amx_tile"}},
             {ZYDIS_ISA_SET_AMD3DNOW, {"3dnow"}}}) {
        // The set's name is added to the message, since the two lists of features alone wouldn't
        // tell which case failed.
        EXPECT_EQ(needs_of(c.set), c.needs) << ZydisISASetGetString(c.set);
    }
    // An empty list of needs can't tell a baseline set from one whose need the table can't
    // express, so the kind is checked directly for one set of each sort.
    EXPECT_EQ(isa_set_row(ZYDIS_ISA_SET_PADLOCK_ACE)->need, IsaSetNeed::OutsideTable);
    EXPECT_EQ(isa_set_row(ZYDIS_ISA_SET_FAT_NOP)->need, IsaSetNeed::Baseline);
}

// Every row of the map against the CPUID bits that Intel's XED lists for the set, in XED's own
// notation (name.leaf.subleaf.register.bit, leaf and subleaf in hex), copied from the cpuid files
// of https://github.com/intelxed/xed named in each row. Where XED lists nothing for a set the
// row says so and names where its bits come from instead.

struct CpuidBit {
    // Leaf and subleaf are the values given to CPUID in EAX and ECX. Both are written in hex in
    // the texts, so "14" there becomes 0x14, or 20, here.
    std::uint32_t leaf;
    std::uint32_t subleaf;
    // The register of the answer that holds the bit. Its numeric value also serves text_of as an
    // index.
    CpuidRegister reg;
    // Position within the register, decimal in the texts, unlike leaf and subleaf.
    std::uint32_t bit;
    // Gives std::set its order and its idea of equal elements. No name is part of the key, so
    // "fxsave.1.0.edx.24" and "fxsr.1.0.edx.24" are one bit, which is how FXSAVE is found among
    // the x86-64 guarantees. A new field has to be added to both operators.
    bool operator<(const CpuidBit& o) const {
        return std::tie(leaf, subleaf, reg, bit) < std::tie(o.leaf, o.subleaf, o.reg, o.bit);
    }
    // Used by the search through FEATURE_TABLE. It has to compare the same fields as the ordering
    // above, or the table search and the set operations would disagree about which bits are the
    // same.
    bool operator==(const CpuidBit& o) const {
        return std::tie(leaf, subleaf, reg, bit) == std::tie(o.leaf, o.subleaf, o.reg, o.bit);
    }
};

// Turns a set of bits back into the notation of the data, without the names: leaf 7, subleaf 0,
// EBX, bit 16 becomes "7.0.ebx.16 " with a closing space. Because std::set is sorted, equal sets
// give equal texts, whatever order their bits were inserted in.
std::string text_of(const std::set<CpuidBit>& bits) {
    // Indexed by the numeric value of CpuidRegister, so the names must stand in the order of its
    // enumerators. Reordering or extending the enum means changing this list as well.
    static const char* const kRegs[] = {"eax", "ebx", "ecx", "edx", "xcr0"};
    // Empty sets get the mark that parse_bits reads as no bits, so that a failure message shows
    // something readable.
    if (bits.empty()) return "n/a";
    std::ostringstream out;
    for (const CpuidBit& b : bits) {
        // std::hex stays in force on the stream, so std::dec is set again before the bit.
        // Otherwise bit 31 would come out as "1f", unlike the data.
        out << std::hex << b.leaf << '.' << b.subleaf << '.' << kRegs[static_cast<int>(b.reg)]
            << '.' << std::dec << b.bit << ' ';
    }
    return out.str();
}

// XED's "avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", or "n/a".
std::set<CpuidBit> parse_bits(std::string_view text) {
    std::set<CpuidBit> bits;
    // The stream needs a std::string of its own to read from, hence the copy. Reading with >> then
    // splits at any run of spaces, so an empty text gives no tokens and an empty set.
    std::istringstream in{std::string(text)};
    std::string token;
    while (in >> token) {
        // Adds nothing, so a set marked this way ends up with no bits, just as an empty text does.
        if (token == "n/a") continue;
        std::vector<std::string> parts;
        std::istringstream fields(token);
        // Cuts the token at its dots: "avx512f.7.0.ebx.16" gives the five parts avx512f, 7, 0, ebx
        // and 16.
        for (std::string part; std::getline(fields, part, '.');) parts.push_back(part);
        // Only the four registers that CPUID returns are accepted. The "xcr0" that text_of can
        // print isn't read back.
        const std::map<std::string, CpuidRegister> regs{{"eax", CpuidRegister::Eax},
                                                        {"ebx", CpuidRegister::Ebx},
                                                        {"ecx", CpuidRegister::Ecx},
                                                        {"edx", CpuidRegister::Edx}};
        // A token must have exactly five parts and a known register. The length is tested first,
        // since parts[3] may not exist in a shorter token.
        if (parts.size() != 5 || regs.count(parts[3]) == 0) {
            // Marks the test as failed but goes on with the next token, so one typing mistake
            // doesn't hide others in the same text.
            ADD_FAILURE() << "not a CPUID bit: " << token;
            continue;
        }
        // Leaf and subleaf are read in base 16 and the bit in base 10: "xsaves.d.1.eax.3" becomes
        // leaf 13, subleaf 1, EAX, bit 3. The name in parts[0] is dropped, and a bit listed twice
        // is kept once.
        bits.insert({static_cast<std::uint32_t>(std::stoul(parts[1], nullptr, 16)),
                     static_cast<std::uint32_t>(std::stoul(parts[2], nullptr, 16)),
                     regs.at(parts[3]), static_cast<std::uint32_t>(std::stoul(parts[4]))});
    }
    return bits;
}

// One row of the data. The fields are views that own no text; the rows below fill them from string
// literals, which last as long as the program.
struct SetBits {
    std::string_view set;     // as ZydisISASetGetString gives it
    std::string_view bits;    // as the source lists them
    std::string_view source;  // a file of intelxed/xed, or what else says it
};

// These paths are only printed in failure messages, to say where to look up a row. No test opens
// the files, so a change in them shows here only after the row is edited by hand.
constexpr std::string_view kBase = "datafiles/cpuid.xed.txt";
constexpr std::string_view kAmd = "datafiles/amd/cpuid-amd.xed.txt";
constexpr std::string_view kSkx = "datafiles/avx512-skx/cpuid.xed.txt";
constexpr std::string_view kF = "datafiles/avx512f/cpuid.xed.txt";
constexpr std::string_view kCd = "datafiles/avx512cd/cpuid.xed.txt";
constexpr std::string_view kKnl = "datafiles/knl/cpuid.xed.txt";
constexpr std::string_view kFp16 = "datafiles/avx512-fp16/cpuid.xed.txt";
constexpr std::string_view kEvex = "datafiles/gfni-vaes-vpcl/cpuid-evex.xed.txt";
constexpr std::string_view kGfniSse = "datafiles/gfni-vaes-vpcl/cpuid-sse.xed.txt";
constexpr std::string_view kAmx = "datafiles/amx-spr/cpuid.xed.txt";
constexpr std::string_view kHsw = "datafiles/hsw/cpuid.xed.txt";
constexpr std::string_view kHswAvx = "datafiles/hswavx/cpuid.xed.txt";
constexpr std::string_view kBdw = "datafiles/bdw/cpuid.xed.txt";
constexpr std::string_view kVia = "datafiles/via/cpuid-via-padlock.xed.txt";
constexpr std::string_view kKeylocker = "datafiles/keylocker/cpuid.xed.txt";
// XED gives n/a for these AMD sets, or has no cpuid line for them; AMD's CPUID pages (AMD64
// Architecture Programmer's Manual vol. 3, appendix E) give the bits.
constexpr std::string_view kAmdApm = "AMD APM vol. 3 app. E; XED: n/a or none";
// No CPUID line in XED; Intel's instruction pages say what the processor reports for them.
constexpr std::string_view kSdm = "Intel SDM vol. 2 instruction page; XED: none";

// clang-format off
const std::vector<SetBits> kXedSets{
    {"ADOX_ADCX", "adoxadcx.7.0.ebx.19", kBdw},
    {"AES", "aes.1.0.ecx.25", kBase},
    {"AMD", "n/a", kAmd},
    {"AMD3DNOW", "3dnow.80000001.0.edx.31", kAmdApm},  // XED_ISA_SET_3DNOW: n/a
    {"AMD_INVLPGB", "invlpgb.80000008.0.ebx.3", kAmdApm},  // XED: n/a, "not published yet"
    {"AMX_BF16", "amx_tiles.7.0.edx.24 amx_bf16.7.0.edx.22", kAmx},
    {"AMX_INT8", "amx_tiles.7.0.edx.24 amx_int8.7.0.edx.25", kAmx},
    {"AMX_TILE", "amx_tiles.7.0.edx.24", kAmx},
    {"AVX", "avx.1.0.ecx.28", "datafiles/avx/cpuid.xed.txt"},
    {"AVX2", "avx2.7.0.ebx.5", kHswAvx},
    {"AVX2GATHER", "avx2.7.0.ebx.5", kHswAvx},
    {"AVX512BW_128", "avx512bw.7.0.ebx.30 avx512vl.7.0.ebx.31", kSkx},
    {"AVX512BW_128N", "avx512bw.7.0.ebx.30", kSkx},
    {"AVX512BW_256", "avx512bw.7.0.ebx.30 avx512vl.7.0.ebx.31", kSkx},
    {"AVX512BW_512", "avx512bw.7.0.ebx.30", kSkx},
    {"AVX512BW_KOP", "avx512bw.7.0.ebx.30", kSkx},  // XED's AVX512BW_KOPD and _KOPQ
    {"AVX512CD_128", "avx512cd.7.0.ebx.28 avx512vl.7.0.ebx.31", kCd},
    {"AVX512CD_256", "avx512cd.7.0.ebx.28 avx512vl.7.0.ebx.31", kCd},
    {"AVX512CD_512", "avx512cd.7.0.ebx.28", kCd},
    {"AVX512DQ_128", "avx512dq.7.0.ebx.17 avx512vl.7.0.ebx.31", kSkx},
    {"AVX512DQ_128N", "avx512dq.7.0.ebx.17", kSkx},
    {"AVX512DQ_256", "avx512dq.7.0.ebx.17 avx512vl.7.0.ebx.31", kSkx},
    {"AVX512DQ_512", "avx512dq.7.0.ebx.17", kSkx},
    {"AVX512DQ_KOP", "avx512dq.7.0.ebx.17", kSkx},  // XED's AVX512DQ_KOPB and _KOPW
    {"AVX512DQ_SCALAR", "avx512dq.7.0.ebx.17", kSkx},
    {"AVX512ER_512", "avx512er.7.0.ebx.27", kKnl},
    {"AVX512ER_SCALAR", "avx512er.7.0.ebx.27", kKnl},
    {"AVX512F_128", "avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", kF},
    {"AVX512F_128N", "avx512f.7.0.ebx.16", kF},
    {"AVX512F_256", "avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", kF},
    {"AVX512F_512", "avx512f.7.0.ebx.16", kF},
    {"AVX512F_KOP", "avx512f.7.0.ebx.16", kF},  // XED's AVX512F_KOPW
    {"AVX512F_SCALAR", "avx512f.7.0.ebx.16", kF},
    {"AVX512PF_512", "avx512pf.7.0.ebx.26", kKnl},
    {"AVX512_4FMAPS_512", "avx512_4fmaps.7.0.edx.3", "datafiles/4fmaps-512/cpuid.xed.txt"},
    {"AVX512_4FMAPS_SCALAR", "avx512_4fmaps.7.0.edx.3", "datafiles/4fmaps-512/cpuid.xed.txt"},
    {"AVX512_4VNNIW_512", "avx512_4vnniw.7.0.edx.2", "datafiles/4vnniw-512/cpuid.xed.txt"},
    {"AVX512_BF16_128", "bf16.7.1.eax.5", "datafiles/avx512-bf16/cpuid.xed.txt"},
    {"AVX512_BF16_256", "bf16.7.1.eax.5", "datafiles/avx512-bf16/cpuid.xed.txt"},
    {"AVX512_BF16_512", "bf16.7.1.eax.5", "datafiles/avx512-bf16/cpuid.xed.txt"},
    {"AVX512_BITALG_128", "avx512_bitalg.7.0.ecx.12 avx512vl.7.0.ebx.31", "datafiles/bitalg/cpuid.xed.txt"},
    {"AVX512_BITALG_256", "avx512_bitalg.7.0.ecx.12 avx512vl.7.0.ebx.31", "datafiles/bitalg/cpuid.xed.txt"},
    {"AVX512_BITALG_512", "avx512_bitalg.7.0.ecx.12", "datafiles/bitalg/cpuid.xed.txt"},
    {"AVX512_FP16_128", "avx512_fp16.7.0.edx.23 avx512vl.7.0.ebx.31", kFp16},
    {"AVX512_FP16_128N", "avx512_fp16.7.0.edx.23", kFp16},
    {"AVX512_FP16_256", "avx512_fp16.7.0.edx.23 avx512vl.7.0.ebx.31", kFp16},
    {"AVX512_FP16_512", "avx512_fp16.7.0.edx.23", kFp16},
    {"AVX512_FP16_SCALAR", "avx512_fp16.7.0.edx.23", kFp16},
    {"AVX512_GFNI_128", "gfni.7.0.ecx.8 avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", kEvex},
    {"AVX512_GFNI_256", "gfni.7.0.ecx.8 avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", kEvex},
    {"AVX512_GFNI_512", "gfni.7.0.ecx.8 avx512f.7.0.ebx.16", kEvex},
    {"AVX512_IFMA_128", "avx512ifma.7.0.ebx.21 avx512vl.7.0.ebx.31", "datafiles/avx512ifma/cpuid.xed.txt"},
    {"AVX512_IFMA_256", "avx512ifma.7.0.ebx.21 avx512vl.7.0.ebx.31", "datafiles/avx512ifma/cpuid.xed.txt"},
    {"AVX512_IFMA_512", "avx512ifma.7.0.ebx.21", "datafiles/avx512ifma/cpuid.xed.txt"},
    {"AVX512_VAES_128", "vaes.7.0.ecx.9 aes.1.0.ecx.25 avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", kEvex},
    {"AVX512_VAES_256", "vaes.7.0.ecx.9 aes.1.0.ecx.25 avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", kEvex},
    {"AVX512_VAES_512", "vaes.7.0.ecx.9 aes.1.0.ecx.25 avx512f.7.0.ebx.16", kEvex},
    {"AVX512_VBMI2_128", "avx512_vbmi2.7.0.ecx.6 avx512vl.7.0.ebx.31", "datafiles/vbmi2/cpuid.xed.txt"},
    {"AVX512_VBMI2_256", "avx512_vbmi2.7.0.ecx.6 avx512vl.7.0.ebx.31", "datafiles/vbmi2/cpuid.xed.txt"},
    {"AVX512_VBMI2_512", "avx512_vbmi2.7.0.ecx.6", "datafiles/vbmi2/cpuid.xed.txt"},
    {"AVX512_VBMI_128", "avx512vbmi.7.0.ecx.1 avx512vl.7.0.ebx.31", "datafiles/avx512vbmi/cpuid.xed.txt"},
    {"AVX512_VBMI_256", "avx512vbmi.7.0.ecx.1 avx512vl.7.0.ebx.31", "datafiles/avx512vbmi/cpuid.xed.txt"},
    {"AVX512_VBMI_512", "avx512vbmi.7.0.ecx.1", "datafiles/avx512vbmi/cpuid.xed.txt"},
    {"AVX512_VNNI_128", "avx512_vnni.7.0.ecx.11 avx512vl.7.0.ebx.31", "datafiles/vnni/cpuid.xed.txt"},
    {"AVX512_VNNI_256", "avx512_vnni.7.0.ecx.11 avx512vl.7.0.ebx.31", "datafiles/vnni/cpuid.xed.txt"},
    {"AVX512_VNNI_512", "avx512_vnni.7.0.ecx.11", "datafiles/vnni/cpuid.xed.txt"},
    {"AVX512_VP2INTERSECT_128", "avx512_vp2intersect.7.0.edx.8 avx512vl.7.0.ebx.31", "datafiles/vp2intersect/cpuid.xed.txt"},
    {"AVX512_VP2INTERSECT_256", "avx512_vp2intersect.7.0.edx.8 avx512vl.7.0.ebx.31", "datafiles/vp2intersect/cpuid.xed.txt"},
    {"AVX512_VP2INTERSECT_512", "avx512_vp2intersect.7.0.edx.8", "datafiles/vp2intersect/cpuid.xed.txt"},
    {"AVX512_VPCLMULQDQ_128", "vpclmulqdq.7.0.ecx.10 pclmulqdq.1.0.ecx.1 avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", kEvex},
    {"AVX512_VPCLMULQDQ_256", "vpclmulqdq.7.0.ecx.10 pclmulqdq.1.0.ecx.1 avx512f.7.0.ebx.16 avx512vl.7.0.ebx.31", kEvex},
    {"AVX512_VPCLMULQDQ_512", "vpclmulqdq.7.0.ecx.10 pclmulqdq.1.0.ecx.1 avx512f.7.0.ebx.16", kEvex},
    {"AVX512_VPOPCNTDQ_128", "avx512_vpopcntdq.7.0.ecx.14 avx512vl.7.0.ebx.31", "datafiles/vpopcntdq-vl/cpuid.xed.txt"},
    {"AVX512_VPOPCNTDQ_256", "avx512_vpopcntdq.7.0.ecx.14 avx512vl.7.0.ebx.31", "datafiles/vpopcntdq-vl/cpuid.xed.txt"},
    {"AVX512_VPOPCNTDQ_512", "avx512_vpopcntdq.7.0.ecx.14", "datafiles/vpopcntdq-512/cpuid.xed.txt"},
    {"AVXAES", "aes.1.0.ecx.25 avx.1.0.ecx.28", "datafiles/avx/cpuid.xed.txt"},
    {"AVX_GFNI", "gfni.7.0.ecx.8 avx.1.0.ecx.28", "datafiles/gfni-vaes-vpcl/cpuid-vex.xed.txt"},
    {"AVX_VNNI", "avx_vnni.7.1.eax.4", "datafiles/avx-vnni/cpuid.xed.txt"},
    {"BMI1", "bmi1.7.0.ebx.3", "datafiles/hswbmi/cpuid.xed.txt"},
    {"BMI2", "bmi2.7.0.ebx.8", "datafiles/hswbmi/cpuid.xed.txt"},
    {"CET", "cet.7.0.ecx.7", "datafiles/cet/cpuid.xed.txt"},
    {"CLDEMOTE", "cldemote.7.0.ecx.25", "datafiles/cldemote/cpuid.xed.txt"},
    {"CLFLUSHOPT", "clflushopt.7.0.ebx.23", "datafiles/clflushopt/cpuid.xed.txt"},
    {"CLFSH", "clflush.1.0.edx.19", kBase},
    {"CLWB", "clwb.7.0.ebx.24", "datafiles/clwb/cpuid.xed.txt"},
    {"CLZERO", "clzero.80000008.0.ebx.0", kAmdApm},
    {"CMOV", "cmov.1.0.edx.15", kSdm},
    {"CMPXCHG16B", "cmpxchg16b.1.0.ecx.13", kBase},
    {"ENQCMD", "enqcmd.7.0.ecx.29", "datafiles/enqcmd/cpuid.xed.txt"},
    {"F16C", "f16c.1.0.ecx.29", "datafiles/ivbavx/cpuid.xed.txt"},
    {"FAT_NOP", "n/a", kSdm},  // NOP r/m: no CPUID flag
    {"FCMOV", "fpu.1.0.edx.0 cmov.1.0.edx.15", kSdm},  // FCMOVcc: both CMOV and FPU
    {"FMA", "fma.1.0.ecx.12 avx.1.0.ecx.28", kHswAvx},
    {"FMA4", "fma4.80000001.0.ecx.16", kAmdApm},  // datafiles/amd/amdxop: n/a
    {"FXSAVE", "fxsave.1.0.edx.24", kBase},
    {"FXSAVE64", "fxsave.1.0.edx.24 intel64.80000001.0.edx.29", kBase},
    {"GFNI", "gfni.7.0.ecx.8", kGfniSse},
    {"HRESET", "hreset.7.1.eax.22", "datafiles/hreset/cpuid.xed.txt"},
    {"I186", "n/a", kBase},
    {"I286PROTECTED", "n/a", kBase},
    {"I286REAL", "n/a", kBase},
    {"I386", "n/a", kBase},
    {"I486", "n/a", kBase},
    {"I486REAL", "n/a", kBase},
    {"I86", "n/a", kBase},
    {"INVPCID", "invpcid.7.0.ebx.10", kHsw},
    {"KEYLOCKER", "klsupported.7.0.ecx.23 klenabled.19.0.ebx.0", kKeylocker},
    {"KEYLOCKER_WIDE", "klsupported.7.0.ecx.23 klenabled.19.0.ebx.0 klwide.19.0.ebx.2", kKeylocker},
    {"KNCE", "n/a", "datafiles/knc: no cpuid file"},
    {"KNCJKBR", "n/a", "datafiles/knc: no cpuid file"},
    {"KNCSTREAM", "n/a", "datafiles/knc: no cpuid file"},
    {"KNCV", "n/a", "datafiles/knc: no cpuid file"},
    {"KNC_MISC", "n/a", "datafiles/knc: no cpuid file"},
    {"KNC_PF_HINT", "n/a", "datafiles/knc: no cpuid file"},
    {"LAHF", "lahf.80000001.0.ecx.0", kBase},
    {"LONGMODE", "intel64.80000001.0.edx.29", kBase},
    {"LWP", "lwp.80000001.0.ecx.15", kAmdApm},
    {"LZCNT", "lzcnt.80000001.0.ecx.5", kHsw},
    {"MCOMMIT", "mcommit.80000008.0.ebx.8", kAmd},
    {"MONITOR", "monitor.1.0.ecx.3", kBase},
    {"MONITORX", "monitorx.80000001.0.ecx.29", kAmd},
    {"MOVBE", "movebe.1.0.ecx.22", kBase},
    // XED's MOVDIRI and MOVDIR64B, one set to the decoder.
    {"MOVDIR", "movdiri.7.0.ecx.27 movdir64b.7.0.ecx.28", "datafiles/movdir/cpuid.xed.txt"},
    {"MPX", "mpx.7.0.ebx.14", "datafiles/mpx/cpuid.xed.txt"},
    {"PADLOCK_ACE", "via_padlock_aes.c0000001.0.edx.6 via_padlock_aes_en.c0000001.0.edx.7", kVia},
    {"PADLOCK_PHE", "via_padlock_sha.c0000001.0.edx.10 via_padlock_sha_en.c0000001.0.edx.11", kVia},
    {"PADLOCK_PMM", "via_padlock_pmm.c0000001.0.edx.12 via_padlock_pmm_en.c0000001.0.edx.13", kVia},
    {"PADLOCK_RNG", "via_padlock_rng.c0000001.0.edx.2 via_padlock_rng_en.c0000001.0.edx.3", kVia},
    {"PAUSE", "n/a", kBase},
    {"PCLMULQDQ", "pclmulqdq.1.0.ecx.1", kBase},
    {"PCONFIG", "pconfig.7.0.edx.18", "datafiles/pconfig/cpuid.xed.txt"},
    {"PENTIUMMMX", "n/a", kBase},
    {"PENTIUMREAL", "n/a", kBase},
    {"PKU", "pku.7.0.ecx.3 ospku.7.0.ecx.4", "datafiles/pku/cpuid.xed.txt"},
    {"POPCNT", "popcnt.1.0.ecx.23", kBase},
    {"PPRO", "n/a", kBase},
    {"PREFETCHWT1", "prefetchwt1.7.0.ecx.0", kKnl},
    {"PREFETCH_NOP", "n/a", kBase},
    {"PT", "intelpt.7.0.ebx.25 ptwrite.14.0.ebx.4", "datafiles/pt/cpuid.xed.txt"},
    {"RDPID", "rdp.7.0.ecx.22", "datafiles/rdpid/cpuid.xed.txt"},
    {"RDPMC", "n/a", kBase},
    {"RDPRU", "rdpru.80000008.0.ebx.4", kAmd},
    {"RDRAND", "rdrand.1.0.ecx.30", "datafiles/rdrand/cpuid.xed.txt"},
    {"RDSEED", "rdseed.7.0.ebx.18", kBdw},
    {"RDTSCP", "rdtscp.80000001.0.edx.27", kBase},
    {"RDWRFSGS", "rdwrfsgs.7.0.ebx.0", "datafiles/fsgsbase/cpuid.xed.txt"},
    {"RTM", "rtm.7.0.ebx.11", kHsw},
    {"SERIALIZE", "serialize.7.0.edx.14", "datafiles/serialize/cpuid.xed.txt"},
    {"SGX", "sgx.7.0.ebx.2", "datafiles/sgx/cpuid.xed.txt"},
    // ENCLV's leaves: CPUID.(EAX=12H,ECX=0):EAX[5], on top of SGX itself.
    {"SGX_ENCLV", "sgx.7.0.ebx.2 sgx_enclv.12.0.eax.5", kSdm},
    {"SHA", "sha.7.0.ebx.29", "datafiles/sha/cpuid.xed.txt"},
    {"SMAP", "smap.7.0.ebx.20", kBdw},
    {"SMX", "smx.1.0.ecx.6", kBase},
    {"SNP", "snp.8000001f.0.eax.4", kAmd},
    {"SSE", "sse.1.0.edx.25", kBase},
    {"SSE2", "sse2.1.0.edx.26", kBase},
    {"SSE2MMX", "sse2.1.0.edx.26", kBase},
    {"SSE3", "sse3.1.0.ecx.0", kBase},
    {"SSE3X87", "sse3.1.0.ecx.0", kBase},
    {"SSE4", "sse4.1.0.ecx.19", kBase},
    {"SSE42", "sse42.1.0.ecx.20", kBase},
    {"SSE4A", "sse4a.80000001.0.ecx.6", kAmd},
    {"SSEMXCSR", "sse.1.0.edx.25", kBase},
    {"SSE_PREFETCH", "sse.1.0.edx.25", kSdm},  // PREFETCHh came with SSE
    {"SSSE3", "ssse3.1.0.ecx.9", kBase},
    {"SSSE3MMX", "ssse3.1.0.ecx.9", kBase},
    {"SVM", "svm.80000001.0.ecx.2", kAmdApm},
    {"TBM", "tbm.80000001.0.ecx.21", kAmdApm},
    {"TDX", "n/a", "datafiles/tdx/cpuid.xed.txt"},
    {"TSX_LDTRK", "tsx_ldtrk.7.0.edx.16", "datafiles/tsx-ldtrk/cpuid.xed.txt"},
    {"UINTR", "uintr.7.0.edx.5", "datafiles/uintr/cpuid.xed.txt"},
    {"VAES", "vaes.7.0.ecx.9", kGfniSse},
    {"VMFUNC", "n/a", kHsw},
    {"VPCLMULQDQ", "vpclmulqdq.7.0.ecx.10", kGfniSse},
    {"VTX", "vmx.1.0.ecx.5", kBase},
    {"WAITPKG", "waitpkg.7.0.ecx.5", "datafiles/waitpkg/cpuid.xed.txt"},
    {"X87", "n/a", kBase},
    {"XOP", "xop.80000001.0.ecx.11", kAmdApm},  // datafiles/amd/amdxop: n/a
    {"XSAVE", "xsave.1.0.ecx.26 osxsave.1.0.ecx.27", kBase},
    {"XSAVEC", "xsavec.d.1.eax.1", "datafiles/xsavec/cpuid.xed.txt"},
    {"XSAVEOPT", "xsaveopt.d.1.eax.0", "datafiles/xsaveopt/cpuid.xed.txt"},
    {"XSAVES", "xsaves.d.1.eax.3", "datafiles/xsaves/cpuid.xed.txt"},
};
// clang-format on

// What x86-64 itself guarantees: the psABI's baseline level (CMOV, CX8, FPU, FXSR, MMX, SCE,
// SSE, SSE2) and long mode.
const std::set<CpuidBit> kX86_64 = parse_bits(
    "fpu.1.0.edx.0 cx8.1.0.edx.8 cmov.1.0.edx.15 mmx.1.0.edx.23 fxsr.1.0.edx.24 sse.1.0.edx.25 "
    "sse2.1.0.edx.26 syscall.80000001.0.edx.11 lm.80000001.0.edx.29");

// Where the map means to differ from the bits above, and why. `drop` must be among the set's
// bits, so that an entry goes stale loudly when the data changes.
struct Difference {
    // Names spelled as in the data above. A set may stand in more than one entry, and then all of
    // them apply: KEYLOCKER_WIDE loses klenabled through one and klwide through another, which
    // leaves only klsupported.
    std::vector<std::string_view> sets;
    // Bits to take out, in the same notation as the data. Empty means none.
    std::string_view drop;
    // Bits to put in, likewise. Within one entry these are inserted after the drops are erased.
    std::string_view add;
    bool outside;  // no bit to ask, yet not part of x86-64
    // For the reader only; no test reads or prints it.
    std::string_view why;
};

// For PKU, for example, the data gives bits 3 and 4 of leaf 7's ECX; the entry drops bit 4, so the
// map has to ask for bit 3 alone. Entries with neither drop nor add only set the outside flag:
// VMFUNC has no bits in the data and would otherwise be taken for part of the x86-64 baseline.
const std::vector<Difference> kDifferences{
    {{"XSAVE"},
     "osxsave.1.0.ecx.27",
     "",
     false,
     "the system sets OSXSAVE when it enables XSAVE; the processor offers the other bit"},
    {{"PKU"},
     "ospku.7.0.ecx.4",
     "",
     false,
     "likewise OSPKE; RDPKRU and WRPKRU count as granted by the kernel in any case"},
    {{"KEYLOCKER", "KEYLOCKER_WIDE"},
     "klenabled.19.0.ebx.0",
     "",
     false,
     "likewise AESKLE, which the system sets once it has loaded a wrapping key"},
    {{"FMA"},
     "avx.1.0.ecx.28",
     "",
     false,
     "a bit the set's own bit implies: no processor reports FMA without AVX"},
    {{"AMX_INT8", "AMX_BF16"},
     "amx_tiles.7.0.edx.24",
     "",
     false,
     "likewise AMX-TILE, without which no processor has AMX-INT8 or AMX-BF16"},
    {{"AVX512_VAES_128", "AVX512_VAES_256", "AVX512_VAES_512"},
     "aes.1.0.ecx.25",
     "",
     false,
     "likewise AES under VAES; Intel's pages name VAES and AVX512F/VL only"},
    {{"AVX512_VPCLMULQDQ_128", "AVX512_VPCLMULQDQ_256", "AVX512_VPCLMULQDQ_512"},
     "pclmulqdq.1.0.ecx.1",
     "",
     false,
     "likewise PCLMULQDQ under VPCLMULQDQ"},
    {{"PT"},
     "ptwrite.14.0.ebx.4",
     "",
     false,
     "PTWRITE's own bit is in leaf 0x14, outside the table; Intel PT, which it needs as well, "
     "is asked rather than nothing"},
    {{"KEYLOCKER_WIDE"},
     "klwide.19.0.ebx.2",
     "",
     false,
     "likewise the wide forms' bit in leaf 0x19; Key Locker itself is asked"},
    {{"SGX_ENCLV"},
     "sgx_enclv.12.0.eax.5",
     "",
     false,
     "likewise ENCLV's bit in leaf 0x12; SGX itself is asked"},
    {{"AVX512_BF16_128", "AVX512_BF16_256"},
     "",
     "avx512vl.7.0.ebx.31",
     false,
     "XED leaves AVX512VL out of these alone of all 128- and 256-bit EVEX sets; Intel's pages "
     "list AVX512VL for them"},
    {{"KNCE", "KNCJKBR", "KNCSTREAM", "KNCV", "KNC_MISC", "KNC_PF_HINT"},
     "",
     "",
     true,
     "Knights Corner's coprocessor instructions: no other processor runs them"},
    {{"VMFUNC"}, "", "", true, "a control of the hypervisor's VMCS says whether it works"},
    {{"TDX"}, "", "", true, "works only inside a TDX guest, which no CPUID bit of the table says"},
};

// Returns the first row of that name, or null if there is none. The pointer leads into the
// constant vector and stays valid while the tests run. A second row of the same name would never
// be found, which is why the test below insists on unique names.
const SetBits* xed_row(std::string_view set) {
    const auto found = std::find_if(kXedSets.begin(), kXedSets.end(),
                                    [&](const SetBits& row) { return row.set == set; });
    return found == kXedSets.end() ? nullptr : &*found;
}

// Spells the kind out so that a failed comparison prints words rather than the raw value of the
// enum.
std::string kind_name(IsaSetNeed need) {
    // Without a default case, compilers that warn about unhandled enumerators can point here when
    // a kind is added. The "?" after the switch is for a value that matches no case.
    switch (need) {
        case IsaSetNeed::Features:
            return "Features";
        case IsaSetNeed::Baseline:
            return "Baseline";
        case IsaSetNeed::OutsideTable:
            return "OutsideTable";
    }
    return "?";
}

// Looks for the same leaf, subleaf, register and bit in the map's own feature table. Names differ
// between the two, as with XED's "lzcnt" and the table's "abm", so they can't be used for the
// match.
bool in_feature_table(const CpuidBit& bit) {
    return std::any_of(FEATURE_TABLE.begin(), FEATURE_TABLE.end(), [&](const IsaFeature& f) {
        return CpuidBit{f.leaf, f.subleaf, f.reg, f.bit} == bit;
    });
}

// Checks the data itself, so that the comparison in the next test rests on sound rows. It runs
// from the data to the decoder; the opposite direction, that each decoder set has a row, is
// asserted in the next test.
TEST(IsaSetMapXed, EveryNameOfTheDataIsADecoderSetOnce) {
    std::set<std::string> decoder;
    for (int set = ZYDIS_ISA_SET_INVALID + 1; set <= ZYDIS_ISA_SET_MAX_VALUE; ++set) {
        decoder.insert(ZydisISASetGetString(static_cast<ZydisISASet>(set)));
    }
    std::set<std::string_view> seen;
    for (const SetBits& row : kXedSets) {
        // Catches a misspelt name, which xed_row would otherwise simply never match.
        EXPECT_EQ(decoder.count(std::string(row.set)), 1U) << row.set;
        // insert reports false in second when the name was there already.
        EXPECT_TRUE(seen.insert(row.set).second) << "twice: " << row.set;
    }
    for (const Difference& d : kDifferences) {
        for (std::string_view set : d.sets) {
            const SetBits* row = xed_row(set);
            // A misspelt name in a difference would otherwise have no effect at all. The assertion
            // also guards the reading of row->bits below.
            ASSERT_NE(row, nullptr) << set;
            for (const CpuidBit& bit : parse_bits(d.drop)) {
                // Erasing a bit that isn't there does nothing and reports nothing, so a drop that
                // no longer applies has to be caught here. It is checked against the bits as
                // listed, before any other entry has changed them.
                EXPECT_EQ(parse_bits(row->bits).count(bit), 1U) << set << " lacks " << d.drop;
            }
        }
    }
}

// For each decoder set, works out the wanted bits from the data, derives the kind of need from
// them, and compares both with the map. AVX512BW_128 is listed with EBX bits 30 and 31 of leaf 7;
// bit 16 for AVX512F is added, and the row must hold exactly those three.
TEST(IsaSetMapXed, EveryRowAsksWhatXedGivesItsSet) {
    // The text names a single bit, so the first element of the set is that bit.
    const CpuidBit avx512f = *parse_bits("avx512f.7.0.ebx.16").begin();
    for (int value = ZYDIS_ISA_SET_INVALID + 1; value <= ZYDIS_ISA_SET_MAX_VALUE; ++value) {
        const std::string name = ZydisISASetGetString(static_cast<ZydisISASet>(value));
        // Adds the set's name to each failure in this round of the loop, including one raised
        // inside parse_bits.
        SCOPED_TRACE(name);
        const SetBits* xed = xed_row(name);
        const IsaSetRow* row = isa_set_row(value);
        // Both assertions protect the reads below, and a failure ends the whole test, so the sets
        // after this one go unchecked until it is mended.
        ASSERT_NE(xed, nullptr) << "no data for the decoder's set";
        ASSERT_NE(row, nullptr);

        // Starts from the bits as listed; the later steps change this copy only. Where AVX512F is
        // listed already, as for the GFNI sets, inserting it again changes nothing.
        std::set<CpuidBit> want = parse_bits(xed->bits);
        // XED names the extension's own bit for most EVEX sets; the map asks AVX512F of them
        // all, as every EVEX instruction needs the foundation's state and encoding.
        if (name.rfind("AVX512", 0) == 0) want.insert(avx512f);
        bool outside = false;
        // Runs after AVX512F has been added, so that a difference has the last word. The search
        // doesn't stop at a match, because several entries can name the same set.
        for (const Difference& d : kDifferences) {
            for (std::string_view set : d.sets) {
                if (set != name) continue;
                for (const CpuidBit& bit : parse_bits(d.drop)) want.erase(bit);
                for (const CpuidBit& bit : parse_bits(d.add)) want.insert(bit);
                // Once one entry puts the set outside, a later entry can't take that back.
                outside = outside || d.outside;
            }
        }

        bool beyond_table = false;
        bool beyond_x86_64 = false;
        // One bit is enough to raise either flag. With no bits at all both stay false, and the set
        // counts as baseline unless an entry above put it outside.
        for (const CpuidBit& bit : want) {
            beyond_table = beyond_table || !in_feature_table(bit);
            beyond_x86_64 = beyond_x86_64 || kX86_64.count(bit) == 0;
        }
        // The order of the choices matters. A single bit that the table lacks makes the whole set
        // OutsideTable, even if its other bits are there, and this holds for x86-64's own bits
        // too: one removed from FEATURE_TABLE would move its sets out of Baseline. I386 has no
        // bits and gives Baseline; AVX has a bit beyond x86-64 and gives Features if the table
        // holds it.
        const IsaSetNeed need = outside || beyond_table ? IsaSetNeed::OutsideTable
                                : beyond_x86_64         ? IsaSetNeed::Features
                                                        : IsaSetNeed::Baseline;
        EXPECT_EQ(kind_name(row->need), kind_name(need))
            << "source: " << xed->source << ": " << xed->bits;
        // For the other two kinds the row has no features to compare, while the wanted set may
        // still hold bits, such as SSE2's own bit for a baseline set. Comparing them would fail.
        if (need != IsaSetNeed::Features) continue;

        // Built from the row's features by position, so neither their order nor their names affect
        // the result. Null slots are skipped.
        std::set<CpuidBit> has;
        for (const IsaFeature* f : row->features) {
            if (f != nullptr) has.insert({f->leaf, f->subleaf, f->reg, f->bit});
        }
        // Compared as text so that a failure shows both lists of bits in the notation of the data.
        // For AVX512_VAES_128 both sides must read "7.0.ebx.16 7.0.ebx.31 7.0.ecx.9 ", as the AES
        // bit was dropped by a difference.
        EXPECT_EQ(text_of(has), text_of(want)) << "source: " << xed->source << ": " << xed->bits;
    }
}

}  // namespace
}  // namespace qvl
