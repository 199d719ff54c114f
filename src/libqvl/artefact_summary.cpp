// SPDX-License-Identifier: MIT
#include "artefact_summary.h"

#include <algorithm>
#include <iterator>

namespace qvl {

void ArtefactSummary::add(const std::string& object, const DispatchResult& result) {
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
    if (result.marker) marker = std::max(marker, *result.marker);
    ObjectFacts o;
    o.name = object;
    // Inside: past the artefact's name and the separator after it.
    o.path = object.size() > name.size() ? object.substr(name.size() + 1) : object;
    o.always = result.always;
    o.marker = result.marker;
    facts.objects.push_back(std::move(o));
    const Requirement& r = result.requirement;
    if (r.level > IsaLevel::X86_64 || !r.features.empty()) {
        set_by.emplace_back(object, format_requirement(r));
    }
}

void ArtefactSummary::declare(std::string control) {
    facts.control = std::move(control);
    declared = read_declarations(facts);
}

}  // namespace qvl
