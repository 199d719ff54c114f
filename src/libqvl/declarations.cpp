// SPDX-License-Identifier: MIT
#include "declarations.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "capability_sources.h"
#include "dispatch_analysis.h"
#include "feature_table.h"
#include "machine_features.h"
#include "requirement.h"
#include "variant_metadata.h"

namespace qvl {
namespace {

std::size_t index_of(const IsaFeature* f) {
    return static_cast<std::size_t>(f - FEATURE_TABLE.data());
}

// The features of `level` and of every level below it.
void add_level(FeatureSet& set, IsaLevel level) {
    for (const LevelRequirement& row : LEVEL_TABLE) {
        if (row.feature != nullptr && row.level <= level) set.set(index_of(row.feature));
    }
}

// What every machine that has `set` has: each feature's implications, as a check of it
// proves them.
FeatureSet closure(const FeatureSet& set) {
    FeatureSet all = set;
    for (std::size_t i = 0; i < kIsaFeatureCount; ++i) {
        if (set[i]) all |= covered_by_check(FEATURE_TABLE[i]);
    }
    return all;
}

bool within(const FeatureSet& part, const FeatureSet& whole) {
    return (part & ~whole).none();
}

// Debian's isa-support packages for amd64, each by what it refuses to install without:
// isa-support's isa-list makes NAME-support of each "Name:" entry (SSE3, SSE4.1, SSE4.2, and
// the psABI's levels x86-64-v2 to v4), whose test is __builtin_cpu_supports of that name.
struct IsaSupport {
    std::string_view package;
    std::string_view claim;
};
constexpr std::array<IsaSupport, 6> kIsaSupport{{
    {"sse3-support", "pni"},
    {"sse4.1-support", "sse4_1"},
    {"sse4.2-support", "sse4_2"},
    {"x86-64-v2-support", "x86-64-v2"},
    {"x86-64-v3-support", "x86-64-v3"},
    {"x86-64-v4-support", "x86-64-v4"},
}};

std::string_view trimmed(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return {};
    const std::size_t last = s.find_last_not_of(" \t\n");
    return s.substr(first, last - first + 1);
}

// A field of a deb822 paragraph (Debian Policy 5.1: continuation lines begin with a space or
// a tab), or "".
std::string control_field(std::string_view control, std::string_view name) {
    std::string value;
    bool in = false;
    while (!control.empty()) {
        const std::size_t end = control.find('\n');
        const std::string_view line = control.substr(0, end);
        control = end == std::string_view::npos ? std::string_view() : control.substr(end + 1);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (in) value.append(" ").append(trimmed(line));
            continue;
        }
        const std::size_t colon = line.find(':');
        in = colon != std::string_view::npos && line.substr(0, colon) == name;
        if (in) value = std::string(trimmed(line.substr(colon + 1)));
    }
    return value;
}

// The objects' needs joined: every feature of each, and the highest marker.
struct Needs {
    std::vector<std::uint16_t> always;
    IsaLevel level = IsaLevel::None;
};

Needs joined(const std::vector<ObjectFacts>& objects) {
    Needs n;
    for (const ObjectFacts& o : objects) {
        std::vector<std::uint16_t> both;
        std::set_union(n.always.begin(), n.always.end(), o.always.begin(), o.always.end(),
                       std::back_inserter(both));
        n.always = std::move(both);
        if (o.marker) n.level = std::max(n.level, *o.marker);
    }
    return n;
}

std::vector<std::string> names_of(const std::vector<ObjectFacts>& objects) {
    std::vector<std::string> names(objects.size());
    std::transform(objects.begin(), objects.end(), names.begin(),
                   [](const ObjectFacts& o) { return o.name; });
    return names;
}

// Debian Policy 7.2: Depends and Pre-Depends, comma-separated relations; one with
// alternatives ("a | b") holds where any of them is installed, so it declares nothing alone.
void debian_isa_support(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    if (facts.control.empty()) return;
    const Needs needs = joined(facts.objects);
    for (const std::string_view field : {"Pre-Depends", "Depends"}) {
        const std::string value = control_field(facts.control, field);
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string_view relation = trimmed(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (relation.find('|') != std::string_view::npos) continue;
            relation = relation.substr(0, relation.find_first_of(" (:[<"));
            for (const IsaSupport& row : kIsaSupport) {
                if (relation != row.package) continue;
                Declaration d;
                d.source = "Debian " + std::string(field) + ": " + std::string(row.package);
                d.claim = std::string(row.claim);
                d.covers = names_of(facts.objects);
                d.verdict = judge_claim(needs.always, needs.level, d.claim);
                out.push_back(std::move(d));
            }
        }
    }
}

// glibc's loader takes a library from glibc-hwcaps/x86-64-vN/ beside the directory it would
// load it from only on a processor of that level (glibc 2.33 NEWS; ld.so(8)).
void glibc_hwcaps(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    constexpr std::string_view kHwcaps = "glibc-hwcaps/";
    for (const ObjectFacts& o : facts.objects) {
        const IsaLevel placed = hwcaps_level(o.path);
        if (placed == IsaLevel::None) continue;
        const std::string level(level_name(placed));
        const std::size_t at = o.path.find(kHwcaps);
        const std::size_t slash = o.path.find('/', at + kHwcaps.size());
        Declaration d;
        d.source = "glibc-hwcaps: " + o.path.substr(0, slash + 1);
        d.claim = level;
        d.covers = {o.name};
        // Needing less than the directory's level costs no machine: the baseline copy serves
        // those below it.
        d.verdict = judge_claim(o.always, o.marker.value_or(IsaLevel::None), level);
        if (d.verdict == ClaimVerdict::OverClaimed) d.verdict = ClaimVerdict::Consistent;
        // The copy the loader takes elsewhere; one that needs as much makes this one moot.
        const std::string baseline = o.path.substr(0, at) + o.path.substr(slash + 1);
        const auto copy = std::find_if(facts.objects.begin(), facts.objects.end(),
                                       [&](const ObjectFacts& b) { return b.path == baseline; });
        if (copy == facts.objects.end()) {
            d.remark = "no baseline copy beside it";
        } else if (judge_claim(o.always, IsaLevel::None,
                               format_requirement(requirement_of(copy->always, IsaLevel::None))) !=
                   ClaimVerdict::UnderClaimed) {
            d.remark = "needs no more than the baseline copy beside it";
        }
        out.push_back(std::move(d));
    }
}

// GNU_PROPERTY_X86_ISA_1_NEEDED (the x86-64 psABI, "Program Property"): the loader refuses
// a machine below the level it names. A marker above the baseline is a claim of its own;
// the baseline's is worth naming only where the code needs more.
void elf_markers(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    for (const ObjectFacts& o : facts.objects) {
        if (!o.marker) continue;
        Declaration d;
        d.source = "ELF ISA marker";
        d.claim = std::string(level_name(*o.marker));
        d.covers = {o.name};
        d.verdict = judge_claim(o.always, IsaLevel::None, d.claim);
        if (*o.marker > IsaLevel::X86_64 || d.verdict != ClaimVerdict::Consistent) {
            out.push_back(std::move(d));
        }
    }
}

// A claim for every object of the artefact, where `claim` is one.
void claim_all(const ArtefactFacts& facts, std::string source, std::string claim,
               std::vector<Declaration>& out) {
    const Needs needs = joined(facts.objects);
    Declaration d;
    d.source = std::move(source);
    d.claim = std::move(claim);
    d.covers = names_of(facts.objects);
    d.verdict = judge_claim(needs.always, needs.level, d.claim);
    out.push_back(std::move(d));
}

// "v2".."v4" as a level's name, or "".
std::string level_of_suffix(std::string_view v) {
    if (v == "v2" || v == "2") return "x86-64-v2";
    if (v == "v3" || v == "3") return "x86-64-v3";
    if (v == "v4" || v == "4") return "x86-64-v4";
    return {};
}

// Ubuntu's architecture variants (Ubuntu 25.10): a package built for one says
// "Architecture-Variant: amd64v3", and installs only where the machine is of that level.
void ubuntu_variant(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    const std::string variant = control_field(facts.control, "Architecture-Variant");
    if (variant.rfind("amd64", 0) != 0) return;
    const std::string level = level_of_suffix(std::string_view(variant).substr(5));
    if (!level.empty()) claim_all(facts, "Ubuntu Architecture-Variant: " + variant, level, out);
}

// RPM's x86_64 sub-architectures (RPM 4.18, rpmrc): x86_64_v2 to x86_64_v4 install only on
// machines of that level.
void rpm_architecture(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    constexpr std::string_view kPrefix = "x86_64_";
    if (facts.rpm_arch.rfind(kPrefix, 0) != 0) return;
    const std::string level = level_of_suffix(std::string_view(facts.rpm_arch).substr(7));
    if (!level.empty()) claim_all(facts, "RPM architecture: " + facts.rpm_arch, level, out);
}

// Wheel variants (PEP 825): variant.json names the properties the wheel is built for,
// "namespace :: feature :: value"; x86_64's are the level ("x86_64 :: level :: v3") and each
// extension ("x86_64 :: avx2 :: on"). A feature with several values admits any of them: the
// lowest level is the claim.
void wheel_variant(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    constexpr std::string_view kNamespace = "x86_64 :: ";
    std::string level;
    std::string claim;
    for (const std::string& property : variant_properties(facts.variant)) {
        if (property.rfind(kNamespace, 0) != 0) continue;
        const std::string_view rest = std::string_view(property).substr(kNamespace.size());
        const std::size_t sep = rest.find(" :: ");
        if (sep == std::string_view::npos) continue;
        const std::string_view key = rest.substr(0, sep);
        const std::string_view value = rest.substr(sep + 4);
        if (key == "level") {
            const std::string named = level_of_suffix(value);
            const std::string lowest = value == "v1" ? "x86-64" : named;
            // The levels' names sort as the levels do.
            if (!lowest.empty() && (level.empty() || lowest < level)) level = lowest;
        } else if (value == "on" && find_feature(key) != nullptr) {
            if (!claim.empty()) claim += ',';
            claim += std::string(key);
        }
    }
    if (!level.empty()) claim = claim.empty() ? level : level + "," + claim;
    if (!claim.empty()) claim_all(facts, "wheel variant.json", claim, out);
}

// conda-forge's microarchitecture packages: a package that depends on
// "_x86_64-microarch-level >=N" installs only on a machine of level N.
void conda_microarch(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    constexpr std::string_view kPackage = "_x86_64-microarch-level";
    const std::size_t at = facts.conda_index.find(kPackage);
    if (at == std::string::npos) return;
    std::size_t digit = facts.conda_index.find_first_of("234\"", at + kPackage.size());
    if (digit == std::string::npos || facts.conda_index[digit] == '"') return;
    const std::string level = level_of_suffix(std::string_view(facts.conda_index).substr(digit, 1));
    claim_all(facts, "conda depends: " + std::string(kPackage), level, out);
}

// OCI's platform variant (image-index.md: "variant", for amd64 "v1" to "v4", which
// runtimes match against the machine's level; config.md holds it too, as docker save keeps
// it): an image for one is pulled only onto a machine of that level.
void oci_platform(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    for (const PlatformVariant& p : facts.platforms) {
        const std::string level = p.variant == "v1" ? "x86-64" : level_of_suffix(p.variant);
        if (level.empty()) continue;
        ArtefactFacts image;
        const std::string prefix = p.image + ":";
        for (const ObjectFacts& o : facts.objects) {
            if (o.name.rfind(prefix, 0) == 0) image.objects.push_back(o);
        }
        claim_all(image, p.source, level, out);
    }
}

// Go's GOAMD64 build setting (cmd/go: "go version -m" shows it): a program built for v2 to
// v4 uses that level's instructions anywhere, and its runtime refuses a machine below.
void go_amd64(const ArtefactFacts& facts, std::vector<Declaration>& out) {
    for (const ObjectFacts& o : facts.objects) {
        const std::string level = level_of_suffix(o.go_amd64);
        if (level.empty() && o.go_amd64 != "v1") continue;
        Declaration d;
        d.source = "Go GOAMD64=" + o.go_amd64;
        d.claim = level.empty() ? "x86-64" : level;
        d.covers = {o.name};
        // The runtime's own refusal is part of what the program needs: only code that needs
        // more than the setting makes it wrong.
        IsaLevel refused = IsaLevel::X86_64;
        for (const IsaLevel l : kIsaLevels) {
            if (level_name(l) == d.claim) refused = l;
        }
        d.verdict =
            judge_claim(o.always, std::max(o.marker.value_or(IsaLevel::None), refused), d.claim);
        out.push_back(std::move(d));
    }
}

struct DeclarationReader {
    void (*read)(const ArtefactFacts& facts, std::vector<Declaration>& out);
    std::string_view reference;
};
constexpr std::array<DeclarationReader, 9> kReaders{{
    {debian_isa_support, "Debian Policy 7.2; isa-support's isa-list"},
    {ubuntu_variant, "Ubuntu 25.10: Architecture-Variant"},
    {rpm_architecture, "RPM 4.18: the x86_64_v2..v4 architectures"},
    {wheel_variant, "PEP 825: wheel variants, variant.json"},
    {conda_microarch, "conda-forge: _x86_64-microarch-level"},
    {oci_platform, "OCI image format 1.1: platform.variant (image-index.md, config.md)"},
    {glibc_hwcaps, "glibc 2.33 NEWS, ld.so(8): glibc-hwcaps subdirectories"},
    {go_amd64, "Go cmd/go: the GOAMD64 build setting"},
    {elf_markers, "x86-64 psABI: GNU_PROPERTY_X86_ISA_1_NEEDED"},
}};

}  // namespace

