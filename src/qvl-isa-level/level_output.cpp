// SPDX-License-Identifier: MIT
#include "level_output.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "escaping.h"

namespace qvl {
namespace {

// Turns level assessments, feature states and requirement checks into text lines, JSON objects and
// one-line complaints. The text writers send their lines to a ReportStream and end them; the JSON
// and message functions return a string without a newline, which the caller has to write or
// report. The append helpers add to a string the caller owns, so that separators, brackets and
// null are handled in one place. No state is kept between calls.
std::string names_of(const std::vector<const LevelRequirement*>& requirements) {
    std::string text;
    for (const LevelRequirement* r : requirements) {
        if (!text.empty()) text += ' ';
        text += r->name;
    }
    // A shortfall is one or the other (see `shortfall`): say which.
    const bool state = std::any_of(requirements.begin(), requirements.end(),
                                   [](const LevelRequirement* r) { return is_system_state(*r); });
    // A single state entry anywhere in the list selects the state wording for the whole list. An
    // empty list selects the processor wording, with no name before it.
    return text + (state ? " (state the system has not enabled)"
                         : " (features the processor does not report)");
}

// `name_of` turns an element into the string to write, so the same loop serves requirement
// pointers and plain names. The container needs size() and indexing; an empty one gives [].
template <typename Names, typename NameOf>
void append_names(std::string& out, const Names& names, NameOf name_of) {
    out += '[';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ',';
        append_json_string(out, name_of(names[i]));
    }
    out += ']';
}

std::string joined(const std::vector<std::string_view>& names) {
    std::string text;
    for (const std::string_view name : names) {
        if (!text.empty()) text += ' ';
        text += name;
    }
    return text;
}

void append_file(std::string& out, const LevelSubject& subject) {
    if (subject.file) {
        append_json_string(out, *subject.file);
    } else {
        out += "null";
    }
}

// The value is a quoted JSON string of 16 zero-padded hex digits, because many JSON readers hold
// numbers as doubles and lose bits beyond 53. An XCR0 of 0xe7 becomes "0x00000000000000e7", which
// with its quotes is 20 characters and fits the buffer.
void append_xcr0(std::string& out, const LevelSubject& subject) {
    if (subject.xcr0) {
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "\"0x%016llx\"",
                      static_cast<unsigned long long>(*subject.xcr0));
        out += text.data();
    } else {
        out += "null";
    }
}

// Relies on the levels being numbered consecutively in rising order. Callers must not pass V4,
// which has no level after it.
IsaLevel next_level(IsaLevel level) {
    return static_cast<IsaLevel>(static_cast<int>(level) + 1);
}

}  // namespace

void write_level_text(ReportStream& out, const LevelSubject& subject,
                      const LevelAssessment& assessment) {
    out.write(level_name(assessment.level));
    out.end_line();
    // V4 has to be handled before next_level is called. For the other levels, `missing` holds what
    // the next level up still needs.
    if (assessment.level == IsaLevel::V4) {
        out.write("x86-64-v4 is the highest level");
    } else {
        out.write(level_name(next_level(assessment.level)));
        out.write(" needs ");
        out.write(names_of(assessment.missing));
    }
    out.end_line();
    if (subject.state_not_recorded) {
        out.write("XCR0 is not recorded: the system's state is not counted");
        out.end_line();
    }
}

std::string level_json(const LevelSubject& subject, const LevelAssessment& assessment,
                       const std::optional<RequireVerdict>& verdict) {
    std::string out = "{\"file\":";
    append_file(out, subject);
    out += ",\"level\":";
    append_json_string(out, level_name(assessment.level));
    out += ",\"cpu_level\":";
    append_json_string(out, level_name(assessment.cpu_level));
    out += ",\"xcr0\":";
    append_xcr0(out, subject);
    out += ",\"missing\":";
    append_names(out, assessment.missing, [](const LevelRequirement* r) { return r->name; });
    // Without a verdict both keys are left out, not set to null, so a reader has to test whether
    // they are present.
    if (verdict) {
        out += ",\"meets\":";
        out += verdict->meets ? "true" : "false";
        out += ",\"lacks\":";
        append_names(out, verdict->lacks, [](std::string_view name) { return name; });
    }
    out += '}';
    return out;
}

