// SPDX-License-Identifier: MIT
#include "needs_output.h"

#include <array>
#include <cstdio>

#include "escaping.h"

namespace qvl {
namespace {

// Turns finished answers into output: for one binary, for an artefact made of several objects, and
// for a named machine, each as lines of text through a ReportStream or as one JSON object returned
// as a string. The JSON is assembled by hand, so the order of the appends is the shape of the
// result, and each helper counts on its caller having written the part before it. Text and JSON
// for a binary share verdict_of, and those for an artefact share artefact_verdict, which keeps the
// two forms in agreement. The dispatch, summary and function pointers are dereferenced directly,
// so they must be set before the call.
constexpr std::size_t kFunctionsShown = 3;

std::string hex_address(std::uint64_t address) {
    // The longest result is "0x", 16 hex digits and the terminator, 19 characters, so 24 leaves
    // room and nothing is cut.
    std::array<char, 24> text{};
    // The cast makes the argument match %llx on platforms where std::uint64_t is unsigned long. An
    // address of 4096 gives "0x1000".
    std::snprintf(text.data(), text.size(), "0x%llx", static_cast<unsigned long long>(address));
    return text.data();
}

// A function without a name is shown by its start address. A real name goes through
// name_for_message first, and needs_json then passes the result through append_json_string as
// well.
std::string function_name(const CodeFunction& f) {
    return f.name.empty() ? hex_address(f.start) : name_for_message(f.name);
}

std::string_view kind_name(CodeKind kind) {
    switch (kind) {
        case CodeKind::Always:
            return "always";
        case CodeKind::Gated:
            return "gated";
        // Leaves the switch for the return below, which also catches a value outside the
        // enumerators. With no default label, compilers can warn when a new kind is not handled.
        case CodeKind::Unexplained:
            break;
    }
    return "unexplained";
}

// A template because the gated map holds counts and the unexplained map holds lists of functions.
// Only the key is read, and it must be a valid index into FEATURE_TABLE. An empty map gives [].
template <typename Map>
void append_feature_names(std::string& out, const Map& features) {
    out += '[';
    bool first = true;
    for (const auto& entry : features) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, FEATURE_TABLE[entry.first].name);
    }
    out += ']';
}

// " name name ...": what a machine lacks of a requirement, as the user wrote it.
void append_lacking(std::string& out, const RequirementCheck& check) {
    // Each name brings its own leading space, so the caller's text must end without one: "lacks"
    // becomes "lacks a b".
    for (const std::string_view name : check.names()) {
        out += ' ';
        out += name;
    }
}

// " name name ...": features by the table's names.
void append_features(std::string& out, const std::vector<std::uint16_t>& features) {
    for (const std::uint16_t f : features) {
        out += ' ';
        out += FEATURE_TABLE[f].name;
    }
}

enum class Verdict : std::uint8_t { Runs, MayFail, DoesNotRun };

// The requirement first; then what reached in no way the analysis explains may run.
Verdict verdict_of(const NeedsAnswer& answer) {
    // An unmet requirement outranks everything else, even when there is also unexplained code that
    // may fail.
    if (!answer.here.met()) return Verdict::DoesNotRun;
    // Undecoded bytes alone are enough for MayFail, so this verdict can come with an empty
    // may_fail list. write_needs_text relies on that to choose its wording.
    if (!answer.may_fail.empty() || !answer.dispatch->undecoded.empty()) return Verdict::MayFail;
    return Verdict::Runs;
}

// ,"runs_here":...,"verdict":...
void append_verdict_json(std::string& out, bool runs_here, Verdict verdict) {
    // The leading comma means an earlier member must already be in the object. runs_here reflects
    // the requirement alone, so it is true beside "may fail" as well as beside "runs".
    out += R"(,"runs_here":)";
    out += runs_here ? "true" : "false";
    out += R"(,"verdict":)";
    switch (verdict) {
        case Verdict::Runs:
            out += R"("runs")";
            break;
        case Verdict::MayFail:
            out += R"("may fail")";
            break;
        case Verdict::DoesNotRun:
            out += R"("does not run")";
            break;
    }
}

}  // namespace

