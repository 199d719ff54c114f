// SPDX-License-Identifier: MIT
// Says which x86-64 level (x86-64, v2, v3, v4) and which features this machine, or a recorded
// one, has, and whether it meets a requirement.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion_cli.h"
#include "cpuid_sources.h"
#include "dump_batch.h"
#include "escaping.h"
#include "isa_level.h"
#include "level_output.h"
#include "machine_features.h"
#include "platform.h"
#include "processor_snapshot.h"
#include "requirement.h"

namespace {
// Judges this machine, or each recorded dump, and answers with its level, its features or a
// verdict on a requirement. Both sources are reduced to a MachineView and a LevelSubject and go
// through the same `answer` function, which writes the result and says whether the requirement
// holds. main checks the options and merges the --require lists before any machine is looked at.
// The exit code then ranks failures to read or write above an unmet requirement.
constexpr std::string_view kProgram = "qvl-isa-level";
constexpr std::string_view kUsage =
    "Usage: qvl-isa-level [--json] [--require LIST | --features] [--] [DUMP...]\n"
    "       qvl-isa-level [--help | --version]\n"
    "Says which x86-64 level this machine can run, counting the state its system has enabled\n"
    "(XCR0), or the machine each DUMP, a CPUID dump, was recorded on. The first line is the\n"
    "level: x86-64, x86-64-v2, x86-64-v3, x86-64-v4, or none. DUMP '-' reads standard input;\n"
    "'--' ends the options.\n"
    "  --json            one JSON object per machine, a line each (JSON Lines)\n"
    "  --features        every instruction-set feature by name, and whether the machine has\n"
    "                    it, as yes, no, or not enabled (XCR0 lacks its state)\n"
    "  --require LIST    exit 0 when every machine has all of LIST, 1 when one does not (named\n"
    "                    on standard error with what it lacks); alone it prints nothing, with\n"
    "                    --json each line also says whether it \"meets\" LIST and what it\n"
    "                    \"lacks\"\n"
    "LIST is a level, feature names, or both, separated by commas, in any case: x86-64-v3,aes.\n"
    "Given more than once, every LIST must hold. The levels are x86-64 (or x86-64-v1),\n"
    "x86-64-v2, x86-64-v3 and x86-64-v4; --features lists the feature names, and the names\n"
    "qvl-sysinfo prints (SHA, LZCNT, SSE4.1) are taken too.\n";
// This is an answer, not an error: the run worked, but a machine lacks something that --require
// asked for.
constexpr int kExitBelowLevel = 1;

// The parser sets only the two flags. `require` is filled in by main after every LIST has been
// accepted, and it stays empty without --require.
struct Options {
    bool json = false;
    bool features = false;
    std::optional<qvl::Requirement> require;
};

// Writes one machine's answer and, under --require, judges it; returns whether it meets the
// requirement. --require alone writes nothing on standard output.
bool answer(qvl::cli::CompanionOutput& out, const Options& options,
            const qvl::LevelSubject& subject, const qvl::MachineView& machine) {
    // main rejects --features together with --require, so there is nothing to judge here and
    // returning true leaves the exit code alone.
    if (options.features) {
        if (options.json) {
            out.write(qvl::features_json(subject, machine));
            out.end_line();
        } else {
            qvl::write_features_text(out, subject, machine);
        }
        return true;
    }
    // Stays empty without --require, which also makes level_json leave out "meets" and "lacks".
    std::optional<qvl::RequireVerdict> verdict;
    if (options.require) {
        const qvl::RequirementCheck check = qvl::check_requirement(*options.require, machine);
        verdict = qvl::RequireVerdict{check.met(), check.names()};
        // At most one complaint is made per machine. A machine that meets the requirement while
        // its XCR0 is not recorded gets a notice, but it still counts as meeting it.
        if (!verdict->meets) {
            qvl::cli::complain(kProgram,
                               qvl::lacking_message(subject, check, options.require->level));
        } else if (subject.state_not_recorded && qvl::needs_state(*options.require)) {
            qvl::cli::complain(kProgram, qvl::unchecked_state_message(
                                             subject, qvl::format_requirement(*options.require)));
        }
    }
    const qvl::LevelAssessment assessment = qvl::assess_level(machine);
    if (options.json) {
        out.write(qvl::level_json(subject, assessment, verdict));
        out.end_line();
    } else if (!options.require) {
        qvl::write_level_text(out, subject, assessment);
    }
    // With no requirement every machine passes.
    return !verdict || verdict->meets;
}

// The snapshot and the view are built from `hardware`, so all three stay in scope until the answer
// is written. The subject has no file, which the output shows as null or "this machine".
int answer_for_this_machine(const Options& options) {
    const qvl::HardwareCpuid hardware;
    const qvl::ProcessorSnapshot snapshot(hardware);
    const qvl::MachineView machine{snapshot, qvl::enabled_state_of_this_system(snapshot), true,
                                   &hardware};
    const qvl::LevelSubject subject{std::nullopt, machine.xcr0, qvl::state_not_recorded(machine)};
    qvl::cli::CompanionOutput out;
    const bool met = answer(out, options, subject, machine);
    const int written = qvl::cli::finish_output(kProgram, out);
    // A failed write outranks the verdict: a machine that falls short gives 1 only if its output
    // was written, and otherwise the code of the write failure.
    return written != qvl::cli::kExitOk ? written : met ? qvl::cli::kExitOk : kExitBelowLevel;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool require_given = false;
    std::string required;
    std::vector<std::string> every_required;
    std::vector<std::string> dumps;
    int status = qvl::cli::kExitUsage;
    if (!qvl::cli::parse_command_line(
            {kProgram, kUsage, "DUMP", false}, qvl::platform::command_line_arguments(argc, argv),
            {{"--json", &options.json},
             {"--features", &options.features},
             {"--require", &require_given, &required, "LIST", &every_required}},
            dumps, status)) {
        return status;
    }
    // Tested before any LIST is parsed, so the clash is reported even when a LIST is wrong too.
    if (require_given && options.features) {
        qvl::cli::complain(kProgram, "--features and --require cannot be combined; see '" +
                                         std::string(kProgram) + " --help'");
        return qvl::cli::kExitUsage;
    }
    if (require_given) {
        // Each --require adds to the requirement: all of them must hold.
        qvl::Requirement requirement;
        // Each LIST is added to the same requirement, so "--require x86-64-v3 --require aes" asks
        // for both. The first bad LIST ends the run before any machine is judged.
        for (const std::string& list : every_required) {
            std::string problem;
            if (!qvl::add_requirement(list, requirement, problem)) {
                qvl::cli::complain(kProgram, problem);
                return qvl::cli::kExitUsage;
            }
        }
        options.require = std::move(requirement);
    }
    if (dumps.empty()) return answer_for_this_machine(options);

    bool all_met = true;
    qvl::cli::CompanionOutput out;
    // The third setting is true only for plain text about two or more dumps; under --json or
    // --require it is false.
    const int read_status = qvl::report_each_dump(
        {kProgram, options.json, !options.json && !options.require && dumps.size() > 1, true},
        dumps, out, [&](const std::string& file, const qvl::DumpReadResult& dump) {
            const qvl::ProcessorSnapshot snapshot(dump.answers);
            const qvl::MachineView machine{snapshot, dump.xcr0, dump.long_mode, &dump.answers};
            const qvl::LevelSubject subject{file, dump.xcr0, qvl::state_not_recorded(machine)};
            // `answer` has to stay on the left of &&. The other way round, the first machine to
            // fall short would short-circuit the rest, and later dumps would get neither output
            // nor complaint. With three dumps of which the second fails, `all_met` goes true,
            // false, false, and the third is still answered.
            all_met = answer(out, options, subject, machine) && all_met;
        });
    // Trouble in reading or reporting a dump outranks an unmet requirement, so 1 is returned only
    // if this step succeeded.
    if (read_status != qvl::cli::kExitOk) return read_status;
    return all_met ? qvl::cli::kExitOk : kExitBelowLevel;
}
