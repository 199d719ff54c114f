// SPDX-License-Identifier: MIT
// Declarations held against code. The verdicts follow from what processors have: every
// processor with SSE4.2 has the rest of x86-64-v2 and every one with AVX2 the rest of v3 (the
// psABI's levels were drawn along the processors that shipped), and CLFLUSH belongs to no
// level. Debian's control files are written as Debian Policy 7.2 writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "declarations.h"
#include "feature_table.h"

namespace qvl {
namespace {

// Turns feature names into sorted indexes into FEATURE_TABLE, the form in which judge_claim takes
// what code needs. Every name must be one that feature_named finds, since its result goes straight
// into the pointer subtraction.
std::vector<std::uint16_t> features(std::initializer_list<const char*> names) {
    std::vector<std::uint16_t> out(names.size());
    std::transform(names.begin(), names.end(), out.begin(), [](const char* n) {
        return static_cast<std::uint16_t>(feature_named(n) - FEATURE_TABLE.data());
    });
    // Index order makes the result independent of the order in which a case lists its names.
    std::sort(out.begin(), out.end());
    return out;
}

// An artefact that holds one object, at `path`, which needs nothing.
ArtefactFacts holding(const std::string& artefact, const std::string& path) {
    ArtefactFacts facts;
    ObjectFacts object;
    // For "p.deb" and "usr/bin/p" the name is "p.deb:usr/bin/p". The control and variant texts
    // stay unset here; the tests fill in the one they need.
    object.name = artefact + ":" + path;
    object.path = path;
    facts.objects.push_back(object);
    return facts;
}

// A claim is over-claimed when it turns away machines that could run the code, and under-claimed
// when it admits machines that lack something the code needs. For example, SSE4.2 and POPCNT under
// x86-64-v3 shut out v2 machines for nothing, while AVX2 under x86-64-v2 lets in machines without
// AVX2.
TEST(Declarations, AClaimIsJudgedByTheMachinesItAdmitsAndTurnsAway) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> needed;
        // A requirement separate from the feature list: with no features needed, V3 here is enough
        // to make a v2 claim under-claimed.
        IsaLevel level;
        // Either a feature's name, such as "pni" for SSE3, or a psABI level.
        const char* claim;
        ClaimVerdict verdict;
    };
    const Case cases[] = {
        {"baseline code behind sse4.2-support",
         {},
         IsaLevel::None,
         "sse4_2",
         ClaimVerdict::OverClaimed},
        {"SSE3, SSE4.1 and SSE4.2 behind sse4.2-support", features({"pni", "sse4_1", "sse4_2"}),
         IsaLevel::None, "sse4_2", ClaimVerdict::Consistent},
        {"SSE4.2 behind sse3-support", features({"sse4_2"}), IsaLevel::None, "pni",
         ClaimVerdict::UnderClaimed},
        {"AVX2 in a v2 directory", features({"avx", "avx2"}), IsaLevel::None, "x86-64-v2",
         ClaimVerdict::UnderClaimed},
        {"AVX2 in a v3 directory", features({"avx", "avx2", "fma"}), IsaLevel::None, "x86-64-v3",
         ClaimVerdict::Consistent},
        {"a v3 marker for v2 code", features({"sse4_2", "popcnt"}), IsaLevel::None, "x86-64-v3",
         ClaimVerdict::OverClaimed},
        {"code the loader holds to v3, declared v2",
         {},
         IsaLevel::V3,
         "x86-64-v2",
         ClaimVerdict::UnderClaimed},
        {"CLFLUSH under a baseline marker", features({"clflush"}), IsaLevel::None, "x86-64",
         ClaimVerdict::UnderClaimed},
        {"baseline code, baseline claim", {}, IsaLevel::None, "x86-64", ClaimVerdict::Consistent},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judge_claim(c.needed, c.level, c.claim), c.verdict) << c.what;
    }
}

