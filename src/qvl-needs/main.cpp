// SPDX-License-Identifier: MIT
// Says what an x86-64 program or library (ELF or PE) needs of the processor, apart from the
// code it runs only after checking the processor, and whether this machine has it.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_members.h"
#include "artefact.h"
#include "artefact_summary.h"
#include "binary_image.h"
#include "code_map.h"
#include "companion_cli.h"
#include "cpuid_dump.h"
#include "cpuid_sources.h"
#include "dispatch_analysis.h"
#include "escaping.h"
#include "machine_features.h"
#include "needs_output.h"
#include "platform.h"
#include "processor_snapshot.h"
#include "program_libraries.h"
#include "progress_line.h"
#include "report_json.h"

namespace {
constexpr std::string_view kProgram = "qvl-needs";
constexpr std::string_view kUsage =
    "Usage: qvl-needs [--json] [--functions] [--with-libraries] [--on DUMP... --] [--] FILE...\n"
    "       qvl-needs --requirement [--with-libraries] [--] FILE...\n"
    "       qvl-needs [--help | --version]\n"
    "Says what each FILE, an x86-64 program or library (ELF or PE), needs of the processor:\n"
    "the features that its always-run code uses, apart from code it runs only after checking\n"
    "the processor. The first line is the requirement as qvl-isa-level --require takes it;\n"
    "then the level the file declares, the features of its checked (gated) code and of code\n"
    "reached in no way it can explain, and whether this machine runs it. A directory, an\n"
    "archive (.deb, .rpm, wheel, zip, .conda, tar) or a container image (OCI, docker save)\n"
    "gets the joined requirement of the objects inside first, then each object's answer as\n"
    "ARCHIVE:path. FILE '-' reads standard input, up to 1 GiB. '--' ends the options.\n"
    "  --json       one JSON object per FILE, a line each (JSON Lines)\n"
    "  --functions  each function that needs more than x86-64, its kind and its features\n"
    "  --with-libraries  a program with the libraries the loader loads with it, found as it\n"
    "               finds them (in an artefact, in its own tree): its requirement and theirs\n"
    "  --on DUMP... --  also whether each machine recorded in a DUMP (qvl-cpuid-dump) runs\n"
    "               each FILE: a line each; exit 1 where one does not run one for certain\n"
    "  --requirement  only the requirement of all FILEs joined, on one line\n"
    "  --unpack-limit SIZE  the most one archive may unpack in all (512M, 32G; 16G)\n";

// --on: a machine does not run a file for certain (it lacks what it needs, or what its
// unexplained code uses).
constexpr int kExitSomeMachineDoesNotRun = 1;

// Files bigger than this are not programs anyone runs; reading them would only use memory.
constexpr std::uint64_t kLargestFile = std::uint64_t{4} << 30U;
// Standard input is copied into memory, where a regular file is mapped: it gets less room.
constexpr std::uint64_t kLargestInput = std::uint64_t{1} << 30U;

struct FileBytes {
    qvl::platform::MappedFile mapped;
    std::string copy;  // of what could not be mapped
    std::string error;

