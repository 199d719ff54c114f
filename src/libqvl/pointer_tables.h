// SPDX-License-Identifier: MIT
// The tables of code addresses in a binary's data (vtables, Go's interface tables, structures
// of operations), and the code that takes each table's address: a table's functions run only
// where some code picked the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binary_image.h"
#include "code_map.h"

namespace qvl {

struct PointerTable {
    std::vector<std::uint64_t> code;  // the code addresses it holds
    // Where code takes its address or reads it: (index into CodeMap::functions, instruction).
    std::vector<std::pair<std::size_t, std::uint64_t>> users;
    // Other data points into it, or no code takes its address: nothing tells when it is used.
    bool unexplained = false;
};

// Each code address in data, grouped by table. A table is the data symbol holding the slot or,
// without one, the data from the nearest address below the slot that code takes; an address
// that data holds in between starts another object.
[[nodiscard]] std::vector<PointerTable> pointer_tables(const BinaryImage& image,
                                                       const CodeMap& code);

}  // namespace qvl
