// SPDX-License-Identifier: MIT
// Says what an x86-64 program or library (ELF or PE) needs of the processor, apart from the
// code it runs only after checking the processor, and whether this machine has it.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive_members.h"
#include "artefact.h"
#include "artefact_summary.h"
#include "binary_image.h"
#include "code_map.h"
#include "companion_cli.h"
#include "cpuid_sources.h"
#include "dispatch_analysis.h"
#include "escaping.h"
#include "machine_features.h"
#include "needs_output.h"
#include "platform.h"
#include "processor_snapshot.h"
#include "progress_line.h"
#include "report_json.h"

namespace {
constexpr std::string_view kProgram = "qvl-needs";
constexpr std::string_view kUsage =
    "Usage: qvl-needs [--json] [--functions] [--] FILE...\n"
    "       qvl-needs [--help | --version]\n"
    "Says what each FILE, an x86-64 program or library (ELF or PE), needs of the processor:\n"
    "the features that its always-run code uses, apart from code it runs only after checking\n"
    "the processor. The first line is the requirement as qvl-isa-level --require takes it;\n"
    "then the level the file declares, the features of its checked (gated) code and of code\n"
    "reached in no way it can explain, and whether this machine runs it. A directory or an\n"
    "archive (.deb, .rpm, wheel, zip, .conda, tar) gets the joined requirement of the objects\n"
    "inside first, then each object's answer as ARCHIVE:path. FILE '-' reads standard input,\n"
    "up to 1 GiB. '--' ends the options.\n"
    "  --json       one JSON object per FILE, a line each (JSON Lines)\n"
    "  --functions  each function that needs more than x86-64, its kind and its features\n";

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

// What every answer shares.
struct Run {
    bool json = false;
    bool functions = false;
    bool on_terminal = false;
    const qvl::MachineView* here = nullptr;
};

// One object read: its answer written to `out` after a header where `header` is set, and
// added to `summary` where there is one. Returns "" or what is wrong with it.
std::string answer_object(const Run& run, const std::string& name, const std::string& shown,
                          std::string_view bytes, const qvl::platform::MappedFile* mapped,
                          qvl::ReportStream& out, bool header, bool& first,
                          qvl::ArtefactSummary* summary, std::size_t* may_fail) {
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
    if (summary != nullptr) summary->add(name, dispatch);
    if (may_fail != nullptr && !answer.may_fail.empty()) ++*may_fail;
    if (run.json) {
        out.write(qvl::needs_json(answer, run.functions));
        out.end_line();
    } else {
        if (header) write_header(out, shown, first);
        qvl::write_needs_text(out, answer, run.functions);
    }
    first = false;
    return {};
}

// A directory or an archive, its objects and then itself; returns whether it could be read.
bool answer_artefact(const Run& run, const std::string& file, const std::string& shown,
                     std::string_view bytes, bool directory, qvl::cli::CompanionOutput& out,
                     bool header, bool& first) {
    qvl::ArtefactSummary summary;
    summary.name = file;
    qvl::ArtefactWalk walk{qvl::UnpackLimits{}};
    // Its own lines come first in the text, so that the first line is its requirement.
    qvl::BufferedReportStream objects;
    qvl::ReportStream* object_out = run.json ? static_cast<qvl::ReportStream*>(&out) : &objects;
    bool first_object = true;
    std::size_t may_fail = 0;
    bool any_bad = false;
    const qvl::ArtefactWalk::Visit visit = [&](const std::string& name, std::string_view member) {
        const std::string error =
            answer_object(run, name, qvl::name_for_message(name), member, nullptr, *object_out,
                          true, first_object, &summary, &may_fail);
        if (!error.empty()) {
            qvl::cli::complain(kProgram, error);
            summary.notes.push_back({name, error});
            any_bad = true;
        }
    };
    if (directory) {
        summary.kind = qvl::ArtefactKind::Directory;
        walk.walk_directory(file, file, visit);
    } else {
        summary.kind = walk.walk_archive(file, bytes, visit);
    }
    summary.notes.insert(summary.notes.begin(), walk.notes.begin(), walk.notes.end());
    summary.declare(std::move(walk.control));
    summary.error = walk.error;
    if (!summary.error.empty()) {
        qvl::cli::complain(kProgram, summary.error);
        any_bad = true;
    }
    qvl::ArtefactAnswer answer{&summary, {}, may_fail};
    const qvl::Requirement requirement = summary.requirement();
    answer.here = qvl::check_requirement(requirement, *run.here);
    if (run.json) {
        out.write(qvl::artefact_json(answer));
        out.end_line();
    } else {
        if (header) write_header(out, shown, first);
        qvl::write_artefact_text(out, answer);
        if (!objects.text().empty()) {
            out.write("\n");
            out.write(objects.text());
        }
    }
    first = false;
    return !any_bad;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    std::vector<std::string> files;
    int status = qvl::cli::kExitUsage;
    if (!qvl::cli::parse_command_line(
            {kProgram, kUsage, "FILE", true}, qvl::platform::command_line_arguments(argc, argv),
            {{"--json", &run.json}, {"--functions", &run.functions}}, files, status)) {
        return status;
    }
    const qvl::HardwareCpuid hardware;
    const qvl::ProcessorSnapshot snapshot(hardware);
    const qvl::MachineView here{snapshot, qvl::enabled_state_of_this_system(snapshot), true,
                                &hardware};
    run.here = &here;
    run.on_terminal = qvl::platform::standard_error_is_terminal();

    qvl::cli::CompanionOutput out;
    bool any_bad = false;
    bool first = true;
    bool standard_input_read = false;
    for (const std::string& file : files) {
        // The name as messages, headers and the progress line show it, made once.
        const bool standard_input = file == "-";
        const std::string shown =
            standard_input ? std::string("standard input") : qvl::name_for_message(file);
        const bool header = files.size() > 1;
        if (!standard_input && qvl::names_directory(file)) {
            any_bad = !answer_artefact(run, file, shown, {}, true, out, header, first) || any_bad;
            if (out.failed()) break;
            continue;
        }
        FileBytes read;
        if (standard_input && standard_input_read) {
            read.error = "standard input: already read at an earlier '-'";
        } else {
            read = read_whole(file, shown);
        }
        standard_input_read = standard_input_read || standard_input;
        std::string error = read.error;
        if (error.empty() && qvl::looks_like_archive(read.bytes())) {
            if (qvl::archives_unread().empty()) {
                any_bad =
                    !answer_artefact(run, file, shown, read.bytes(), false, out, header, first) ||
                    any_bad;
                if (out.failed()) break;
                continue;
            }
            error = shown + ": an archive, and " + std::string(qvl::archives_unread());
        }
        if (error.empty()) {
            error = answer_object(run, file, shown, read.bytes(),
                                  read.mapped.mapped() ? &read.mapped : nullptr, out, header, first,
                                  nullptr, nullptr);
        }
        if (!error.empty()) {
            qvl::cli::complain(kProgram, error);
            any_bad = true;
            if (run.json) {
                out.write(qvl::error_json(file, error));
                out.end_line();
            }
        }
        if (out.failed()) break;
    }
    const int written = qvl::cli::finish_output(kProgram, out);
    return written != qvl::cli::kExitOk ? written
           : any_bad                    ? qvl::cli::kExitBadInput
                                        : qvl::cli::kExitOk;
}