// The requirement comes first and the verdict last. Sections in between are left out when they
// have nothing to show, unlike the JSON form, which keeps its keys.
void write_needs_text(ReportStream& out, const NeedsAnswer& answer, bool functions) {
    const DispatchResult& d = *answer.dispatch;
    out.write(format_requirement(d.requirement));
    out.end_line();
    if (d.marker) {
        out.write("marker: ");
        out.write(level_name(*d.marker));
        out.write(" (the loader refuses a machine below it)");
        out.end_line();
    }
    // A GOAMD64 level at the x86-64 baseline prints nothing. The number after "v" is the
    // enumerator's own value, so the values of IsaLevel must stay equal to Go's level numbers.
    if (d.go_level && *d.go_level > IsaLevel::X86_64) {
        out.write("go: GOAMD64=v" + std::to_string(static_cast<int>(*d.go_level)) +
                  " (its runtime refuses a machine below " + std::string(level_name(*d.go_level)) +
                  ")");
        out.end_line();
    }
    if (!d.gated.empty()) {
        std::string line = "gated:";
        for (const auto& [feature, count] : d.gated) {
            line += ' ';
            line += FEATURE_TABLE[feature].name;
            line += " (" + std::to_string(count) + (count == 1 ? " function)" : " functions)");
        }
        out.write(line);
        out.end_line();
    }
    for (const auto& [feature, users] : d.unexplained) {
        std::string line = "unexplained: ";
        line += FEATURE_TABLE[feature].name;
        line += " in ";
        // Names at most kFunctionsShown users. Five users give three names and then " and 2 more";
        // exactly three give the names with no tail.
        for (std::size_t i = 0; i < users.size() && i < kFunctionsShown; ++i) {
            line += i == 0 ? "" : ", ";
            line += function_name(*users[i]);
        }
        // The test also guards the subtraction, which is unsigned and would wrap to a huge number
        // for a shorter list.
        if (users.size() > kFunctionsShown) {
            line += " and " + std::to_string(users.size() - kFunctionsShown) + " more";
        }
        out.write(line);
        out.end_line();
    }
    if (!d.undecoded.empty()) {
        std::string line = "unexplained: bytes the decoder does not know at ";
        for (std::size_t i = 0; i < d.undecoded.size() && i < kFunctionsShown; ++i) {
            line += i == 0 ? "" : ", ";
            line += hex_address(d.undecoded[i]);
        }
        if (d.undecoded.size() > kFunctionsShown) {
            line += " and " + std::to_string(d.undecoded.size() - kFunctionsShown) + " more";
        }
        out.write(line);
        out.end_line();
    }
    // verdict_of does not read this list, so an entry here does not by itself change the last
    // line.
    if (!d.used.empty()) {
        std::string line = "used, not needed:";
        for (const std::string_view instruction : d.used) {
            line += ' ';
            line += instruction;
        }
        out.write(line + " (older processors run these as other instructions, or skip them)");
        out.end_line();
    }
    if (functions && !d.functions.empty()) {
        out.write("functions:");
        out.end_line();
        for (const FunctionNeeds& f : d.functions) {
            std::string line = "  " + function_name(*f.function) + " (";
            line += kind_name(f.kind);
            line += "):";
            for (const std::uint16_t n : f.needs) {
                line += ' ';
                line += FEATURE_TABLE[n].name;
            }
            out.write(line);
            out.end_line();
        }
    }
    std::string verdict = "this machine: ";
    switch (verdict_of(answer)) {
        case Verdict::DoesNotRun:
            verdict += "does not run it: lacks";
            append_lacking(verdict, answer.here);
            break;
        case Verdict::MayFail:
            // With no feature to name, the verdict came from undecoded bytes, and the sentence
            // that lists features would have nothing to list.
            if (answer.may_fail.empty()) {
                verdict +=
                    "runs it, but it may fail: it holds instructions the decoder does not "
                    "know";
                break;
            }
            verdict += "runs it, but it may fail: unexplained code uses";
            append_features(verdict, answer.may_fail);
            verdict += ", which this machine lacks";
            break;
        case Verdict::Runs:
            verdict += "runs it";
            break;
    }
    out.write(verdict);
    out.end_line();
}

