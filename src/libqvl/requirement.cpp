// SPDX-License-Identifier: MIT
#include "requirement.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "escaping.h"
#include "feature_catalogue.h"

namespace qvl {
namespace {

// Turns --require lists into a Requirement, writes one back as text and compares it with a
// machine. add_requirement tries each item as a level, then under the several spellings of a
// feature or XCR0 bit, and answers an unknown name with the nearest known ones. Features and
// states are held as pointers into FEATURE_TABLE and LEVEL_TABLE, so equality is pointer equality
// and order is distance from the table's start. A RequirementCheck points back at the Requirement
// it was made from, which must therefore outlive it.
std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a char above 0x7F may be.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Compares addresses, so `item` must be the table's own row and not a copy of it.
template <typename T>
void add_once(std::vector<const T*>& list, const T* item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Table order, whatever order the user gave.
template <typename T, typename Table>
void sort_by_table(std::vector<const T*>& list, const Table& table) {
    // Each pointer must point into `table`: subtracting pointers of different arrays is undefined.
    std::sort(list.begin(), list.end(),
              [&](const T* a, const T* b) { return a - table.data() < b - table.data(); });
}

// A name reduced to what people vary least when they type it: "SSE4.1", "sse4_1" and
// "sse41" are all "sse41".
std::string folded(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0) out += static_cast<char>(std::tolower(u));
    }
    return out;
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) from `a` to `b`.
std::size_t edits(std::string_view a, std::string_view b) {
    // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`; row 0
    // and column 0 stand for the empty prefix.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped cost one edit instead of two substitutions: for "ase" and
            // "aes", d[3][3] becomes d[1][1] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// Where the report reads a word: its leaf and register.
std::pair<std::uint32_t, CpuidRegister> word_source(FeatureWord word) {
    switch (word) {
        case FeatureWord::Leaf1Ecx:
            return {1, CpuidRegister::Ecx};
        case FeatureWord::Leaf1Edx:
            return {1, CpuidRegister::Edx};
        case FeatureWord::Leaf7Ebx:
            return {7, CpuidRegister::Ebx};
        case FeatureWord::Leaf7Ecx:
            return {7, CpuidRegister::Ecx};
        case FeatureWord::Ext1Ecx:
            return {0x80000001, CpuidRegister::Ecx};
        case FeatureWord::Ext1Edx:
            // Leaves for the return after the switch, which also takes any value without a case: a
            // new word needs its own case or it reads as this one.
            break;
    }
    return {0x80000001, CpuidRegister::Edx};
}

// The row of the feature table that a name of the report stands for ("CLFSH" is clflush).
const IsaFeature* reported_feature(std::string_view name) {
    for (const FeatureRow& row : FEATURE_CATALOGUE) {
        // Only case is ignored here; punctuation must match the report's spelling.
        if (lower(row.name) != lower(name)) continue;
        const std::pair<std::uint32_t, CpuidRegister> source = word_source(row.word);
        const auto* const found =
            std::find_if(FEATURE_TABLE.begin(), FEATURE_TABLE.end(), [&](const IsaFeature& f) {
                // The two tables are joined by CPUID position, not by name, since their names may
                // differ. A row without a counterpart leaves the search running, and nullptr is
                // the answer when no row gives one.
                return f.leaf == source.first && f.subleaf == 0 && f.reg == source.second &&
                       f.bit == row.bit;
            });
        if (found != FEATURE_TABLE.end()) return found;
    }
    return nullptr;
}

// Up to three known names nearest to `name`, as "a, b or c".
std::string nearest_names(std::string_view name) {
    const std::string key = folded(name);
    std::vector<std::pair<std::size_t, std::string_view>> near;
    // `known` is the spelling compared and `shown` the one suggested, so a near miss of "CLFSH"
    // suggests clflush.
    const auto consider = [&](std::string_view known, std::string_view shown) {
        const std::string other = folded(known);
        // In half edits: a name cut short ("sse4" for "sse4_1") is nearer than one edit.
        std::size_t score = 2 * edits(key, other);
        // A prefix scores 1 however much is missing: "avx5" against "avx512f" is three edits, 6,
        // and drops to 1. Keys under three characters would begin too many names.
        if (key.size() >= 3 && other.rfind(key, 0) == 0) score = std::min<std::size_t>(score, 1);
        // One edit for keys of up to four characters, two for longer ones.
        const std::size_t allowed = key.size() <= 4 ? 2 : 4;
        if (score > allowed) return;
        const bool seen =
            std::any_of(near.begin(), near.end(), [&](const auto& n) { return n.second == shown; });
        if (!seen) near.emplace_back(score, shown);
    };
    for (const IsaLevel level : {IsaLevel::X86_64, IsaLevel::V2, IsaLevel::V3, IsaLevel::V4}) {
        consider(level_name(level), level_name(level));
    }
    for (const IsaFeature& f : FEATURE_TABLE) consider(f.name, f.name);
    for (const FeatureRow& row : FEATURE_CATALOGUE) {
        const IsaFeature* f = reported_feature(row.name);
        consider(row.name, f != nullptr ? f->name : row.name);
    }
    for (const LevelRequirement& row : LEVEL_TABLE) {
        consider(row.name, row.feature != nullptr ? row.feature->name : row.name);
    }
    // Stable, so equally near names keep the order of the passes above: levels, feature table,
    // report, level requirements.
    std::stable_sort(near.begin(), near.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string_view> best;
    for (const auto& [score, shown] : near) {
        // Only names tied for the best score are offered; a name one step further is dropped even
        // when there is room.
        if (score == near.front().first && best.size() < 3) best.push_back(shown);
    }
    std::string text;
    for (std::size_t i = 0; i < best.size(); ++i) {
        if (i != 0) text += i + 1 == best.size() ? " or " : ", ";
        text += best[i];
    }
    return text;
}

// Strips spaces and tabs only. For "  aes " the first kept index is 2 and the last 4, so the
// length is 3; blank text returns early, as it has neither.
std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string unknown_name_problem(std::string_view name) {
    // A level's name is answered with the four levels, which are few enough to list.
    if (folded(name).rfind("x8664", 0) == 0) {
        return "unknown level '" + name_for_message(name) +
               "'; the levels are x86-64 (or x86-64-v1), x86-64-v2, x86-64-v3 and x86-64-v4";
    }
    // May be empty when nothing is near enough, and the question is then left out of the message.
    const std::string near = nearest_names(name);
    return "unknown feature '" + name_for_message(name) + "' in --require; " +
           (near.empty() ? std::string() : "did you mean " + near + "? ") +
           "'qvl-isa-level --features' lists the features by name";
}

}  // namespace

// Relies on `written` running parallel to `features`, but accepts a shorter one or an empty entry
// and falls back to the table's name. The view may point into `written`, so it ends when that
// vector changes.
std::string_view Requirement::name_of(const IsaFeature* feature) const {
    const auto at = std::find(features.begin(), features.end(), feature);
    if (at == features.end()) return feature->name;
    const auto i = static_cast<std::size_t>(at - features.begin());
    return i < written.size() && !written[i].empty() ? std::string_view(written[i]) : feature->name;
}

// Features gather in a local list and reach `requirement` only after the whole text is read, while
// the level and states change item by item. Use `requirement` only after a true result.
bool add_requirement(std::string_view text, Requirement& requirement, std::string& problem) {
    if (trimmed(text).empty()) {
        problem = "empty list in --require; give a level or features, such as x86-64-v2,aes";
        return false;
    }
    // Pairs, so that a feature and the way it was written stay together in table order.
    std::vector<std::pair<const IsaFeature*, std::string>> features;
    // Starts from the features of earlier lists, so that lists add up. The names are copied
    // because `written` is cleared below.
    for (std::size_t i = 0; i < requirement.features.size(); ++i) {
        features.emplace_back(requirement.features[i],
                              std::string(requirement.name_of(requirement.features[i])));
    }
    const auto add_feature = [&](const IsaFeature* feature, std::string_view name) {
        // The first spelling wins: "lzcnt,abm" keeps one feature, written "lzcnt".
        const bool seen = std::any_of(features.begin(), features.end(),
                                      [&](const auto& f) { return f.first == feature; });
        if (!seen) features.emplace_back(feature, std::string(name));
    };
    // The bound is <= so that a trailing comma is caught: in "aes," the second pass starts at 4,
    // the size, and finds an empty name. Without the comma, `from` is already past the end.
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view name = trimmed(text.substr(from, comma - from));
        from = comma + 1;
        if (name.empty()) {
            problem = "empty name in the list '" + name_for_message(text) +
                      "' of --require: a comma too many?";
            return false;
        }
        if (const std::optional<IsaLevel> level = level_from_name(lower(name))) {
            // Relies on IsaLevel being ordered from lowest to highest.
            requirement.level = std::max(requirement.level, *level);
        } else if (const IsaFeature* feature = find_feature(name)) {
            add_feature(feature, name);
        } else if (const IsaFeature* reported = reported_feature(name)) {
            add_feature(reported, name);
        } else if (const LevelRequirement* row = find_level_requirement(name)) {
            // A row with a feature is only another name for it and joins the features, duplicates
            // dropped; a row without one is kept as a state.
            if (row->feature != nullptr) {
                add_feature(row->feature, name);
            } else {
                add_once(requirement.states, row);
            }
        } else {
            problem = unknown_name_problem(name);
            return false;
        }
    }
    std::stable_sort(features.begin(), features.end(), [](const auto& a, const auto& b) {
        return a.first - FEATURE_TABLE.data() < b.first - FEATURE_TABLE.data();
    });
    requirement.features.clear();
    requirement.written.clear();
    // Both vectors are refilled in step, which keeps the shared index name_of depends on.
    for (auto& [feature, name] : features) {
        requirement.features.push_back(feature);
        requirement.written.push_back(std::move(name));
    }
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
    // Uses the table's names, not the user's, so a feature written "lzcnt" comes out as "abm".
    for (const IsaFeature* feature : requirement.features) add(feature->name);
    for (const LevelRequirement* state : requirement.states) add(state->name);
    return text;
}

// The views may point into the Requirement behind `asked`, so they must not outlive it or a change
// to it.
std::vector<std::string_view> RequirementCheck::names() const {
    std::vector<std::string_view> out;
    append_names(out, level_lacks);
    append_written(out, absent);
    append_written(out, not_enabled);
    append_names(out, states);
    return out;
}

RequirementCheck check_requirement(const Requirement& requirement, const MachineView& machine) {
    RequirementCheck check;
    // Only the address is kept: passing a temporary would leave it dangling once the call's full
    // expression ends.
    check.asked = &requirement;
    // Recorded even when no level is asked for.
    check.level = assess_level(machine).level;
    if (requirement.level != IsaLevel::None && check.level < requirement.level) {
        check.level_met = false;
        check.level_lacks = lacking_for(requirement.level, machine);
    }
    for (const IsaFeature* feature : requirement.features) {
        // Absent and not enabled are kept apart, since the system can enable state but cannot add
        // a feature the processor lacks.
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
    // V3 and above include AVX, whose registers need state enabled in XCR0. The mask drops the SSE
    // bit, so a feature needing SSE state alone does not count, while one needing SSE and AVX
    // state does.
    return requirement.level >= IsaLevel::V3 || !requirement.states.empty() ||
           std::any_of(requirement.features.begin(), requirement.features.end(),
                       [](const IsaFeature* f) { return (f->state & ~xstate::kSse) != 0; });
}

}  // namespace qvl
