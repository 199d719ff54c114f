// SPDX-License-Identifier: MIT
#include "declared_variants.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

namespace qvl {
namespace {

struct NameToken {
    std::string_view token;  // lower case
    // By their names in the feature table: an extension, or a family that one name stands for.
    std::array<std::string_view, 5> features;
};

// Extensions by the names compilers give them: GCC's and Clang's -m options and target
// attributes (gcc.gnu.org/onlinedocs/gcc/x86-Options.html), as libraries spell them in
// suffixes after an underscore. SSE2 and older are every x86-64's, and declare nothing; "sha"
// and "vnni" alone name too much else to be read as extensions.
constexpr std::array<NameToken, 43> kTokens{{
    {"sse3", {"pni"}},
    {"ssse3", {"ssse3"}},
    {"sse41", {"sse4_1"}},
    {"sse42", {"sse4_2"}},
    {"sse4_1", {"sse4_1"}},
    {"sse4_2", {"sse4_2"}},
    {"popcnt", {"popcnt"}},
    {"lzcnt", {"abm"}},
    {"movbe", {"movbe"}},
    {"aesni", {"aes"}},
    {"pclmul", {"pclmulqdq"}},
    {"avx", {"avx"}},
    {"f16c", {"f16c"}},
    {"fma", {"fma"}},
    {"fma3", {"fma"}},
    {"fma4", {"fma4"}},
    {"xop", {"xop"}},
    {"bmi", {"bmi1"}},
    {"bmi1", {"bmi1"}},
    {"bmi2", {"bmi2"}},
    {"avx2", {"avx2"}},
    {"avxvnni", {"avx_vnni"}},
    {"shani", {"sha_ni"}},
    {"gfni", {"gfni"}},
    {"vaes", {"vaes"}},
    {"vpclmulqdq", {"vpclmulqdq"}},
    // Alone, the AVX-512 that x86-64-v4 requires (the psABI's level table), as ISA-L and
    // libraries like it mean it.
    {"avx512", {"avx512f", "avx512cd", "avx512bw", "avx512dq", "avx512vl"}},
    {"avx512f", {"avx512f"}},
    {"avx512cd", {"avx512cd"}},
    {"avx512bw", {"avx512bw"}},
    {"avx512dq", {"avx512dq"}},
    {"avx512vl", {"avx512vl"}},
    {"avx512ifma", {"avx512ifma"}},
    {"avx512vbmi", {"avx512vbmi"}},
    {"avx512vbmi2", {"avx512_vbmi2"}},
    {"avx512vnni", {"avx512_vnni"}},
    {"avx512bitalg", {"avx512_bitalg"}},
    {"avx512bf16", {"avx512_bf16"}},
    {"avx512fp16", {"avx512_fp16"}},
    // GCC's -msse4: both SSE4s.
    {"sse4", {"sse4_1", "sse4_2"}},
    // SLEEF's own spellings of what it builds for (its Configure.cmake's FLAGS_ENABLE_*):
    // AVX2 on 128-bit vectors, AVX-512F without its FMA, and portable C built with
    // -mavx2 -mfma.
    {"avx2128", {"avx2"}},
    {"avx512fnofma", {"avx512f"}},
    {"purecfma", {"fma", "avx2"}},
}};

// Microarchitectures by GCC's -march names
// (gcc.gnu.org/onlinedocs/gcc-12.2.0/gcc/x86-Options.html), as libraries name the code they build
// for each (simdjson's simdjson::haswell, OpenBLAS's dgemm_kernel_HASWELL): each adds its
// extensions to those of the one it follows. Only extensions the feature table names; SSE2 and
// older are every x86-64's. Beside GCC's names, the vendors' own, which OpenBLAS uses: AMD's
// Bobcat, Bulldozer, Piledriver, Steamroller, Excavator and Zen for GCC's btver1, bdver1-4 and
// znver1; Intel's Penryn and Dunnington (Core 2 with SSE4.1, which GCC's core2 leaves out) and
// Skylake-X for skylake-avx512; VIA's Nano (SSE3 and SSSE3, its datasheet). "icelake" alone, as
// simdjson spells it, is icelake-client. Zen has all that Haswell has.
struct Microarchitecture {
    std::string_view name;
    std::string_view follows;  // empty for none
    std::array<std::string_view, 16> adds;
};
constexpr std::array<Microarchitecture, 41> kMicroarchitectures{{
    {"prescott", "", {"pni"}},
    {"nocona", "prescott", {}},
    {"core2", "prescott", {"ssse3", "cx16", "lahf_lm"}},
    {"penryn", "core2", {"sse4_1"}},
    {"dunnington", "penryn", {}},
    {"bonnell", "core2", {"movbe"}},
    {"atom", "bonnell", {}},
    {"nano", "prescott", {"ssse3"}},
    {"nehalem", "core2", {"sse4_1", "sse4_2", "popcnt"}},
    {"westmere", "nehalem", {"aes", "pclmulqdq"}},
    {"sandybridge", "westmere", {"avx", "xsave"}},
    {"ivybridge", "sandybridge", {"fsgsbase", "rdrand", "f16c"}},
    {"haswell", "ivybridge", {"avx2", "bmi1", "bmi2", "abm", "fma", "movbe"}},
    {"broadwell", "haswell", {"rdseed", "adx", "3dnowprefetch"}},
    {"skylake", "broadwell", {"clflushopt", "xsavec", "xsaves"}},
    {"skylake_avx512",
     "skylake",
     {"pku", "avx512f", "clwb", "avx512vl", "avx512bw", "avx512dq", "avx512cd"}},
    {"skylakex", "skylake_avx512", {}},
    {"cascadelake", "skylake_avx512", {"avx512_vnni"}},
    {"cooperlake", "cascadelake", {"avx512_bf16"}},
    {"icelake",
     "skylake_avx512",
     {"avx512vbmi", "avx512ifma", "sha_ni", "rdpid", "gfni", "avx512_vbmi2", "avx512_vpopcntdq",
      "avx512_bitalg", "avx512_vnni", "vpclmulqdq", "vaes"}},
    {"icelake_client", "icelake", {}},
    {"icelake_server", "icelake", {"pconfig", "wbnoinvd"}},
    {"k8", "", {"3dnow", "3dnowext"}},
    {"opteron", "k8", {}},
    {"athlon64", "k8", {}},
    {"k8_sse3", "k8", {"pni"}},
    {"opteron_sse3", "k8_sse3", {}},
    {"amdfam10", "k8_sse3", {"sse4a", "abm", "popcnt", "cx16", "lahf_lm"}},
    {"barcelona", "amdfam10", {}},
    {"btver1", "", {"pni", "ssse3", "sse4a", "cx16", "abm", "popcnt", "lahf_lm"}},
    {"bobcat", "btver1", {}},
    {"bdver1",
     "",
     {"fma4", "avx", "xop", "lwp", "aes", "pclmulqdq", "cx16", "pni", "ssse3", "sse4_1", "sse4_2",
      "sse4a", "abm", "popcnt", "lahf_lm", "xsave"}},
    {"bulldozer", "bdver1", {}},
    {"bdver2", "bdver1", {"bmi1", "tbm", "f16c", "fma"}},
    {"piledriver", "bdver2", {}},
    {"bdver3", "bdver2", {"fsgsbase", "xsaveopt"}},
    {"steamroller", "bdver3", {}},
    {"bdver4", "bdver3", {"bmi2", "avx2", "movbe"}},
    {"excavator", "bdver4", {}},
    {"znver1",
     "haswell",
     {"sse4a", "adx", "rdseed", "sha_ni", "clflushopt", "xsavec", "xsaves", "xsaveopt", "clzero",
      "mwaitx"}},
    {"zen", "znver1", {}},
}};

// The vector function ABI's ISA letters, after "_ZGV": b SSE2 (nothing beyond x86-64),
// c AVX, d AVX2, e AVX-512 (Intel's vector function ABI for OpenMP, its x86 ISA table;
// GCC's and Clang's `omp declare simd` mangling).
constexpr std::array<NameToken, 3> kVectorAbi{
    {{"c", {"avx"}}, {"d", {"avx2"}}, {"e", {"avx512f"}}}};

template <std::size_t N>
void declare(std::optional<FeatureSet>& declared, const std::array<std::string_view, N>& features) {
    for (const std::string_view feature : features) {
        const IsaFeature* f = feature.empty() ? nullptr : feature_named(feature);
        if (f == nullptr) continue;
        if (!declared) declared.emplace();
        *declared |= covered_by_check(*f);
    }
}

const Microarchitecture* microarchitecture_named(std::string_view name) {
    const auto* const found =
        std::find_if(kMicroarchitectures.begin(), kMicroarchitectures.end(),
                     [name](const Microarchitecture& m) { return m.name == name; });
    return found == kMicroarchitectures.end() ? nullptr : found;
}

// Names are matched in lower case: OpenBLAS spells its cores in capitals.
std::string lowered(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return lower;
}

// What a microarchitecture's name declares, its predecessors' extensions included.
bool declare_microarchitecture(std::optional<FeatureSet>& declared, std::string_view name) {
    const Microarchitecture* m = microarchitecture_named(name);
    if (m == nullptr) return false;
    for (; m != nullptr; m = microarchitecture_named(m->follows)) declare(declared, m->adds);
    return true;
}

// A suffix that is a token, or ends in one right after a digit (SLEEF's "u10avx2": an
// accuracy, then the extension).
const NameToken* token_of(std::string_view part) {
    for (const NameToken& t : kTokens) {
        if (part == t.token) return &t;
        if (part.size() > t.token.size() && part.substr(part.size() - t.token.size()) == t.token &&
            std::isdigit(static_cast<unsigned char>(part[part.size() - t.token.size() - 1])) != 0) {
            return &t;
        }
    }
    return nullptr;
}

// What a C++ function's namespaces or classes declare, in the Itanium ABI's mangling of a
// nested name (_ZN, qualifiers, then <length><identifier> parts): simdjson::haswell::..., or
// Highway's hwy::N_AVX2::... The function's own name, the last part, is left to the suffix.
bool declare_by_scope(std::optional<FeatureSet>& declared, std::string_view name) {
    constexpr std::string_view kNested = "_ZN";
    if (name.substr(0, kNested.size()) != kNested) return false;
    std::size_t at = kNested.size();
    while (at < name.size() && (name[at] == 'K' || name[at] == 'V' || name[at] == 'r' ||
                                name[at] == 'R' || name[at] == 'O')) {
        ++at;
    }
    std::vector<std::string_view> parts;
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) != 0) {
        std::size_t length = 0;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) != 0 &&
               length < name.size()) {
            length = length * 10 + static_cast<std::size_t>(name[at++] - '0');
        }
        if (length > name.size() - at) return false;
        parts.push_back(name.substr(at, length));
        at += length;
    }
    if (parts.size() < 2) return false;
    parts.pop_back();
    for (const std::string_view part : parts) {
        const std::string scope = lowered(part);
        const std::size_t underscore = scope.rfind('_');
        const std::string last =
            underscore == std::string::npos ? scope : scope.substr(underscore + 1);
        if (const NameToken* t = token_of(last)) {
            declare(declared, t->features);
            return true;
        }
        if (declare_microarchitecture(declared, scope)) return true;
    }
    return false;
}

}  // namespace