    [[nodiscard]] std::string_view bytes() const {
        return mapped.mapped() ? mapped.bytes() : std::string_view(copy);
    }
};

// Reads all of the open `file`, up to `limit` bytes; `shown` names it in messages.
void read_all(std::FILE* file, const std::string& shown, std::uint64_t limit, FileBytes& result) {
    const std::string too_large = shown + ": larger than " + std::to_string(limit >> 30U) + " GiB";
    result.mapped = qvl::platform::MappedFile::of(file);
    if (result.mapped.bytes().size() > limit) {
        result.error = too_large;
        return;
    }
    std::array<char, 1 << 16> chunk{};
    std::size_t got = 0;
    while (!result.mapped.mapped() &&
           (got = std::fread(chunk.data(), 1, chunk.size(), file)) != 0) {
        if (result.copy.size() + got > limit) {
            result.error = too_large;
            return;
        }
        result.copy.append(chunk.data(), got);
    }
    if (std::ferror(file) != 0) result.error = "cannot read " + shown + ": " + std::strerror(errno);
}

// `shown` is the name as messages show it. Only regular files are read, and standard input
// for '-': a FIFO would wait for a writer and a device could be read without end.
FileBytes read_whole(const std::string& path, const std::string& shown) {
    FileBytes result;
    if (path == "-") {
        qvl::platform::use_binary_input(stdin);
        read_all(stdin, shown, kLargestInput, result);
        return result;
    }
    std::string kind;
    std::FILE* file = qvl::platform::open_regular_file(path, kind);
    if (file == nullptr) {
        result.error = !kind.empty() ? shown + ": " + kind + ", not a regular file"
                                     : "cannot open " + shown + ": " + std::strerror(errno);
        return result;
    }
    read_all(file, shown, kLargestFile, result);
    std::fclose(file);
    return result;
}

// Where decoding stands: the line that shows it, and the mapped file whose pages it reads.
struct Decoding {
    qvl::ProgressLine& progress;
    const qvl::platform::MappedFile* file;
    unsigned reports = 0;  // one for each MiB or so decoded
};

void show_decoded(double fraction, void* context) {
    auto& d = *static_cast<Decoding*>(context);
    d.progress.decoded(fraction);
    // Each function is decoded from its own bytes, in address order: what is read once is
    // let go, and a browser's peak is its map's, not its map's and its code's.
    if (d.file != nullptr && ++d.reports % 32 == 0) d.file->drop_resident();
}

void show_analysing(std::string_view stage, double fraction, void* context) {
    static_cast<qvl::ProgressLine*>(context)->analysing(stage, fraction);
}

// The line that names a file's answer where there are several, as head(1) names them.
void write_header(qvl::ReportStream& out, const std::string& shown, bool first) {
    out.write(first ? "==> " : "\n==> ");
    out.write(shown);
    out.write(" <==\n");
}

// A recorded machine of --on, kept where its view of it can point.
struct Machine {
    std::string name;
    qvl::DumpReadResult dump;
    std::unique_ptr<qvl::ProcessorSnapshot> snapshot;
    std::unique_ptr<qvl::MachineView> view;
};

// What every answer shares.
struct Run {
    bool json = false;
    bool functions = false;
    bool libraries = false;  // a program is answered with the libraries it loads
    bool on_terminal = false;
    const qvl::MachineView* here = nullptr;
    const std::vector<std::unique_ptr<Machine>>* machines = nullptr;  // of --on
    bool all_run = true;       // every machine runs every file for certain
    qvl::UnpackLimits limits;  // of what one artefact may unpack
};

// What a file or an artefact needs, for the machines it is held against and for the joined
// requirement.
struct Needs {
    std::vector<std::uint16_t> always;
    qvl::IsaLevel marker = qvl::IsaLevel::None;
    std::vector<std::uint16_t> unexplained;
    bool answered = false;

    void add(const std::vector<std::uint16_t>& features, std::optional<qvl::IsaLevel> level,
             const std::vector<std::uint16_t>& unexplained_features) {
        join(always, features);
        join(unexplained, unexplained_features);
        if (level) marker = std::max(marker, *level);
        answered = true;
    }
    void add(const Needs& other) {
        if (other.answered) add(other.always, other.marker, other.unexplained);
    }

