// SPDX-License-Identifier: MIT
// Flags that callers hand a function in its arguments: which of its branches test one, as
// zstd's Huffman decoders test `int bmi2`, and which constant a call hands in one. Followed
// through copies, spills to the stack and masks, in RDI..R9 and the stack arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "binary_image.h"
#include "code_map.h"

namespace qvl {

// A branch on a flag the callers hand, by block: argument 0-5 in RDI..R9, 6 and up on the
// stack; it goes to successor `nonzero_way` where the flag has a bit of `mask` set.
struct FlagBranch {
    std::size_t block = 0;
    std::uint8_t argument = 0;
    std::uint8_t nonzero_way = 0;
    std::uint64_t mask = 0;
};

// The branches of the function at `entry` on flags it is handed, followed through every path.
[[nodiscard]] std::vector<FlagBranch> flag_branches(const BinaryImage& image,
                                                    const FunctionGraph& graph,
                                                    std::uint64_t entry);

// A constant's low `bits` bits; none known where `bits` is 0.
struct HandedConstant {
    std::uint64_t value = 0;
    std::uint8_t bits = 0;

    // Whether it has a bit of `mask` set, where the bits it knows say.
    [[nodiscard]] std::optional<bool> sets_any(std::uint64_t mask) const {
        const std::uint64_t known = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        if (bits == 0 || (mask & ~known) != 0) return std::nullopt;
        return (value & mask) != 0;
    }
};

// What the call (or, where not `call`, the jump) at `at` hands in `argument`, from what the
// instructions before it in its block set.
[[nodiscard]] HandedConstant handed_constant(const BinaryImage& image, const FunctionGraph& graph,
                                             std::uint64_t at, std::uint8_t argument, bool call);

}  // namespace qvl