// Lists are written in full here, without the limit of three that the text form applies. Apart
// from "functions", the keys are present in every result, with null or [] where there is no value.
std::string needs_json(const NeedsAnswer& answer, bool functions) {
    const DispatchResult& d = *answer.dispatch;
    std::string out = "{\"file\":";
    append_json_string(out, answer.file);
    out += ",\"format\":";
    // Any format other than Elf is written as "pe", so a further format would need its own case
    // here.
    out += answer.format == BinaryFormat::Elf ? "\"elf\"" : "\"pe\"";
    out += ",\"requirement\":";
    append_json_string(out, format_requirement(d.requirement));
    out += ",\"marker\":";
    if (d.marker) {
        append_json_string(out, level_name(*d.marker));
    } else {
        out += "null";
    }
    out += ",\"gated\":";
    // Only the feature names go out; the number of functions behind each one appears in the text
    // form alone.
    append_feature_names(out, d.gated);
    out += ",\"unexplained\":";
    append_feature_names(out, d.unexplained);
    out += ",\"used\":[";
    for (std::size_t i = 0; i < d.used.size(); ++i) {
        if (i != 0) out += ',';
        append_json_string(out, d.used[i]);
    }
    out += "],\"undecoded\":[";
    for (std::size_t i = 0; i < d.undecoded.size(); ++i) {
        if (i != 0) out += ',';
        // Written as a string, the address keeps all 64 bits even in JSON readers that hold
        // numbers as doubles.
        append_json_string(out, hex_address(d.undecoded[i]));
    }
    out += ']';
    append_verdict_json(out, answer.here.met(), verdict_of(answer));
    // The key is absent when functions were not asked for, and [] when they were asked for but
    // there are none.
    if (functions) {
        out += ",\"functions\":[";
        for (std::size_t i = 0; i < d.functions.size(); ++i) {
            const FunctionNeeds& f = d.functions[i];
            out += i == 0 ? "{\"function\":" : ",{\"function\":";
            append_json_string(out, function_name(*f.function));
            out += ",\"kind\":";
            append_json_string(out, kind_name(f.kind));
            out += ",\"features\":[";
            for (std::size_t j = 0; j < f.needs.size(); ++j) {
                if (j != 0) out += ',';
                append_json_string(out, FEATURE_TABLE[f.needs[j]].name);
            }
            out += "]}";
        }
        out += ']';
    }
    out += '}';
    return out;
}

namespace {

// Same order of precedence as verdict_of, but may_fail is a number of objects here, not a list of
// features.
Verdict artefact_verdict(const ArtefactAnswer& answer) {
    if (!answer.here.met()) return Verdict::DoesNotRun;
    return answer.may_fail != 0 ? Verdict::MayFail : Verdict::Runs;
}

}  // namespace