  private:
    static void join(std::vector<std::uint16_t>& into, const std::vector<std::uint16_t>& more) {
        std::vector<std::uint16_t> both;
        std::set_union(into.begin(), into.end(), more.begin(), more.end(),
                       std::back_inserter(both));
        into = std::move(both);
    }
};

// How each machine of --on fares with what `file` needs.
void answer_machines(Run& run, const std::string& file, const Needs& needs,
                     qvl::ReportStream& out) {
    if (run.machines == nullptr) return;
    const qvl::Requirement requirement = qvl::requirement_of(needs.always, needs.marker);
    for (const auto& machine : *run.machines) {
        qvl::MachineVerdict verdict{
            file, machine->name, qvl::check_requirement(requirement, *machine->view), {}};
        for (const std::uint16_t f : needs.unexplained) {
            if (qvl::feature_state(qvl::FEATURE_TABLE[f], *machine->view) !=
                qvl::FeatureState::Usable) {
                verdict.may_fail.push_back(f);
            }
        }
        run.all_run = qvl::runs_for_certain(verdict) && run.all_run;
        if (run.json) {
            out.write(qvl::machine_json(verdict));
            out.end_line();
        } else {
            qvl::write_machine_text(out, verdict);
        }
    }
}

// One object read: its answer written to `out` after a header where `header` is set, and
// added to `summary` where there is one. Returns "" or what is wrong with it.
std::string answer_object(Run& run, const std::string& name, const std::string& shown,
                          std::string_view bytes, const qvl::platform::MappedFile* mapped,
                          qvl::ReportStream& out, bool header, bool& first,
                          qvl::ArtefactSummary* summary, std::size_t* may_fail, Needs& needs) {
    const qvl::BinaryReadResult image = qvl::read_binary(bytes);
    if (!image.image) return shown + ": " + image.error;
    // On a terminal, a file that takes more than a second shows how far it is.
    qvl::ProgressLine progress(shown, run.on_terminal);
    Decoding decoding{progress, mapped};
    const qvl::CodeMap code = qvl::decode_code(*image.image, show_decoded, &decoding);
    // The analysis reads again only the few functions and words it follows.
    if (mapped != nullptr) mapped->drop_resident();
    const qvl::DispatchResult dispatch =
        qvl::analyse_dispatch(*image.image, code, show_analysing, &progress);
    progress.clear();
    qvl::NeedsAnswer answer{name,
                            image.image->format,
                            &dispatch,
                            qvl::check_requirement(dispatch.requirement, *run.here),
                            {}};
    for (const auto& entry : dispatch.unexplained) {
        if (qvl::feature_state(qvl::FEATURE_TABLE[entry.first], *run.here) !=
            qvl::FeatureState::Usable) {
            answer.may_fail.push_back(entry.first);
        }
    }
    std::vector<std::uint16_t> unexplained(dispatch.unexplained.size());
    std::transform(dispatch.unexplained.begin(), dispatch.unexplained.end(), unexplained.begin(),
                   [](const auto& entry) { return entry.first; });
    needs.add(dispatch.always, dispatch.refused_below(), unexplained);
    if (summary != nullptr) summary->add(name, dispatch, *image.image, bytes);
    if (may_fail != nullptr && !answer.may_fail.empty()) ++*may_fail;
    if (run.json) {
        out.write(qvl::needs_json(answer, run.functions));
        out.end_line();
    } else {
        if (header) write_header(out, shown, first);
        qvl::write_needs_text(out, answer, run.functions);
    }
    // An artefact's machines are held against the artefact, not each of its objects.
    if (summary == nullptr) answer_machines(run, name, needs, out);
    first = false;
    return {};
}

// An artefact's own answer, then (in text) its objects' answers, held in `objects`.
void write_artefact(Run& run, const qvl::ArtefactSummary& summary, std::size_t may_fail,
                    const qvl::BufferedReportStream& objects, const std::string& shown,
                    qvl::ReportStream& out, bool header, bool& first, Needs& needs) {
    needs.answered = true;  // an artefact with no object needs the baseline
    qvl::ArtefactAnswer answer{&summary, {}, may_fail};
    answer.here = qvl::check_requirement(summary.requirement(), *run.here);
    if (run.json) {
        out.write(qvl::artefact_json(answer));
        out.end_line();
        answer_machines(run, summary.name, needs, out);
    } else {
        if (header) write_header(out, shown, first);
        qvl::write_artefact_text(out, answer);
        answer_machines(run, summary.name, needs, out);
        if (!objects.text().empty()) {
            out.write("\n");
            out.write(objects.text());
        }
    }
    first = false;
}

// A directory or an archive, its objects and then itself; returns whether it could be read.
bool answer_artefact(Run& run, const std::string& file, const std::string& shown,
                     std::string_view bytes, bool directory, qvl::ReportStream& out, bool header,
                     bool& first, Needs& needs) {
    qvl::ArtefactSummary summary;
    summary.name = file;
    qvl::ArtefactWalk walk{run.limits};
    // Its own lines come first in the text, so that the first line is its requirement.
    qvl::BufferedReportStream objects;
    qvl::ReportStream* object_out = run.json ? static_cast<qvl::ReportStream*>(&out) : &objects;
    bool first_object = true;
    std::size_t may_fail = 0;
    bool any_bad = false;
    // On a terminal, how many objects are done, and of how many once the walk has met them all.
    qvl::ProgressLine progress(shown, run.on_terminal);
    std::size_t done = 0;
    std::uint64_t done_bytes = 0;
    struct Met {
        std::atomic<std::size_t> objects{0};
        std::atomic<std::uint64_t> bytes{0};
        std::atomic<bool> all{false};
    } met;
    const qvl::ArtefactWalk::Visit visit = [&](const std::string& name, std::string_view member) {
        progress.status(qvl::artefact_progress(done, done_bytes, met.objects, met.bytes, met.all));
        const std::string error =
            answer_object(run, name, qvl::name_for_message(name), member, nullptr, *object_out,
                          true, first_object, &summary, &may_fail, needs);
        ++done;
        done_bytes += member.size();
        if (!error.empty()) {
            qvl::cli::complain(kProgram, error);
            summary.notes.push_back({name, error});
            any_bad = true;
        }
    };
    if (directory) {
        summary.kind = walk.walk_directory(file, file, visit);
    } else {
        // The archive is unpacked on one core while the objects out of it are analysed on
        // the other, in order, with at most so much unpacked ahead.
        constexpr std::size_t kUnpackedAhead = std::size_t{256} << 20;
        qvl::platform::Handover handover(kUnpackedAhead);
        struct Pipeline {
            qvl::ArtefactWalk& walk;
            qvl::platform::Handover& handover;
            const std::string& file;
            std::string_view bytes;
            const qvl::ArtefactWalk::Visit& visit;
            Met& met;
            qvl::ArtefactKind kind = qvl::ArtefactKind::Tar;
        } pipeline{walk, handover, file, bytes, visit, met};
        qvl::platform::run_on_two_threads(
            [](void* context, int which) {
                auto& p = *static_cast<Pipeline*>(context);
                // Alone, the unpacking analyses each object as it comes.
                if (which == 2) p.kind = p.walk.walk_archive(p.file, p.bytes, p.visit);
                if (which >= 2) return;
                if (which == 0) {
                    p.kind = p.walk.walk_archive(
                        p.file, p.bytes, [&](const std::string& name, std::string_view object) {
                            ++p.met.objects;
                            p.met.bytes += object.size();
                            p.handover.put(name, std::string(object));
                        });
                    p.met.all = true;
                    p.handover.close();
                    return;
                }
                std::string name;
                std::string object;
                while (p.handover.take(name, object)) p.visit(name, object);
            },
            &pipeline);
        summary.kind = pipeline.kind;
    }
    progress.clear();
    summary.notes.insert(summary.notes.begin(), walk.notes.begin(), walk.notes.end());
    summary.declare(walk);
    if (run.libraries) summary.link_programs(walk);
    summary.error = walk.error;
    if (!summary.error.empty()) {
        qvl::cli::complain(kProgram, summary.error);
        any_bad = true;
    }
    // Below a level at which only a glibc-hwcaps copy of a library is found, a program of
    // it does not start.
    needs.add({}, summary.marker, {});
    write_artefact(run, summary, may_fail, objects, shown, out, header, first, needs);
    return !any_bad;
}

// A program and the libraries this system's loader loads with it, answered as one artefact
// whose objects are each answered too. Returns "" or what is wrong with the program.
std::string answer_with_libraries(Run& run, const std::string& file, const std::string& shown,
                                  const FileBytes& read, qvl::ReportStream& out, bool header,
                                  bool& first, Needs& needs) {
    qvl::ArtefactSummary summary;
    summary.name = file;
    summary.kind = qvl::ArtefactKind::Program;
    qvl::BufferedReportStream objects;
    qvl::ReportStream* object_out = run.json ? static_cast<qvl::ReportStream*>(&out) : &objects;
    bool first_object = true;
    std::size_t may_fail = 0;
    std::string error =
        answer_object(run, file, shown, read.bytes(), read.mapped.mapped() ? &read.mapped : nullptr,
                      *object_out, true, first_object, &summary, &may_fail, needs);
    if (!error.empty()) return error;
    const qvl::ObjectFacts program = summary.facts.objects.back();
    const qvl::SystemTree tree;
    const char* ld_library_path = std::getenv("LD_LIBRARY_PATH");
    const qvl::LibrarySearch search(tree, ld_library_path != nullptr ? ld_library_path : "");
    const qvl::ProgramLibraries found = qvl::libraries_of(
        qvl::SystemTree::absolute(file), program, search,
        [&](const std::string& path) -> std::optional<qvl::ObjectFacts> {
            const FileBytes library = read_whole(path, qvl::name_for_message(path));
            std::string failed = library.error;
            if (failed.empty()) {
                failed = answer_object(run, path, qvl::name_for_message(path), library.bytes(),
                                       library.mapped.mapped() ? &library.mapped : nullptr,
                                       *object_out, true, first_object, &summary, &may_fail, needs);
            }
            if (!failed.empty()) {
                summary.notes.push_back({path, failed});
                return std::nullopt;
            }
            return summary.facts.objects.back();
        });
    summary.add_libraries(program, found, [](const std::string& path) { return path; });
    needs.add({}, summary.marker, {});
    write_artefact(run, summary, may_fail, objects, shown, out, header, first, needs);
    return {};
}

// Takes "--on DUMP... --" out of `arguments`, before any "--" of its own: the dumps run to the
// "--", which then ends the options as ever, so that `--on hosts/*.cpuid -- FILE` works
// however many dumps the shell expands. Returns false where no "--" follows.
bool take_machines(std::vector<std::string>& arguments, std::vector<std::string>& machines,
                   bool& given) {
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        if (arguments[k] == "--") return true;
        if (arguments[k] != "--on") continue;
        given = true;
        std::size_t end = k + 1;
        while (end < arguments.size() && arguments[end] != "--") ++end;
        if (end == arguments.size()) return false;
        machines.insert(machines.end(), arguments.begin() + static_cast<std::ptrdiff_t>(k + 1),
                        arguments.begin() + static_cast<std::ptrdiff_t>(end));
        arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(k),
                        arguments.begin() + static_cast<std::ptrdiff_t>(end));
        return true;
    }
    return true;
}

