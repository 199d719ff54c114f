// SPDX-License-Identifier: MIT
// How qvl-isa-level tells a processor's level: lines for people, JSON Lines for scripts, and
// the complaint of --require.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isa_level.h"
#include "report_stream.h"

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
    std::vector<const LevelRequirement*> lacks;
};

// The level's name alone on the first line, so that `$(qvl-isa-level | head -n 1)` is the
// level; then what the next level up lacks, and whether the system's state was counted.
void write_level_text(ReportStream& out, const LevelSubject& subject,
                      const LevelAssessment& assessment);

// {"file":...,"level":...,"cpu_level":...,"xcr0":...,"missing":[...]} without the newline;
// under --require, with "meets" and "lacks" after them.
std::string level_json(const LevelSubject& subject, const LevelAssessment& assessment,
                       const std::optional<RequireVerdict>& verdict = std::nullopt);

// "FILE: x86-64-v2, not x86-64-v3: lacks AVX AVX2 ..." for a processor below `target`.
std::string below_level_message(const LevelSubject& subject, IsaLevel level, IsaLevel target,
                                const std::vector<const LevelRequirement*>& lacking);

// "FILE: meets x86-64-v3 on its processor's bits alone: XCR0 is not recorded", so that a fleet
// check knows what it did not check.
std::string unchecked_state_message(const LevelSubject& subject, IsaLevel target);

}  // namespace qvl
