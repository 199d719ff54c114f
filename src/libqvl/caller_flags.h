// SPDX-License-Identifier: MIT
// Code behind a flag that a function's callers hand it: zstd's Huffman decoders take an
// `int bmi2` and branch on it to their BMI2 variants, and the callers that hand 1 are
// themselves those variants, behind the check of the processor. Where every caller that runs
// always hands a constant that turns the branch away, what only its other side reaches runs
// where the other callers run, behind their checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "binary_image.h"
#include "code_classes.h"
#include "code_map.h"
#include "flag_arguments.h"
#include "gates.h"

namespace qvl {

class CallerFlags {
  public:
    CallerFlags(const BinaryImage& image, const CodeMap& code) : image_(image), code_(code) {}

    // Guards, in `gates`, the sides of flag branches that only gated callers turn to, for the
    // functions that run always and need more than the baseline; returns whether it guarded
    // any. Classes are found again after each.
    bool narrow(std::vector<FunctionGates>& gates, const Classes& classes);
    // Takes back each guard whose callers no longer all bear it out under `classes`, or turns
    // it to what they now bear out; returns whether any changed.
    bool confirm(std::vector<FunctionGates>& gates, const Classes& classes);
    // Takes back every guard, where confirming them does not settle.
    void drop_all(std::vector<FunctionGates>& gates);

    // A side of one: the code only it reaches.
    struct Side {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        std::vector<std::uint64_t> exits;
    };
    // A call or jump from code no check guards, in a function that runs always.
    struct Edge {
        std::size_t from = 0;
        const CodeEvent* event = nullptr;
        std::size_t to = 0;
    };

  private:
    struct Guard {
        std::size_t function = 0;
        FlagBranch branch;
        bool nonzero = false;  // the guarded side is the one the flag set takes
        Side side;
        Check check;
    };

    // What the callers of `f` that turn to `guard`'s side bear out: the checks that guard
    // every one of them, or nothing where one runs always or unexplained, or none does.
    [[nodiscard]] std::optional<Check> borne_out(const Guard& guard,
                                                 const std::vector<FunctionGates>& gates,
                                                 const Classes& classes) const;
    void apply(std::vector<FunctionGates>& gates) const;
    // The edges into the functions that run always and need more than the baseline, and into
    // their callers, a few levels up; `known` marks the functions whose every such edge is
    // there, by their level: 1 for those that need more.
    [[nodiscard]] std::vector<Edge> edges_up(const std::vector<FunctionGates>& gates,
                                             const Classes& classes,
                                             std::vector<std::uint8_t>& known) const;
    // Finds the calls and jumps to `functions`; returns those that anything else may reach.
    std::set<std::size_t> find_sites(const std::set<std::size_t>& functions);

    const BinaryImage& image_;
    const CodeMap& code_;
    std::vector<Guard> guards_;
    // The calls and jumps to each function a guard stands in, with the function they are in.
    std::map<std::size_t, std::vector<std::pair<std::size_t, const CodeEvent*>>> sites_;
    std::map<std::size_t, std::vector<FlagBranch>> branches_;  // of each function looked at
    // The gates of each function as they were before any guard here.
    std::map<std::size_t, FunctionGates> original_;
};

}  // namespace qvl
