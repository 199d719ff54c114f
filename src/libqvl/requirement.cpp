// SPDX-License-Identifier: MIT
#include "requirement.h"

#include <algorithm>
#include <cctype>

namespace qvl {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

template <typename T>
void add_once(std::vector<const T*>& list, const T* item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Table order, whatever order the user gave.
template <typename T, typename Table>
void sort_by_table(std::vector<const T*>& list, const Table& table) {
    std::sort(list.begin(), list.end(),
              [&](const T* a, const T* b) { return a - table.data() < b - table.data(); });
}

}  // namespace

bool parse_requirement(std::string_view text, Requirement& requirement, std::string& unknown) {
    requirement = {};
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view name = text.substr(from, comma - from);
        from = comma + 1;
        if (const std::optional<IsaLevel> level = level_from_name(lower(name))) {
            requirement.level = std::max(requirement.level, *level);
        } else if (const IsaFeature* feature = find_feature(name)) {
            add_once(requirement.features, feature);
        } else if (const LevelRequirement* row = find_level_requirement(name)) {
            if (row->feature != nullptr) {
                add_once(requirement.features, row->feature);
            } else {
                add_once(requirement.states, row);
            }
        } else {
            unknown = std::string(name);
            return false;
        }
    }
    sort_by_table(requirement.features, FEATURE_TABLE);
    sort_by_table(requirement.states, LEVEL_TABLE);
    return true;
}

std::string format_requirement(const Requirement& requirement) {
    std::string text;
    const auto add = [&text](std::string_view name) {
        if (!text.empty()) text += ',';
        text += name;
    };
    if (requirement.level != IsaLevel::None) add(level_name(requirement.level));
    for (const IsaFeature* feature : requirement.features) add(feature->name);
    for (const LevelRequirement* state : requirement.states) add(state->name);
    return text;
}

std::vector<std::string_view> RequirementCheck::names() const {
    std::vector<std::string_view> out;
    append_names(out, level_lacks);
    append_names(out, absent);
    append_names(out, not_enabled);
    append_names(out, states);
    return out;
}

RequirementCheck check_requirement(const Requirement& requirement, const MachineView& machine) {
    RequirementCheck check;
    check.level = assess_level(machine).level;
    if (requirement.level != IsaLevel::None && check.level < requirement.level) {
        check.level_met = false;
        check.level_lacks = lacking_for(requirement.level, machine);
    }
    for (const IsaFeature* feature : requirement.features) {
        switch (feature_state(*feature, machine)) {
            case FeatureState::Absent:
                check.absent.push_back(feature);
                break;
            case FeatureState::NotEnabled:
                check.not_enabled.push_back(feature);
                break;
            case FeatureState::Usable:
                break;
        }
    }
    for (const LevelRequirement* state : requirement.states) {
        if (!requirement_met(*state, machine)) check.states.push_back(state);
    }
    return check;
}

bool needs_state(const Requirement& requirement) {
    return requirement.level >= IsaLevel::V3 || !requirement.states.empty() ||
           std::any_of(requirement.features.begin(), requirement.features.end(),
                       [](const IsaFeature* f) { return (f->state & ~xstate::kSse) != 0; });
}

}  // namespace qvl
