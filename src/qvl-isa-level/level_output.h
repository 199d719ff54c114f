// SPDX-License-Identifier: MIT
// How qvl-isa-level tells a processor's level: lines for people, JSON Lines for scripts, and
// the complaint of --require.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "isa_level.h"
#include "report_stream.h"

namespace qvl {

// Where a processor's answers came from, for the output.
struct LevelSubject {
    std::optional<std::string_view> file;  // none for the processor this program runs on
    std::optional<std::uint64_t> xcr0;
};

// The level's name alone on the first line, so that `$(qvl-isa-level | head -n 1)` is the
// level; then what the next level up lacks, and whether the system's state was counted.
void write_level_text(ReportStream& out, const LevelSubject& subject,
                      const LevelAssessment& assessment);

// {"file":...,"level":...,"cpu_level":...,"xcr0":...,"missing":[...]} without the newline.
std::string level_json(const LevelSubject& subject, const LevelAssessment& assessment);

// "FILE: x86-64-v2, not x86-64-v3: lacks AVX AVX2 ..." for a processor below `target`.
std::string below_level_message(const LevelSubject& subject, IsaLevel level, IsaLevel target,
                                const std::vector<const LevelRequirement*>& lacking);

}  // namespace qvl
