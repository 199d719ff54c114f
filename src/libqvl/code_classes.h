// SPDX-License-Identifier: MIT
// Which functions of a binary run always, which only behind a check of the processor and with
// what that lets them use, and which only in ways nothing explains: walked from the entry
// points, the exports and the resolvers, through calls, code addresses and tables of them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "binary_image.h"
#include "code_map.h"
#include "gates.h"
#include "value_flow.h"

namespace qvl {

// By index into CodeMap::functions.
struct Classes {
    std::vector<std::uint8_t> always;
    std::vector<std::uint8_t> gated;
    std::vector<Check> coverage;  // of gated functions
    std::vector<std::uint8_t> unexplained;
};

// Tables of code addresses that calls index by a capability value, with the functions whose
// calls do.
using PickedTables = std::map<std::uint64_t, std::set<std::uint64_t>>;

[[nodiscard]] Classes classify(const BinaryImage& image, const CodeMap& code,
                               const std::vector<FunctionGates>& gates,
                               const PickedTables& picked = {});

}  // namespace qvl
