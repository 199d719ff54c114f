// SPDX-License-Identifier: MIT
// How qvl-needs tells what a binary needs: lines for people, JSON Lines for scripts.
#pragma once

#include <string>
#include <string_view>

#include "artefact_summary.h"
#include "binary_image.h"
#include "dispatch_analysis.h"
#include "machine_features.h"
#include "report_stream.h"

namespace qvl {

// What a binary is, once read and sorted, and how this machine fares with it.
struct NeedsAnswer {
    std::string_view file;  // as given
    BinaryFormat format = BinaryFormat::Elf;
    const DispatchResult* dispatch = nullptr;
    RequirementCheck here;                // this machine against the requirement
    std::vector<std::uint16_t> may_fail;  // unexplained features this machine lacks
};

// The requirement alone on the first line, so that
// `qvl-isa-level --require "$(qvl-needs ./app | head -n 1)" hosts/*.cpuid` checks a fleet. With
// `functions`, each function that needs more than x86-64 follows, before the verdict.
void write_needs_text(ReportStream& out, const NeedsAnswer& answer, bool functions);

// {"file":...,"format":...,"requirement":...,"marker":...,"gated":[...],"unexplained":[...],
// "used":[...],"undecoded":[...],"runs_here":...,"verdict":...} and, with `functions`,
// "functions":[...].
std::string needs_json(const NeedsAnswer& answer, bool functions);

// An artefact as a whole, as its objects left it, and how this machine fares with it.
struct ArtefactAnswer {
    const ArtefactSummary* summary = nullptr;
    RequirementCheck here;
    std::size_t may_fail = 0;  // objects whose unexplained code uses what this machine lacks
};

// The joined requirement alone on the first line, as for a file; then the counts, the
// objects that set the requirement, what was passed by, and the verdict.
void write_artefact_text(ReportStream& out, const ArtefactAnswer& answer);

// How one recorded machine fares with what a file or an artefact needs.
struct MachineVerdict {
    std::string_view file;
    std::string_view machine;  // the dump, as given
    RequirementCheck check;
    std::vector<std::uint16_t> may_fail;  // unexplained features the machine lacks
};

// "on MACHINE: runs it", "on MACHINE: does not run it: lacks ...", or "on MACHINE: runs it,
// but it may fail: unexplained code uses ...".
void write_machine_text(ReportStream& out, const MachineVerdict& verdict);

// {"file":...,"machine":...,"runs":...,"verdict":...,"lacks":[...],"may_fail":[...]}
std::string machine_json(const MachineVerdict& verdict);

// Whether the machine runs it for certain: the requirement met and nothing unexplained lacking.
[[nodiscard]] inline bool runs_for_certain(const MachineVerdict& verdict) {
    return verdict.check.met() && verdict.may_fail.empty();
}

// {"artefact":...,"kind":...,"requirement":...,"objects":{...},"declared":[...],
// "set_by":[...],"skipped":[...],"error":...,"verdict":...}
std::string artefact_json(const ArtefactAnswer& answer);

}  // namespace qvl
