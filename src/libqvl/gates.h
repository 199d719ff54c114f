// SPDX-License-Identifier: MIT
// Which code of a function runs only behind a check of the processor, and which check: the
// blocks that only one side of a capability branch reaches, the places it jumps out of the
// function from there, and the code addresses a capability test selects.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "code_map.h"
#include "value_flow.h"

namespace qvl {

class FunctionGates {
  public:
    // Gates a function that starts at `entry` by the checks of its branches, and, in a
    // function that asks the processor itself, by every branch after the question, whose bits
    // are not always seen.
    FunctionGates(const FunctionGraph& whole, std::uint64_t entry, const FunctionChecks& checks,
                  const std::vector<std::uint64_t>& questions);
    FunctionGates() = default;
    FunctionGates(FunctionGates&&) = default;
    FunctionGates& operator=(FunctionGates&&) = default;
    FunctionGates(const FunctionGates& other)
        : lists_(other.lists_ != nullptr ? std::make_unique<const Lists>(*other.lists_) : nullptr) {
    }
    FunctionGates& operator=(const FunctionGates& other) {
        if (this != &other) *this = FunctionGates(other);
        return *this;
    }
    ~FunctionGates() = default;

    // Guards the code in `ranges` ([from, to), by address, none overlapping) and the jumps out
    // of the function to `exits` by `check` too, on top of what guards them already.
    void guard_also(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                    const std::vector<std::uint64_t>& exits, const Check& check);

    [[nodiscard]] bool empty() const { return lists().ranges.empty() && lists().exits.empty(); }
    // The check that guards the instruction at `address`, or nullptr.
    [[nodiscard]] const Check* at(std::uint64_t address) const;
    // The check that guards a jump out of the function to `target`, or nullptr.
    [[nodiscard]] const Check* exit(std::uint64_t target) const;
    // The check that selected a code address loaded at `address`, or nullptr: the address
    // loaded in the same block just before a conditional move on a capability test.
    [[nodiscard]] const Check* selected(std::uint64_t address) const;
    // Whether some of the code in [from, to) runs without a check that covers `feature`, and
    // whether some runs behind one.
    [[nodiscard]] std::pair<bool, bool> split(std::uint64_t from, std::uint64_t to,
                                              std::size_t feature) const;

  private:
    struct Range {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        Check check;
    };
    struct Lists {
        std::vector<Range> ranges;                           // by `from`, none overlapping
        std::vector<std::pair<std::uint64_t, Check>> exits;  // by target
        std::vector<Range> selected;
    };
    [[nodiscard]] const Lists& lists() const;
    // Held only where there is something: a large binary has a function's gates for each of
    // its half a million functions, and three empty lists each were 38 MB of its peak.
    std::unique_ptr<const Lists> lists_;
};

}  // namespace qvl
