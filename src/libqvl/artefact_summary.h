// SPDX-License-Identifier: MIT
// What an artefact needs as a whole: for every program in it to run, what each of its objects
// needs, joined, with the objects that set it named; and how many of them run always-run code
// alone, carry gated code, or carry code nothing explains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "artefact.h"
#include "declarations.h"
#include "dispatch_analysis.h"

namespace qvl {

struct ArtefactSummary {
    std::string name;
    ArtefactKind kind = ArtefactKind::Tar;
    std::size_t objects = 0;
    std::size_t clean = 0;              // always-run code alone
    std::size_t gated = 0;              // gated code, and nothing unexplained
    std::size_t unexplained = 0;        // code nothing explains
    std::vector<std::uint16_t> always;  // joined, in table order
    IsaLevel marker = IsaLevel::None;   // the highest an object declares
    // The objects whose requirement is more than the baseline, with it.
    std::vector<std::pair<std::string, std::string>> set_by;
    std::vector<ArtefactNote> notes;
    std::string error;  // what ended the reading early
    ArtefactFacts facts;
    std::vector<Declaration> declared;  // once `declare` has run

    // `bytes` are the object's own, which hold a Go program's build settings.
    void add(const std::string& object, const DispatchResult& result, std::string_view bytes);
    // Holds what the artefact declares against its objects, once all are added, with what
    // the walk found it says of itself.
    void declare(const ArtefactWalk& walk);
    [[nodiscard]] Requirement requirement() const { return requirement_of(always, marker); }
};

}  // namespace qvl
