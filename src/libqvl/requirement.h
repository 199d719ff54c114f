// SPDX-License-Identifier: MIT
// What a program needs of a machine, as --require takes it ("x86-64-v3,aes,pclmulqdq"), and
// what a machine lacks of it.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "feature_table.h"
#include "isa_level.h"
#include "machine_features.h"

namespace qvl {

struct Requirement {
    IsaLevel level = IsaLevel::None;  // None: no level is asked for
    std::vector<const IsaFeature*> features;
    // How the user wrote each of `features` ("lzcnt" for abm), empty where it was not written.
    std::vector<std::string> written;
    // XCR0 bits named as the levels name them ("XCR0.AVX").
    std::vector<const LevelRequirement*> states;

    // The feature as the user wrote it, else as the table names it.
    [[nodiscard]] std::string_view name_of(const IsaFeature* feature) const;
};

// Adds a comma-separated list to `requirement`, so that every list given must hold: a level
// and names, in any order and in any case, with spaces around the commas. Levels are named
// as -march names them; features as the table names them, as the report prints them ("SHA",
// "LZCNT", "SSE4.1") and as the levels name their own requirements ("XCR0.AVX"). Of several
// levels the highest counts. On an empty list or item, or a name it does not know, returns
// false with `problem` saying so, the nearest known names included.
bool add_requirement(std::string_view text, Requirement& requirement, std::string& problem);

// The requirement as --require takes it: the level, then each feature in the table's order,
// then the XCR0 bits, joined by commas.
std::string format_requirement(const Requirement& requirement);

// Appends the name of each row of `rows`, features or the levels' requirements.
template <typename Row>
void append_names(std::vector<std::string_view>& names, const std::vector<const Row*>& rows) {
    std::transform(rows.begin(), rows.end(), std::back_inserter(names),
                   [](const Row* row) { return row->name; });
}

// What a machine lacks of a requirement; all empty when it meets it.
struct RequirementCheck {
    const Requirement* asked = nullptr;  // names the features as the user wrote them
    IsaLevel level = IsaLevel::None;     // the machine's own
    bool level_met = true;
    std::vector<const LevelRequirement*> level_lacks;  // as lacking_for says it
    std::vector<const IsaFeature*> absent;             // the processor does not report them
    std::vector<const IsaFeature*> not_enabled;        // XCR0 lacks their state
    std::vector<const LevelRequirement*> states;       // XCR0 bits asked by name and lacking

    [[nodiscard]] bool met() const {
        return level_met && absent.empty() && not_enabled.empty() && states.empty();
    }
    [[nodiscard]] std::string_view name_of(const IsaFeature* feature) const {
        return asked != nullptr ? asked->name_of(feature) : feature->name;
    }
    // Appends the name of each of `features` as the user wrote it.
    void append_written(std::vector<std::string_view>& names,
                        const std::vector<const IsaFeature*>& features) const {
        std::transform(features.begin(), features.end(), std::back_inserter(names),
                       [this](const IsaFeature* f) { return name_of(f); });
    }
    // Every name lacking: the level's, then the features', then the XCR0 bits'.
    [[nodiscard]] std::vector<std::string_view> names() const;
};

[[nodiscard]] RequirementCheck check_requirement(const Requirement& requirement,
                                                 const MachineView& machine);

// Whether meeting the requirement may depend on state the system enables. The SSE state is
// left out: every system that runs x86-64 code saves it.
[[nodiscard]] bool needs_state(const Requirement& requirement);

}  // namespace qvl