std::optional<FeatureSet> declared_by_name(std::string_view name) {
    std::optional<FeatureSet> declared;
    constexpr std::string_view kVectorPrefix = "_ZGV";
    if (name.substr(0, kVectorPrefix.size()) == kVectorPrefix &&
        name.size() > kVectorPrefix.size()) {
        const std::string_view letter = name.substr(kVectorPrefix.size(), 1);
        for (const NameToken& t : kVectorAbi) {
            if (letter == t.token) declare(declared, t.features);
        }
        return declared;
    }
    if (declare_by_scope(declared, name)) return declared;
    // The last part only, after a prefix of the library's: a variant's extension is its
    // suffix, where a part before it may be an operation that shares a name with one (fma).
    std::size_t last = name.rfind('_');
    // SSE4.1 and 4.2 keep their own underscore (svt-av1's _sse4_1).
    if (last != std::string_view::npos && last > 5 && name.substr(last - 5, 5) == "_sse4") {
        last -= 5;
    }
    if (last == std::string_view::npos || last == 0) return declared;
    // A microarchitecture whose name holds an underscore (OPTERON_SSE3, SKYLAKE_AVX512).
    if (const std::size_t before = name.rfind('_', last - 1);
        before != std::string_view::npos && before > 0) {
        const std::string both = lowered(name.substr(before + 1));
        if (declare_microarchitecture(declared, both)) return declared;
    }
    const std::string suffix = lowered(name.substr(last + 1));
    if (const NameToken* t = token_of(suffix)) {
        declare(declared, t->features);
    } else {
        declare_microarchitecture(declared, suffix);
    }
    return declared;
}

