// SPDX-License-Identifier: MIT
// What an artefact needs as a whole: for every program in it to run, what each of its objects
// needs, joined, with the objects that set it named; and how many of them run always-run code
// alone, carry gated code, or carry code nothing explains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "artefact.h"
#include "declarations.h"
#include "dispatch_analysis.h"
#include "program_libraries.h"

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

    // With the libraries: each program whose libraries need more than it does, with what
    // they take together; each library the loader would not find, with what needs it.
    bool libraries = false;  // whether they were looked for
    std::vector<std::pair<std::string, std::string>> with_libraries;
    std::vector<std::pair<std::string, std::vector<std::string>>> not_found;

    // `bytes` are the object's own, which hold a Go program's build settings. A copy under
    // glibc-hwcaps/x86-64-vN/ is loaded only on a machine of that level, so it adds to the
    // requirement only what such a machine may lack.
    void add(const std::string& object, const DispatchResult& result, const BinaryImage& image,
             std::string_view bytes);
    // Adds what the program `object` takes with its libraries; `shown` names a path of the
    // tree they were found in as the output names it.
    void add_libraries(const ObjectFacts& program, const ProgramLibraries& found,
                       const std::function<std::string(const std::string& path)>& shown);
    // Each program of the walk's trees with the libraries the loader finds in its own tree.
    void link_programs(const ArtefactWalk& walk);
    // Holds what the artefact declares against its objects, once all are added, with what
    // the walk found it says of itself.
    void declare(const ArtefactWalk& walk);
    [[nodiscard]] Requirement requirement() const { return requirement_of(always, marker); }

    std::map<std::string, std::size_t> by_name;  // facts.objects, by name
};

}  // namespace qvl