std::string go_amd64_of(std::string_view object) {
    // The build information's settings, one a line: "build\tGOAMD64=v3".
    constexpr std::string_view kSetting = "\nbuild\tGOAMD64=";
    const std::size_t at = object.find(kSetting);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + kSetting.size();
    const std::size_t end = object.find('\n', from);
    if (end == std::string_view::npos || end - from > 4) return {};
    return std::string(object.substr(from, end - from));
}

std::string rpm_arch_of(std::string_view rpm) {
    // The file format (RPM's docs/manual/format.md): a 96-byte lead, then the signature
    // header and the main header, each a magic, an index of 16-byte entries (tag, type,
    // offset, count, big-endian) and the data they point into; the signature's is padded
    // to 8 bytes.
    const auto be32 = [&](std::size_t at) -> std::uint64_t {
        if (at + 4 > rpm.size()) return ~std::uint64_t{0};
        return static_cast<std::uint64_t>(static_cast<unsigned char>(rpm[at])) << 24U |
               static_cast<std::uint64_t>(static_cast<unsigned char>(rpm[at + 1])) << 16U |
               static_cast<std::uint64_t>(static_cast<unsigned char>(rpm[at + 2])) << 8U |
               static_cast<std::uint64_t>(static_cast<unsigned char>(rpm[at + 3]));
    };
    constexpr std::uint64_t kArchTag = 1022;
    constexpr std::uint64_t kStringType = 6;
    std::uint64_t header = 96;
    for (int which = 0; which < 2; ++which) {
        if (header + 16 > rpm.size() || rpm.substr(header, 3) != "\x8e\xad\xe8") return {};
        const std::uint64_t entries = be32(header + 8);
        const std::uint64_t size = be32(header + 12);
        if (entries > rpm.size() / 16 || size > rpm.size()) return {};
        const std::uint64_t data = header + 16 + entries * 16;
        if (data + size > rpm.size()) return {};
        if (which == 1) {
            for (std::uint64_t k = 0; k < entries; ++k) {
                const std::uint64_t entry = header + 16 + k * 16;
                if (be32(entry) != kArchTag || be32(entry + 4) != kStringType) continue;
                const std::uint64_t offset = be32(entry + 8);
                if (offset >= size) return {};
                const std::string_view text = rpm.substr(data + offset, size - offset);
                return std::string(text.substr(0, text.find('\0')));
            }
            return {};
        }
        header = (data + size + 7) / 8 * 8;
    }
    return {};
}

