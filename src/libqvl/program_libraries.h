// SPDX-License-Identifier: MIT
// A program with the libraries the loader loads with it: its DT_NEEDED (or a PE file's
// imports), theirs in turn, each found as the loader finds it and each taken once. What the
// program takes to run is its own requirement and theirs joined.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "declarations.h"
#include "library_search.h"

namespace qvl {

struct ProgramLibraries {
    std::vector<std::string> found;  // the libraries' paths in the tree, as first met
    std::vector<std::pair<std::string, std::string>> missing;  // (library, the path needing it)
    // The highest level of a library found only under glibc-hwcaps/: below it, the loader
    // does not find that library at all.
    IsaLevel hwcaps = IsaLevel::None;
};

// What the loader knows of the object at a path of the tree, or nothing where it is no
// object that could be read.
using ObjectAt = std::function<std::optional<ObjectFacts>(const std::string& path)>;

// The libraries of the program at `path` whose facts are `program`.
[[nodiscard]] ProgramLibraries libraries_of(const std::string& path, const ObjectFacts& program,
                                            const LibrarySearch& search, const ObjectAt& at);

}  // namespace qvl
