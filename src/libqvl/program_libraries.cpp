// SPDX-License-Identifier: MIT
#include "program_libraries.h"

#include <deque>
#include <set>

namespace qvl {

ProgramLibraries libraries_of(const std::string& path, const ObjectFacts& program,
                              const LibrarySearch& search, const ObjectAt& at) {
    ProgramLibraries out;
    const NeedingObject loader{path, program.pe, program.rpath, program.runpath};
    std::set<std::string> seen{path};
    std::set<std::pair<std::string, std::string>> missing;  // (library, needing path)
    // Breadth first, as the loader loads them.
    std::deque<std::pair<NeedingObject, std::vector<std::string>>> queue{{loader, program.needed}};
    while (!queue.empty()) {
        const auto [object, needed] = std::move(queue.front());
        queue.pop_front();
        for (const std::string& name : needed) {
            const std::optional<FoundLibrary> found = search.find(name, object, loader);
            if (found && !seen.insert(found->path).second) continue;  // loaded already
            // Not found, or found but no object that could be read: the loader fails alike.
            const std::optional<ObjectFacts> facts = found ? at(found->path) : std::nullopt;
            if (!facts) {
                if (missing.emplace(name, object.path).second) {
                    out.missing.emplace_back(name, object.path);
                }
                continue;
            }
            out.found.push_back(found->path);
            out.hwcaps = std::max(out.hwcaps, found->hwcaps);
            queue.emplace_back(NeedingObject{found->path, facts->pe, facts->rpath, facts->runpath},
                               facts->needed);
        }
    }
    return out;
}

}  // namespace qvl