TEST(Declarations, ADebianPackageDeclaresOnlyWhatItDependsOnWithoutAlternatives) {
    struct Case {
        const char* what;
        const char* control;
        // Field and package name as the declaration reports them, with version and architecture
        // qualifier stripped; empty where nothing is declared.
        std::vector<std::string> sources;
    };
    // The near misses matter as much as the matches: an alternative can be met without the support
    // package, a longer package name is a different package, and Recommends does not force
    // installation.
    const Case cases[] = {
        {"a plain dependency",
         "Package: p\nDepends: libc6 (>= 2.34), sse4.2-support\n",
         {"Debian Depends: sse4.2-support"}},
        {"a pre-dependency, continued on the next line",
         "Package: p\nPre-Depends: dpkg (>= 1.15),\n sse3-support\nDescription: d\n",
         {"Debian Pre-Depends: sse3-support"}},
        {"with an architecture qualifier and a version",
         "Depends: x86-64-v3-support:amd64 (>= 1)\n",
         {"Debian Depends: x86-64-v3-support"}},
        {"an alternative declares nothing", "Depends: sse4.2-support | libfoo\n", {}},
        {"a package whose name only starts alike", "Depends: sse4.2-support-extra\n", {}},
        {"another field", "Recommends: sse4.2-support\n", {}},
    };
    for (const Case& c : cases) {
        ArtefactFacts facts = holding("p.deb", "usr/bin/p");
        facts.control = c.control;
        const std::vector<Declaration> found = read_declarations(facts);
        std::vector<std::string> sources(found.size());
        std::transform(found.begin(), found.end(), sources.begin(),
                       [](const Declaration& d) { return d.source; });
        // Comparing whole lists makes an extra declaration fail as well as a missing one, so the
        // object's path must not yield one either.
        EXPECT_EQ(sources, c.sources) << c.what;
    }
}

// PEP 825's variant.json: "variants" maps the wheel's label to namespaces, features and the
// values it is built for. What the x86_64 namespace names is the claim.
TEST(Declarations, AWheelClaimsWhatItsVariantMetadataNames) {
    struct Case {
        const char* what;
        std::string json;
        std::string claim;  // "" where there is no declaration
    };
    // Ends in a comma, so each case has to open the object before it and put another member after
    // it.
    const std::string schema =
        R"("$schema":"https://variants-schema.wheelnext.dev/peps/825/v0.1.1.json",)";
    // Values listed under one feature are alternatives, so v4, v2 and v3 together admit a v2
    // machine; v2 stands in the middle so that taking the first or the last would fail. Different
    // features must all hold, hence the joined "x86-64-v2,avx2".
    const Case cases[] = {
        {"a level", "{" + schema + R"("variants":{"x86_64_v3":{"x86_64":{"level":["v3"]}}}})",
         "x86-64-v3"},
        {"a level and an extension",
         "{" + schema + R"("variants":{"v2avx2":{"x86_64":{"level":["v2"],"avx2":["on"]}}}})",
         "x86-64-v2,avx2"},
        {"several levels admit the lowest",
         "{" + schema + R"("variants":{"any":{"x86_64":{"level":["v4","v2","v3"]}}}})",
         "x86-64-v2"},
        {"another namespace only",
         "{" + schema + R"("variants":{"cu12":{"nvidia":{"cuda_version_lower_bound":["12"]}}}})",
         ""},
        {"an extension nobody knows",
         "{" + schema + R"("variants":{"x":{"x86_64":{"warp9":["on"]}}}})", ""},
        {"properties written out", R"({"properties":["x86_64 :: level :: v3"]})", "x86-64-v3"},
        {"not JSON", "x86_64 :: level :: v3", ""},
    };
    for (const Case& c : cases) {
        ArtefactFacts facts = holding("w.whl", "w/_w.so");
        facts.variant = c.json;
        const std::vector<Declaration> found = read_declarations(facts);
        // Picked out by source, so declarations drawn from anything else in the facts do not
        // affect the result.
        const auto wheel = std::find_if(found.begin(), found.end(), [](const Declaration& d) {
            return d.source == "wheel variant.json";
        });
        // A missing declaration is compared as the empty string, matching the cases that expect
        // none.
        EXPECT_EQ(wheel == found.end() ? "" : wheel->claim, c.claim) << c.what;
    }
}

}  // namespace
}  // namespace qvl