void write_features_text(ReportStream& out, const LevelSubject& subject,
                         const MachineView& machine) {
    constexpr int kNameColumns = 20;
    const std::optional<unsigned> avx10 = avx10_version(machine);
    for (const IsaFeature& feature : FEATURE_TABLE) {
        std::array<char, 64> name{};
        // The precision is the view's own length, since a string_view need not end in a NUL. The
        // width pads on the right: "aes" is followed by 17 spaces. A name longer than 20
        // characters is not cut to the column and pushes the answer to the right.
        std::snprintf(name.data(), name.size(), "%-*.*s", kNameColumns,
                      static_cast<int>(feature.name.size()), feature.name.data());
        out.write(name.data());
        switch (feature_state(feature, machine)) {
            case FeatureState::Absent:
                out.write("no");
                break;
            case FeatureState::NotEnabled:
                out.write("not enabled (XCR0 lacks its state)");
                break;
            case FeatureState::Usable:
                out.write("yes");
                break;
        }
        // The version depends on this exact table name; if the entry were renamed, the version
        // would silently vanish from the text.
        if (feature.name == "avx10" && avx10) {
            out.write(", version ");
            out.write(std::to_string(*avx10));
        }
        out.end_line();
    }
    if (subject.state_not_recorded) {
        out.write("XCR0 is not recorded: the system's state is not counted");
        out.end_line();
    }
}

std::string features_json(const LevelSubject& subject, const MachineView& machine) {
    std::string usable = "[";
    std::string not_enabled = "[";
    for (const IsaFeature& feature : FEATURE_TABLE) {
        const FeatureState state = feature_state(feature, machine);
        // An absent feature goes into neither list, so readers of the JSON learn of it only by not
        // finding its name.
        if (state == FeatureState::Absent) continue;
        std::string& list = state == FeatureState::Usable ? usable : not_enabled;
        // Each list starts as "[", so a size above 1 means it already holds a name and needs a
        // comma.
        if (list.size() > 1) list += ',';
        append_json_string(list, feature.name);
    }
    std::string out = "{\"file\":";
    append_file(out, subject);
    out += ",\"features\":" + usable + "],\"not_enabled\":" + not_enabled + "],\"xcr0\":";
    append_xcr0(out, subject);
    out += ",\"avx10_version\":";
    const std::optional<unsigned> avx10 = avx10_version(machine);
    out += avx10 ? std::to_string(*avx10) : std::string("null");
    out += '}';
    return out;
}

std::string lacking_message(const LevelSubject& subject, const RequirementCheck& check,
                            IsaLevel required_level) {
    std::string text = subject.file ? name_for_message(*subject.file) : "this machine";
    text += ": ";
    std::string parts;
    // Puts "; " between the parts that are present, whichever of the three below turn out to
    // apply.
    const auto part = [&parts](const std::string& what) {
        if (!parts.empty()) parts += "; ";
        parts += what;
    };
    // The level comes first and names both the level reached and the one required; `level_lacks`
    // holds what stands between them.
    if (!check.level_met) {
        part(std::string(level_name(check.level)) + ", not " +
             std::string(level_name(required_level)) + ": lacks " + names_of(check.level_lacks));
    }
    std::vector<std::string_view> absent;
    check.append_written(absent, check.absent);
    if (!absent.empty())
        part("lacks " + joined(absent) + " (features the processor does not report)");
    std::vector<std::string_view> state;
    check.append_written(state, check.not_enabled);
    // Features whose state is not enabled and missing states share one list, because the same
    // closing phrase is true of both.
    append_names(state, check.states);
    if (!state.empty()) part("lacks " + joined(state) + " (state the system has not enabled)");
    // If nothing is lacking, the message stops after the colon, so this is for a check that was
    // not met.
    return text + parts;
}

std::string unchecked_state_message(const LevelSubject& subject, std::string_view requirement) {
    std::string text = subject.file ? name_for_message(*subject.file) : "this machine";
    text += ": meets ";
    text += requirement;
    return text + " on its processor's bits alone: XCR0 is not recorded";
}

}  // namespace qvl
