// SPDX-License-Identifier: MIT
#include "level_output.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "escaping.h"

namespace qvl {
namespace {

std::string names_of(const std::vector<const LevelRequirement*>& requirements) {
    std::string text;
    for (const LevelRequirement* r : requirements) {
        if (!text.empty()) text += ' ';
        text += r->name;
    }
    // A shortfall is one or the other (see `shortfall`): say which.
    const bool state = std::any_of(requirements.begin(), requirements.end(),
                                   [](const LevelRequirement* r) { return is_system_state(*r); });
    return text + (state ? " (state the system has not enabled)"
                         : " (features the processor does not report)");
}

void append_names(std::string& out, const std::vector<const LevelRequirement*>& requirements) {
    out += '[';
    for (std::size_t i = 0; i < requirements.size(); ++i) {
        if (i != 0) out += ',';
        append_json_string(out, requirements[i]->name);
    }
    out += ']';
}

IsaLevel next_level(IsaLevel level) {
    return static_cast<IsaLevel>(static_cast<int>(level) + 1);
}

}  // namespace

void write_level_text(ReportStream& out, const LevelSubject& subject,
                      const LevelAssessment& assessment) {
    out.write(level_name(assessment.level));
    out.end_line();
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
    if (subject.file) {
        append_json_string(out, *subject.file);
    } else {
        out += "null";
    }
    out += ",\"level\":";
    append_json_string(out, level_name(assessment.level));
    out += ",\"cpu_level\":";
    append_json_string(out, level_name(assessment.cpu_level));
    out += ",\"xcr0\":";
    if (subject.xcr0) {
        std::array<char, 32> text{};
        std::snprintf(text.data(), text.size(), "\"0x%016llx\"",
                      static_cast<unsigned long long>(*subject.xcr0));
        out += text.data();
    } else {
        out += "null";
    }
    out += ",\"missing\":";
    append_names(out, assessment.missing);
    if (verdict) {
        out += ",\"meets\":";
        out += verdict->meets ? "true" : "false";
        out += ",\"lacks\":";
        append_names(out, verdict->lacks);
    }
    out += '}';
    return out;
}

std::string below_level_message(const LevelSubject& subject, IsaLevel level, IsaLevel target,
                                const std::vector<const LevelRequirement*>& lacking) {
    std::string text = subject.file ? name_for_message(*subject.file) : "this machine";
    text += ": ";
    text += level_name(level);
    text += ", not ";
    text += level_name(target);
    text += ": lacks ";
    return text + names_of(lacking);
}

std::string unchecked_state_message(const LevelSubject& subject, IsaLevel target) {
    std::string text = subject.file ? name_for_message(*subject.file) : "this machine";
    text += ": meets ";
    text += level_name(target);
    return text + " on its processor's bits alone: XCR0 is not recorded";
}

}  // namespace qvl
