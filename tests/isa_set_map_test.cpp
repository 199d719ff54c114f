// SPDX-License-Identifier: MIT
// The decoder's instruction sets against what they need, as Intel's XED datafiles give the
// CPUID bits of each (datafiles/*/cpuid*.xed.txt), written out here on their own.
#include "isa_set_map.h"

#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qvl {
namespace {

std::set<std::string> needs_of(ZydisISASet set) {
    const IsaSetRow* row = isa_set_row(set);
    std::set<std::string> names;
    if (row == nullptr) return {"(no row)"};
    for (const IsaFeature* f : row->features) {
        if (f != nullptr) names.insert(std::string(f->name));
    }
    return names;
}

// Every set the decoder defines has its row, in the decoder's order.
TEST(IsaSetMap, HasARowForEverySetTheDecoderDefines) {
    EXPECT_EQ(kIsaSetCount, static_cast<std::size_t>(ZYDIS_ISA_SET_MAX_VALUE));
    for (int set = ZYDIS_ISA_SET_INVALID + 1; set <= ZYDIS_ISA_SET_MAX_VALUE; ++set) {
        const IsaSetRow* row = isa_set_row(set);
        ASSERT_NE(row, nullptr) << ZydisISASetGetString(static_cast<ZydisISASet>(set));
        EXPECT_EQ(row->features[0] != nullptr, row->need == IsaSetNeed::Features)
            << ZydisISASetGetString(static_cast<ZydisISASet>(set));
        EXPECT_EQ(!row->note.empty(), row->need == IsaSetNeed::OutsideTable)
            << ZydisISASetGetString(static_cast<ZydisISASet>(set));
    }
    EXPECT_EQ(isa_set_row(ZYDIS_ISA_SET_INVALID), nullptr);
}

TEST(IsaSetMap, NeedsWhatXedGivesEachSet) {
    struct Case {
        ZydisISASet set;
        std::set<std::string> needs;
    };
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
        EXPECT_EQ(needs_of(c.set), c.needs) << ZydisISASetGetString(c.set);
    }
    EXPECT_EQ(isa_set_row(ZYDIS_ISA_SET_PADLOCK_ACE)->need, IsaSetNeed::OutsideTable);
    EXPECT_EQ(isa_set_row(ZYDIS_ISA_SET_FAT_NOP)->need, IsaSetNeed::Baseline);
}

}  // namespace
}  // namespace qvl