// --unpack-limit's size, "512M" or "32G", into `bytes`; false where it is none.
bool read_unpack_limit(const std::string& text, std::uint64_t& bytes) {
    constexpr std::uint64_t kLargest = std::uint64_t{1} << 50;  // a PiB: far past any disk
    if (text.size() < 2 || text.size() > 12) return false;
    const char unit = text.back();
    const unsigned shift = unit == 'M' ? 20U : unit == 'G' ? 30U : 0U;
    const std::string digits = text.substr(0, text.size() - 1);
    if (shift == 0 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::uint64_t count = std::stoull(digits);
    if (count == 0 || count > (kLargest >> shift)) return false;
    bytes = count << shift;
    return true;
}

// Reads the dumps of --on; a bad one is named. Returns whether all were read.
bool read_machines(const std::vector<std::string>& names,
                   std::vector<std::unique_ptr<Machine>>& machines) {
    bool all = true;
    for (const std::string& name : names) {
        auto machine = std::make_unique<Machine>();
        machine->name = name;
        machine->dump = qvl::read_cpuid_dump_file(name, kProgram, true);
        if (!machine->dump.error.empty()) {
            qvl::cli::complain(kProgram, machine->dump.error);
            all = false;
            continue;
        }
        machine->snapshot = std::make_unique<qvl::ProcessorSnapshot>(machine->dump.answers);
        machine->view = std::make_unique<qvl::MachineView>(
            qvl::MachineView{*machine->snapshot, machine->dump.xcr0, machine->dump.long_mode,
                             &machine->dump.answers});
        machines.push_back(std::move(machine));
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    bool joined_only = false;
    std::vector<std::string> files;
    std::vector<std::string> arguments = qvl::platform::command_line_arguments(argc, argv);
    std::vector<std::string> machine_names;
    bool on_given = false;
    std::string unpack_limit;
    if (!take_machines(arguments, machine_names, on_given)) {
        qvl::cli::complain(kProgram, "--on takes the dumps up to '--', and the files after it");
        return qvl::cli::kExitUsage;
    }
    int status = qvl::cli::kExitUsage;
    if (!qvl::cli::parse_command_line({kProgram, kUsage, "FILE", true}, arguments,
                                      {{"--json", &run.json},
                                       {"--functions", &run.functions},
                                       {"--with-libraries", &run.libraries},
                                       {"--requirement", &joined_only},
                                       {"--unpack-limit", nullptr, &unpack_limit, "SIZE"}},
                                      files, status)) {
        return status;
    }
    if (!unpack_limit.empty() && !read_unpack_limit(unpack_limit, run.limits.total)) {
        qvl::cli::complain(kProgram,
                           "--unpack-limit takes a size in MiB or GiB (512M, 32G), not '" +
                               qvl::name_for_message(unpack_limit) + "'");
        return qvl::cli::kExitUsage;
    }
    if (on_given && machine_names.empty()) {
        qvl::cli::complain(kProgram, "--on names no dump");
        return qvl::cli::kExitUsage;
    }
    if (joined_only && (on_given || run.json || run.functions)) {  // --with-libraries joins
        qvl::cli::complain(kProgram,
                           "--requirement prints the joined requirement alone: "
                           "it takes no other option");
        return qvl::cli::kExitUsage;
    }
    std::vector<std::unique_ptr<Machine>> machines;
    bool any_bad = !read_machines(machine_names, machines);
    if (on_given && machines.empty()) return qvl::cli::kExitBadInput;
    const qvl::HardwareCpuid hardware;
    const qvl::ProcessorSnapshot snapshot(hardware);
    const qvl::MachineView here{snapshot, qvl::enabled_state_of_this_system(snapshot), true,
                                &hardware};
    run.here = &here;
    run.on_terminal = qvl::platform::standard_error_is_terminal();
    if (!machines.empty()) run.machines = &machines;

    qvl::cli::CompanionOutput out;
    // --requirement writes the answers nowhere, and the joined requirement at the end.
    qvl::BufferedReportStream unshown;
    qvl::ReportStream* shown_to = joined_only ? static_cast<qvl::ReportStream*>(&unshown) : &out;
    qvl::ReportStream& answers = *shown_to;
    Needs all_files;
    bool first = true;
    bool standard_input_read = false;
    for (const std::string& file : files) {
        // The name as messages, headers and the progress line show it, made once.
        const bool standard_input = file == "-";
        const std::string shown =
            standard_input ? std::string("standard input") : qvl::name_for_message(file);
        const bool header = files.size() > 1;
        Needs needs;
        std::string error;
        if (!standard_input && qvl::names_directory(file)) {
            any_bad = !answer_artefact(run, file, shown, {}, true, answers, header, first, needs) ||
                      any_bad;
        } else {
            FileBytes read;
            if (standard_input && standard_input_read) {
                read.error = "standard input: already read at an earlier '-'";
            } else {
                read = read_whole(file, shown);
            }
            standard_input_read = standard_input_read || standard_input;
            error = read.error;
            const bool archive = error.empty() && qvl::looks_like_archive(read.bytes());
            if (archive && qvl::archives_unread().empty()) {
                any_bad = !answer_artefact(run, file, shown, read.bytes(), false, answers, header,
                                           first, needs) ||
                          any_bad;
            } else if (archive) {
                error = shown + ": an archive, and " + std::string(qvl::archives_unread());
            } else if (error.empty() && run.libraries && !standard_input) {
                error =
                    answer_with_libraries(run, file, shown, read, answers, header, first, needs);
            } else if (error.empty()) {
                error = answer_object(run, file, shown, read.bytes(),
                                      read.mapped.mapped() ? &read.mapped : nullptr, answers,
                                      header, first, nullptr, nullptr, needs);
            }
        }
        if (!error.empty()) {
            qvl::cli::complain(kProgram, error);
            any_bad = true;
            if (run.json) {
                answers.write(qvl::error_json(file, error));
                answers.end_line();
            }
        }
        all_files.add(needs);
        if (out.failed()) break;
    }
    if (joined_only && all_files.answered) {
        out.write(qvl::format_requirement(qvl::requirement_of(all_files.always, all_files.marker)));
        out.end_line();
    }
    const int written = qvl::cli::finish_output(kProgram, out);
    return written != qvl::cli::kExitOk ? written
           : any_bad                    ? qvl::cli::kExitBadInput
           : !run.all_run               ? kExitSomeMachineDoesNotRun
                                        : qvl::cli::kExitOk;
}
