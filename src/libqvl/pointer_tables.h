// SPDX-License-Identifier: MIT
// The tables of addresses in a binary's data (vtables, Go's interface tables, structures of
// operations, arrays of such structures), and what takes each table's address: code, or
// another table. A table's functions run only where something picked the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binary_image.h"
#include "code_map.h"

namespace qvl {

struct PointerTable {
    std::uint64_t start = 0;          // where it starts: the address its users take
    std::vector<std::uint64_t> code;  // the code addresses it holds
    // Where code takes its address or reads it: (index into CodeMap::functions, instruction).
    std::vector<std::pair<std::size_t, std::uint64_t>> users;
    // Tables whose data points at it, by index into the result.
    std::vector<std::size_t> holders;
    // Data that no table holds points at it: nothing tells when it is used.
    bool unexplained = false;
};

// Each code address in data, grouped by table. A table is the data symbol holding the slot or,
// without one, the data from the nearest address below the slot that code takes or data
// holds. A slot with neither within reach stands in a table of its own that nothing explains.
[[nodiscard]] std::vector<PointerTable> pointer_tables(const BinaryImage& image,
                                                       const CodeMap& code);

}  // namespace qvl