void write_artefact_text(ReportStream& out, const ArtefactAnswer& answer) {
    const ArtefactSummary& s = *answer.summary;
    out.write(format_requirement(s.requirement()));
    out.end_line();
    // The chain starts from a std::string so that each + joins text. With one object the line
    // reads "1 object: ", otherwise as in "3 objects: ".
    out.write(std::string(artefact_kind_name(s.kind)) + ", " + std::to_string(s.objects) +
              (s.objects == 1 ? " object: " : " objects: ") + std::to_string(s.clean) +
              " always-run code alone, " + std::to_string(s.gated) + " with gated code, " +
              std::to_string(s.unexplained) + " with unexplained code");
    out.end_line();
    for (const auto& [object, requirement] : s.set_by) {
        out.write("set by: " + name_for_message(object) + " (" + requirement + ")");
        out.end_line();
    }
    for (const auto& [program, requirement] : s.with_libraries) {
        out.write("with its libraries: " + name_for_message(program) + " (" + requirement + ")");
        out.end_line();
    }
    for (const auto& [library, needing] : s.not_found) {
        // A single needing object is named, several are only counted. front() is reached only when
        // the size is exactly 1, so an empty list is not touched and reads "0 objects".
        out.write("not found: " + name_for_message(library) + ", needed by " +
                  (needing.size() == 1 ? name_for_message(needing.front())
                                       : std::to_string(needing.size()) + " objects"));
        out.end_line();
    }
    for (const Declaration& d : s.declared) {
        std::string line = "declared: " + d.source + " (" + d.claim + ") for ";
        line += d.covers.size() == 1 ? name_for_message(d.covers.front())
                                     : std::to_string(d.covers.size()) + " objects";
        line += ": ";
        line += claim_verdict_name(d.verdict);
        if (!d.remark.empty()) line += "; " + d.remark;
        out.write(line);
        out.end_line();
    }
    for (const ArtefactNote& note : s.notes) {
        out.write("passed by: " + name_for_message(note.where) + ": " + note.what);
        out.end_line();
    }
    // An error adds a line but does not end the report: the verdict below is still printed from
    // what the summary holds.
    if (!s.error.empty()) {
        out.write("stopped: " + s.error);
        out.end_line();
    }
    std::string verdict = "this machine: ";
    switch (artefact_verdict(answer)) {
        case Verdict::DoesNotRun:
            verdict += "does not run all of it: lacks";
            append_lacking(verdict, answer.here);
            break;
        case Verdict::MayFail:
            verdict += "runs it, but it may fail: " + std::to_string(answer.may_fail) +
                       " of its objects hold unexplained code that uses what this machine lacks";
            break;
        case Verdict::Runs:
            verdict += "runs it";
            break;
    }
    out.write(verdict);
    out.end_line();
}

// ,"KEY":[{"A":...,"B":...},...], each row's two strings as `strings` gives them.
template <typename Rows, typename Strings>
void append_string_pairs(std::string& out, std::string_view key,
                         std::pair<std::string_view, std::string_view> names, const Rows& rows,
                         Strings strings) {
    // The key is copied as it stands, so it must need no escaping, while the two member names and
    // the values go through append_json_string.
    out += ",\"";
    out += key;
    out += "\":[";
    bool first = true;
    for (const auto& row : rows) {
        // These are views, so `strings` must point them at storage that outlives the call, such as
        // the row itself, and not at a temporary string.
        const std::pair<std::string_view, std::string_view> both = strings(row);
        out += first ? "{" : ",{";
        first = false;
        append_json_string(out, names.first);
        out += ':';
        append_json_string(out, both.first);
        out += ',';
        append_json_string(out, names.second);
        out += ':';
        append_json_string(out, both.second);
        out += '}';
    }
    out += ']';
}

