// SPDX-License-Identifier: MIT
#include "artefact_summary.h"

#include <algorithm>
#include <iterator>

namespace qvl {

void ArtefactSummary::add(const std::string& object, const DispatchResult& result,
                          std::string_view bytes) {
    ++objects;
    if (!result.unexplained.empty() || !result.undecoded.empty()) {
        ++unexplained;
    } else if (!result.gated.empty()) {
        ++gated;
    } else {
        ++clean;
    }
    std::vector<std::uint16_t> joined;
    std::set_union(always.begin(), always.end(), result.always.begin(), result.always.end(),
                   std::back_inserter(joined));
    always = std::move(joined);
    if (const auto level = result.refused_below()) marker = std::max(marker, *level);
    ObjectFacts o;
    o.name = object;
    // Inside: past the artefact's name and the separator after it (an image among several
    // keeps its tag: "TAG:usr/bin/x").
    o.path = object.size() > name.size() ? object.substr(name.size() + 1) : object;
    o.always = result.always;
    o.marker = result.marker;
    o.go_amd64 = go_amd64_of(bytes);
    facts.objects.push_back(std::move(o));
    const Requirement& r = result.requirement;
    if (r.level > IsaLevel::X86_64 || !r.features.empty()) {
        set_by.emplace_back(object, format_requirement(r));
    }
}

void ArtefactSummary::declare(const ArtefactWalk& walk) {
    facts.control = walk.control;
    facts.rpm_arch = walk.rpm_arch;
    facts.variant = walk.variant;
    facts.conda_index = walk.conda_index;
    facts.platforms = walk.platforms;
    declared = read_declarations(facts);
}

}  // namespace qvl