IsaLevel hwcaps_level(std::string_view path) {
    constexpr std::string_view kHwcaps = "glibc-hwcaps/";
    const std::size_t at = path.find(kHwcaps);
    if (at == std::string_view::npos) return IsaLevel::None;
    const std::string_view rest = path.substr(at + kHwcaps.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return IsaLevel::None;
    constexpr std::array<IsaLevel, 3> kHwcapsLevels{IsaLevel::V2, IsaLevel::V3, IsaLevel::V4};
    const auto* const found =
        std::find_if(kHwcapsLevels.begin(), kHwcapsLevels.end(),
                     [&](IsaLevel l) { return rest.substr(0, slash) == level_name(l); });
    return found != kHwcapsLevels.end() ? *found : IsaLevel::None;
}

std::vector<std::uint16_t> beyond_level(const std::vector<std::uint16_t>& needed, IsaLevel level) {
    FeatureSet has;
    add_level(has, level);
    has = closure(has);
    std::vector<std::uint16_t> beyond;
    std::copy_if(needed.begin(), needed.end(), std::back_inserter(beyond),
                 [&](std::uint16_t f) { return !has[f]; });
    return beyond;
}

std::string_view claim_verdict_name(ClaimVerdict verdict) {
    switch (verdict) {
        case ClaimVerdict::UnderClaimed:
            return "under-claimed";
        case ClaimVerdict::OverClaimed:
            return "over-claimed";
        case ClaimVerdict::Consistent:
            break;
    }
    return "consistent";
}

ClaimVerdict judge_claim(const std::vector<std::uint16_t>& needed, IsaLevel level,
                         std::string_view claim) {
    FeatureSet need;
    add_level(need, std::max(level, IsaLevel::X86_64));
    for (const std::uint16_t f : needed) need.set(f);
    Requirement asked;
    std::string problem;
    FeatureSet claimed;
    add_level(claimed, IsaLevel::X86_64);
    if (add_requirement(claim, asked, problem)) {
        add_level(claimed, asked.level);
        for (const IsaFeature* f : asked.features) claimed.set(index_of(f));
    }
    // A machine the claim admits has its closure; one that runs the code has the need's.
    if (!within(need, closure(claimed))) return ClaimVerdict::UnderClaimed;
    if (!within(claimed, closure(need))) return ClaimVerdict::OverClaimed;
    return ClaimVerdict::Consistent;
}

std::vector<Declaration> read_declarations(const ArtefactFacts& facts) {
    std::vector<Declaration> found;
    for (const DeclarationReader& reader : kReaders) {
        const std::size_t before = found.size();
        reader.read(facts, found);
        for (std::size_t k = before; k < found.size(); ++k) {
            found[k].reference = reader.reference;
        }
    }
    return found;
}

}  // namespace qvl