std::optional<FeatureSet> declared_by_arguments(const BinaryImage& image, std::uint64_t start) {
    std::optional<FeatureSet> declared;
    const ImageSection* section = image.code_section(start);
    if (section == nullptr) return declared;
    int jumps = 0;  // jumps and calls followed, which hand the arguments on untouched
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    // Vector registers written so far, by number: what they hold now is the function's own.
    std::array<bool, 32> written{};
    const auto number = [](ZydisRegister reg) -> int {
        const ZydisRegisterClass c = ZydisRegisterGetClass(reg);
        if (c != ZYDIS_REGCLASS_XMM && c != ZYDIS_REGCLASS_YMM && c != ZYDIS_REGCLASS_ZMM) {
            return -1;
        }
        return ZydisRegisterGetId(reg);
    };
    ZydisRegister slot_register = ZYDIS_REGISTER_NONE;  // loaded from a slot, holding:
    std::uint64_t slot_value = 0;
    // Its first block only: past a branch or a call, a register may hold what that left.
    constexpr int kLongestBlock = 64;
    std::uint64_t at = start;
    for (int k = 0; k < kLongestBlock; ++k) {
        const std::size_t offset = at - section->address;
        if (offset >= section->bytes.size()) break;
        ZydisDecodedInstruction insn;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops{};
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, section->bytes.data() + offset,
                                                 section->bytes.size() - offset, &insn,
                                                 ops.data()))) {
            break;
        }
        at += insn.length;
        if (insn.mnemonic == ZYDIS_MNEMONIC_VZEROUPPER ||
            insn.mnemonic == ZYDIS_MNEMONIC_VZEROALL) {
            break;
        }
        // XOR of a register with itself, and the like, reads nothing of it.
        bool same = insn.operand_count_visible >= 2;
        for (std::uint8_t i = 1; i < insn.operand_count_visible && same; ++i) {
            same = ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[0].type == ops[i].type &&
                   ops[i].reg.value == ops[0].reg.value;
        }
        for (std::uint8_t i = 0; i < insn.operand_count_visible && !same; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            if (op.type != ZYDIS_OPERAND_TYPE_REGISTER ||
                (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ) == 0) {
                continue;
            }
            const int n = number(op.reg.value);
            if (n < 0 || written[static_cast<std::size_t>(n)]) continue;
            const ZydisRegisterClass c = ZydisRegisterGetClass(op.reg.value);
            if (c == ZYDIS_REGCLASS_YMM) {
                declare(declared, std::array<std::string_view, 1>{"avx"});
            } else if (c == ZYDIS_REGCLASS_ZMM) {
                declare(declared, std::array<std::string_view, 1>{"avx512f"});
            }
        }
        for (std::uint8_t i = 0; i < insn.operand_count_visible; ++i) {
            const int n =
                ops[i].type == ZYDIS_OPERAND_TYPE_REGISTER ? number(ops[i].reg.value) : -1;
            if (n >= 0 && (ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0) {
                written[static_cast<std::size_t>(n)] = true;
            }
        }
        // Or through a register loaded from such a slot just before: `mov slot(%rip), %rax;
        // jmp *%rax`, as GCC builds SLEEF's 256-bit exports.
        if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
            ops[0].size == 64 && ops[1].type == ZYDIS_OPERAND_TYPE_MEMORY &&
            ops[1].mem.base == ZYDIS_REGISTER_RIP && ops[1].mem.index == ZYDIS_REGISTER_NONE) {
            slot_register = ops[0].reg.value;
            slot_value = image.relocated(at + static_cast<std::uint64_t>(ops[1].mem.disp.value));
        } else if (ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                   ops[0].reg.value == slot_register &&
                   (ops[0].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0) {
            slot_register = ZYDIS_REGISTER_NONE;
        }
        // A jump or call to a function, or through a slot that data starts at one (SLEEF's
        // exports go through the pointer their dispatcher will overwrite): on into it, with
        // the registers as they are.
        if ((insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
             insn.meta.category == ZYDIS_CATEGORY_CALL) &&
            jumps < 2) {
            std::uint64_t to = 0;
            if (ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && ops[0].imm.is_relative) {
                to = at + static_cast<std::uint64_t>(insn.raw.imm[0].value.s);
            } else if (ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                       ops[0].mem.base == ZYDIS_REGISTER_RIP &&
                       ops[0].mem.index == ZYDIS_REGISTER_NONE) {
                to = image.relocated(at + static_cast<std::uint64_t>(ops[0].mem.disp.value));
            } else if (ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                       ops[0].reg.value == slot_register) {
                to = slot_value;
            }
            const ImageSection* next = to == 0 ? nullptr : image.code_section(to);
            if (next == nullptr) break;
            ++jumps;
            section = next;
            at = to;
            continue;
        }
        if (insn.meta.category != ZYDIS_CATEGORY_NOP && insn.meta.category != ZYDIS_CATEGORY_PUSH &&
            (insn.meta.branch_type != ZYDIS_BRANCH_TYPE_NONE ||
             insn.meta.category == ZYDIS_CATEGORY_RET ||
             insn.meta.category == ZYDIS_CATEGORY_CALL)) {
            break;
        }
    }
    return declared;
}

}  // namespace qvl