std::string artefact_json(const ArtefactAnswer& answer) {
    const ArtefactSummary& s = *answer.summary;
    std::string out = "{\"artefact\":";
    append_json_string(out, s.name);
    out += ",\"kind\":";
    append_json_string(out, artefact_kind_name(s.kind));
    out += ",\"requirement\":";
    append_json_string(out, format_requirement(s.requirement()));
    // The first key opens the "objects" object and the next three add to it; the brace after the
    // loop closes it. Counts 3, 1, 1, 1 give
    // "objects":{"total":3,"clean":1,"gated":1,"unexplained":1}. The first element spells out its
    // type because the list's type cannot be deduced from bare braces alone.
    for (const auto& [key, count] :
         {std::pair<std::string_view, std::size_t>{R"(,"objects":{"total":)", s.objects},
          {R"(,"clean":)", s.clean},
          {R"(,"gated":)", s.gated},
          {R"(,"unexplained":)", s.unexplained}}) {
        out += key;
        out += std::to_string(count);
    }
    out += R"(},"declared":[)";
    for (std::size_t i = 0; i < s.declared.size(); ++i) {
        const Declaration& d = s.declared[i];
        out += i == 0 ? R"({"source":)" : R"(,{"source":)";
        append_json_string(out, d.source);
        out += R"(,"claim":)";
        append_json_string(out, d.claim);
        out += R"(,"covers":[)";
        for (std::size_t k = 0; k < d.covers.size(); ++k) {
            if (k != 0) out += ',';
            append_json_string(out, d.covers[k]);
        }
        out += R"(],"verdict":)";
        append_json_string(out, claim_verdict_name(d.verdict));
        // The "remark" key is left out when there is no remark, while "reference" is written even
        // when empty.
        if (!d.remark.empty()) {
            out += R"(,"remark":)";
            append_json_string(out, d.remark);
        }
        out += R"(,"reference":)";
        append_json_string(out, d.reference);
        out += '}';
    }
    out += ']';
    // Takes the row by reference on purpose: by value, the returned views would point into a copy
    // that is gone when the lambda returns.
    const auto pair = [](const auto& p) {
        return std::pair<std::string_view, std::string_view>(p.first, p.second);
    };
    append_string_pairs(out, "set_by", {"object", "requirement"}, s.set_by, pair);
    append_string_pairs(out, "skipped", {"member", "why"}, s.notes, [](const ArtefactNote& n) {
        return std::pair<std::string_view, std::string_view>(n.where, n.what);
    });
    // Without s.libraries both keys are absent; with it they are present even when empty, so a
    // reader can tell the two cases apart.
    if (s.libraries) {
        append_string_pairs(out, "with_libraries", {"program", "requirement"}, s.with_libraries,
                            pair);
        out += R"(,"not_found":[)";
        for (std::size_t i = 0; i < s.not_found.size(); ++i) {
            out += i == 0 ? "{\"library\":" : ",{\"library\":";
            append_json_string(out, s.not_found[i].first);
            out += ",\"needed_by\":[";
            // Lists each needing object, where the text form gives only a count once there is more
            // than one.
            for (std::size_t k = 0; k < s.not_found[i].second.size(); ++k) {
                if (k != 0) out += ',';
                append_json_string(out, s.not_found[i].second[k]);
            }
            out += "]}";
        }
        out += ']';
    }
    out += ",\"error\":";
    if (s.error.empty()) {
        out += "null";
    } else {
        append_json_string(out, s.error);
    }
    append_verdict_json(out, answer.here.met(), artefact_verdict(answer));
    out += '}';
    return out;
}

// Follows the same precedence as the other verdicts, but decides from the check and may_fail
// alone, with no case for undecoded bytes.
void write_machine_text(ReportStream& out, const MachineVerdict& verdict) {
    std::string line = "on " + name_for_message(verdict.machine) + ": ";
    if (!verdict.check.met()) {
        line += "does not run it: lacks";
        append_lacking(line, verdict.check);
    } else if (!verdict.may_fail.empty()) {
        line += "runs it, but it may fail: unexplained code uses";
        append_features(line, verdict.may_fail);
    } else {
        line += "runs it";
    }
    out.write(line);
    out.end_line();
}

std::string machine_json(const MachineVerdict& verdict) {
    std::string out = R"({"file":)";
    append_json_string(out, verdict.file);
    out += R"(,"machine":)";
    append_json_string(out, verdict.machine);
    out += R"(,"runs":)";
    // This flag comes from runs_for_certain, while the verdict string below is chosen here from
    // the check and may_fail. A change to either rule has to keep the two consistent.
    out += runs_for_certain(verdict) ? "true" : "false";
    out += R"(,"verdict":)";
    out += !verdict.check.met()        ? R"("does not run")"
           : !verdict.may_fail.empty() ? R"("may fail")"
                                       : R"("runs")";
    // Both lists are written whatever the verdict, so "may_fail" can hold names even when the
    // verdict is "does not run".
    out += R"(,"lacks":[)";
    bool first = true;
    for (const std::string_view name : verdict.check.names()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
    }
    out += R"(],"may_fail":[)";
    for (std::size_t i = 0; i < verdict.may_fail.size(); ++i) {
        if (i != 0) out += ',';
        append_json_string(out, FEATURE_TABLE[verdict.may_fail[i]].name);
    }
    out += "]}";
    return out;
}

}  // namespace qvl
