// SPDX-License-Identifier: MIT
#include "artefact_summary.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace qvl {

void ArtefactSummary::add(const std::string& object, const DispatchResult& result,
                          const BinaryImage& image, std::string_view bytes) {
    ++objects;
    if (!result.unexplained.empty() || !result.undecoded.empty()) {
        ++unexplained;
    } else if (!result.gated.empty()) {
        ++gated;
    } else {
        ++clean;
    }
    ObjectFacts o;
    o.name = object;
    // Inside: past the artefact's name and the separator after it (an image among several
    // keeps its tag: "TAG:usr/bin/x").
    o.path = object.size() > name.size() ? object.substr(name.size() + 1) : object;
    o.always = result.always;
    o.marker = result.marker;
    o.go_amd64 = go_amd64_of(bytes);
    o.program = image.program;
    o.pe = image.format == BinaryFormat::Pe;
    o.needed = image.needed;
    o.rpath = image.rpath;
    o.runpath = image.runpath;
    const IsaLevel hwcaps = hwcaps_level(o.path);
    const std::vector<std::uint16_t> adds =
        hwcaps == IsaLevel::None ? result.always : beyond_level(result.always, hwcaps);
    std::vector<std::uint16_t> joined;
    std::set_union(always.begin(), always.end(), adds.begin(), adds.end(),
                   std::back_inserter(joined));
    always = std::move(joined);
    const std::optional<IsaLevel> refused = result.refused_below();
    if (refused && *refused > hwcaps) marker = std::max(marker, *refused);
    by_name.emplace(object, facts.objects.size());
    facts.objects.push_back(std::move(o));
    const Requirement r =
        requirement_of(adds, refused && *refused > hwcaps ? *refused : IsaLevel::None);
    if (r.level > IsaLevel::X86_64 || !r.features.empty()) {
        set_by.emplace_back(object, format_requirement(result.requirement));
    }
}

void ArtefactSummary::add_libraries(const ObjectFacts& program, const ProgramLibraries& found,
                                    const std::function<std::string(const std::string&)>& shown) {
    libraries = true;
    for (const auto& missing : found.missing) {
        const std::string& library = missing.first;
        const std::string needing = shown(missing.second);
        const auto it = std::find_if(not_found.begin(), not_found.end(),
                                     [&](const auto& entry) { return entry.first == library; });
        if (it == not_found.end()) {
            not_found.push_back({library, {needing}});
        } else if (std::find(it->second.begin(), it->second.end(), needing) == it->second.end()) {
            it->second.push_back(needing);
        }
    }
    std::vector<std::uint16_t> all = program.always;
    IsaLevel level = std::max(program.marker.value_or(IsaLevel::None), found.hwcaps);
    for (const std::string& path : found.found) {
        const auto at = by_name.find(shown(path));
        if (at == by_name.end()) continue;
        const ObjectFacts* const it = &facts.objects[at->second];
        std::vector<std::uint16_t> joined;
        std::set_union(all.begin(), all.end(), it->always.begin(), it->always.end(),
                       std::back_inserter(joined));
        all = std::move(joined);
        if (it->marker) level = std::max(level, *it->marker);
    }
    // Below its hwcaps level the loader finds no copy of a library: the program does not start.
    marker = std::max(marker, found.hwcaps);
    const std::string with = format_requirement(requirement_of(all, level));
    if (with != format_requirement(
                    requirement_of(program.always, program.marker.value_or(IsaLevel::None)))) {
        with_libraries.emplace_back(program.name, with);
    }
}

void ArtefactSummary::link_programs(const ArtefactWalk& walk) {
    libraries = true;
    std::map<std::pair<std::string, std::string>, std::string> names;  // by (tree, path)
    for (const auto& [object, place] : walk.places) names[place] = object;
    std::map<std::string, LibrarySearch> searches;  // one for each tree, its ld.so.conf read
    const std::vector<ObjectFacts> known = facts.objects;
    for (const ObjectFacts& o : known) {
        const auto place = walk.places.find(o.name);
        if (!o.program || place == walk.places.end()) continue;
        const std::string& tree = place->second.first;
        const auto holding = walk.trees.find(tree);
        if (holding == walk.trees.end()) continue;
        const LibrarySearch& search =
            searches.try_emplace(tree, holding->second, std::string()).first->second;
        const auto name_of = [&](const std::string& path) {
            const auto it = names.find({tree, path});
            return it != names.end() ? it->second : tree + ":" + path.substr(1);
        };
        const ProgramLibraries found =
            libraries_of(place->second.second, o, search,
                         [&](const std::string& path) -> std::optional<ObjectFacts> {
                             const auto it = by_name.find(name_of(path));
                             if (it == by_name.end()) return std::nullopt;
                             return known[it->second];
                         });
        add_libraries(o, found, name_of);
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
