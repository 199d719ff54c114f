// SPDX-License-Identifier: MIT
// Says which x86-64 level (x86-64, v2, v3, v4) this machine, or a recorded one, can run.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion_cli.h"
#include "cpuid_sources.h"
#include "dump_batch.h"
#include "escaping.h"
#include "isa_level.h"
#include "level_output.h"
#include "platform.h"
#include "processor_snapshot.h"

namespace {
constexpr std::string_view kProgram = "qvl-isa-level";
constexpr std::string_view kUsage =
    "Usage: qvl-isa-level [--json] [--require LEVEL] [--] [DUMP...]\n"
    "       qvl-isa-level [--help | --version]\n"
    "Says which x86-64 level this machine can run, counting the state its system has enabled\n"
    "(XCR0), or the machine each DUMP, a CPUID dump, was recorded on. The first line is the\n"
    "level: x86-64, x86-64-v2, x86-64-v3, x86-64-v4, or none. DUMP '-' reads standard input;\n"
    "'--' ends the options.\n"
    "  --json            one JSON object per machine, a line each (JSON Lines)\n"
    "  --require LEVEL   exit 0 when every machine runs LEVEL, 1 when one does not (named on\n"
    "                    standard error with what it lacks); alone it prints nothing, with\n"
    "                    --json each line also says whether it \"meets\" LEVEL and what it\n"
    "                    \"lacks\"\n"
    "LEVEL is x86-64 (or x86-64-v1), x86-64-v2, x86-64-v3 or x86-64-v4.\n";
constexpr int kExitBelowLevel = 1;

struct Options {
    bool json = false;
    std::optional<qvl::IsaLevel> require;
};

// Writes one machine's answer and, under --require, judges it; returns whether it meets the
// required level. --require alone writes nothing on standard output.
bool answer(qvl::cli::CompanionOutput& out, const Options& options,
            const qvl::LevelSubject& subject, const qvl::LevelInput& input) {
    const qvl::LevelAssessment assessment = qvl::assess_level(input);
    std::optional<qvl::RequireVerdict> verdict;
    if (options.require) {
        verdict.emplace();
        verdict->meets = assessment.level >= *options.require;
        if (!verdict->meets) {
            verdict->lacks = qvl::lacking_for(*options.require, input);
            qvl::cli::complain(kProgram,
                               qvl::below_level_message(subject, assessment.level, *options.require,
                                                        verdict->lacks));
        } else if (subject.state_not_recorded && *options.require >= qvl::IsaLevel::V3) {
            qvl::cli::complain(kProgram, qvl::unchecked_state_message(subject, *options.require));
        }
    }
    if (options.json) {
        out.write(qvl::level_json(subject, assessment, verdict));
        out.end_line();
    } else if (!options.require) {
        qvl::write_level_text(out, subject, assessment);
    }
    return !verdict || verdict->meets;
}

int answer_for_this_machine(const Options& options) {
    const qvl::HardwareCpuid hardware;
    const qvl::ProcessorSnapshot snapshot(hardware);
    const qvl::LevelInput input{snapshot, qvl::enabled_state_of_this_system(snapshot), true};
    const qvl::LevelSubject subject{std::nullopt, input.xcr0, qvl::state_not_recorded(input)};
    qvl::cli::CompanionOutput out;
    const bool met = answer(out, options, subject, input);
    const int written = qvl::cli::finish_output(kProgram, out);
    return written != qvl::cli::kExitOk ? written : met ? qvl::cli::kExitOk : kExitBelowLevel;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool require_given = false;
    std::string required;
    std::vector<std::string> dumps;
    int status = qvl::cli::kExitUsage;
    if (!qvl::cli::parse_command_line(
            {kProgram, kUsage, "DUMP", false}, qvl::platform::command_line_arguments(argc, argv),
            {{"--json", &options.json}, {"--require", &require_given, &required, "LEVEL"}}, dumps,
            status)) {
        return status;
    }
    if (require_given) {
        options.require = qvl::level_from_name(required);
        if (!options.require) {
            qvl::cli::complain(kProgram, "unknown level '" + qvl::name_for_message(required) +
                                             "'; the levels are x86-64 (or x86-64-v1), "
                                             "x86-64-v2, x86-64-v3 and x86-64-v4");
            return qvl::cli::kExitUsage;
        }
    }
    if (dumps.empty()) return answer_for_this_machine(options);

    bool all_met = true;
    qvl::cli::CompanionOutput out;
    const int read_status = qvl::report_each_dump(
        {kProgram, options.json, !options.json && !options.require && dumps.size() > 1, true},
        dumps, out, [&](const std::string& file, const qvl::DumpReadResult& dump) {
            const qvl::ProcessorSnapshot snapshot(dump.answers);
            const qvl::LevelInput input{snapshot, dump.xcr0, dump.long_mode};
            const qvl::LevelSubject subject{file, dump.xcr0, qvl::state_not_recorded(input)};
            all_met = answer(out, options, subject, input) && all_met;
        });
    if (read_status != qvl::cli::kExitOk) return read_status;
    return all_met ? qvl::cli::kExitOk : kExitBelowLevel;
}
