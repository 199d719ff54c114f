// SPDX-License-Identifier: MIT
#include "declared_variants.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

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
constexpr std::array<NameToken, 39> kTokens{{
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
}};

// The vector function ABI's ISA letters, after "_ZGV": b SSE2 (nothing beyond x86-64),
// c AVX, d AVX2, e AVX-512 (Intel's vector function ABI for OpenMP, its x86 ISA table;
// GCC's and Clang's `omp declare simd` mangling).
constexpr std::array<NameToken, 3> kVectorAbi{
    {{"c", {"avx"}}, {"d", {"avx2"}}, {"e", {"avx512f"}}}};

void declare(std::optional<FeatureSet>& declared, const std::array<std::string_view, 5>& features) {
    for (const std::string_view feature : features) {
        const IsaFeature* f = feature.empty() ? nullptr : feature_named(feature);
        if (f == nullptr) continue;
        if (!declared) declared.emplace();
        *declared |= covered_by_check(*f);
    }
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
    // The last part only, after a prefix of the library's: a variant's extension is its
    // suffix, where a part before it may be an operation that shares a name with one (fma).
    std::size_t last = name.rfind('_');
    // SSE4.1 and 4.2 keep their own underscore (svt-av1's _sse4_1).
    if (last != std::string_view::npos && last > 5 && name.substr(last - 5, 5) == "_sse4") {
        last -= 5;
    }
    if (last == std::string_view::npos || last == 0) return declared;
    std::string suffix(name.substr(last + 1));
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (const NameToken* t = token_of(suffix)) declare(declared, t->features);
    return declared;
}

}  // namespace qvl
