// SPDX-License-Identifier: MIT
// How qvl-isa-level tells a processor's level and features: lines for people, JSON Lines for
// scripts, and the complaints of --require.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isa_level.h"
#include "machine_features.h"
#include "report_stream.h"
#include "requirement.h"

namespace qvl {

// Where a processor's answers came from, for the output.
struct LevelSubject {
    std::optional<std::string_view> file;  // none for the processor this program runs on
    std::optional<std::uint64_t> xcr0;
    // The system uses XSAVE, but the dump does not say which state it enabled.
    bool state_not_recorded = false;
};

// How a processor fares against --require.
struct RequireVerdict {
    bool meets = false;
    std::vector<std::string_view> lacks;
};

// The level's name alone on the first line, so that `$(qvl-isa-level | head -n 1)` is the
// level; then what the next level up lacks, and whether the system's state was counted.
void write_level_text(ReportStream& out, const LevelSubject& subject,
                      const LevelAssessment& assessment);

// {"file":...,"level":...,"cpu_level":...,"xcr0":...,"missing":[...]} without the newline;
// under --require, with "meets" and "lacks" after them.
std::string level_json(const LevelSubject& subject, const LevelAssessment& assessment,
                       const std::optional<RequireVerdict>& verdict = std::nullopt);

// One line per feature of the table, in its order: the name in 20 columns, then "yes", "no",
// or "not enabled (XCR0 lacks its state)"; AVX10 with its version.
void write_features_text(ReportStream& out, const LevelSubject& subject,
                         const MachineView& machine);

// {"file":...,"features":[...],"not_enabled":[...],"xcr0":...,"avx10_version":...}.
std::string features_json(const LevelSubject& subject, const MachineView& machine);

// "FILE: x86-64-v2, not x86-64-v3: lacks AVX AVX2 ... (features the processor does not
// report)", then "; lacks aes (...)" for features, for a processor that lacks something.
std::string lacking_message(const LevelSubject& subject, const RequirementCheck& check,
                            IsaLevel required_level);

// "FILE: meets x86-64-v3 on its processor's bits alone: XCR0 is not recorded", so that a fleet
// check knows what it did not check.
std::string unchecked_state_message(const LevelSubject& subject, std::string_view requirement);

}  // namespace qvl
