// SPDX-License-Identifier: MIT
// Which code of a binary always runs, which runs only behind a runtime check of the
// processor, and which neither explains; and so what the binary needs of a machine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "binary_image.h"
#include "code_map.h"
#include "isa_level.h"
#include "requirement.h"

namespace qvl {

enum class CodeKind : std::uint8_t {
    Always,       // reached from an entry point without passing a check of the processor
    Gated,        // reached only behind a recognised check
    Unexplained,  // reached otherwise, e.g. through a pointer in data with no check seen
};

struct FunctionNeeds {
    const CodeFunction* function = nullptr;
    CodeKind kind = CodeKind::Always;
    std::vector<std::uint16_t> needs;  // FEATURE_TABLE indices, in its order
};

struct DispatchResult {
    // Needed by always-run code, in table order.
    std::vector<std::uint16_t> always;
    // Instructions used without being needed ("tzcnt", "endbr64"), whose features nothing
    // needs, in a fixed order.
    std::vector<std::string_view> used;
    // Each feature of gated code with how many functions use it.
    std::map<std::uint16_t, std::size_t> gated;
    // Each feature of unexplained code with the functions that use it.
    std::map<std::uint16_t, std::vector<const CodeFunction*>> unexplained;
    // Where code that is not gated holds bytes the decoder does not know, by address: what
    // runs there cannot be told, so it is unexplained.
    std::vector<std::uint64_t> undecoded;
    // Every function that needs anything beyond the baseline, in address order.
    std::vector<FunctionNeeds> functions;
    // The level the binary declares (GNU_PROPERTY_X86_ISA_1_NEEDED), if any.
    std::optional<IsaLevel> marker;
    // The level a Go program was built for (GOAMD64), whose runtime refuses a machine below.
    std::optional<IsaLevel> go_level;

    // The level below which the loader or the program's runtime refuses to start it.
    [[nodiscard]] std::optional<IsaLevel> refused_below() const {
        if (!marker) return go_level;
        if (!go_level) return marker;
        return std::max(*marker, *go_level);
    }
    // The always-run features joined with the marker, as --require takes it.
    Requirement requirement;
};

// Called now and then with the stage the analysis is in ("round 2") and how much of it is
// done, from 0 to 1: on a large binary the analysis takes as long as the decoding.
using AnalysisProgress = void (*)(std::string_view stage, double fraction, void* context);

[[nodiscard]] DispatchResult analyse_dispatch(const BinaryImage& image, const CodeMap& code,
                                              AnalysisProgress progress = nullptr,
                                              void* context = nullptr);

// The requirement that `features` and a declared level make: the highest level they complete,
// and each further feature.
[[nodiscard]] Requirement requirement_of(const std::vector<std::uint16_t>& features,
                                         IsaLevel declared);

}  // namespace qvl
