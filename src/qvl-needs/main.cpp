// SPDX-License-Identifier: MIT
// Says what an x86-64 program or library (ELF or PE) needs of the processor, apart from the
// code it runs only after checking the processor, and whether this machine has it.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
    "reached in no way it can explain, and whether this machine runs it. FILE '-' reads\n"
    "standard input, up to 1 GiB; other FILEs must be regular files. '--' ends the options.\n"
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

// Where decoding stands: the line that shows it, and the file whose pages it reads.
struct Decoding {
    qvl::ProgressLine& progress;
    const qvl::platform::MappedFile& file;
    unsigned reports = 0;  // one for each MiB or so decoded
};

void show_decoded(double fraction, void* context) {
    auto& d = *static_cast<Decoding*>(context);
    d.progress.decoded(fraction);
    // Each function is decoded from its own bytes, in address order: what is read once is
    // let go, and a browser's peak is its map's, not its map's and its code's.
    if (++d.reports % 32 == 0) d.file.drop_resident();
}

void show_analysing(std::string_view stage, double fraction, void* context) {
    static_cast<qvl::ProgressLine*>(context)->analysing(stage, fraction);
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    bool functions = false;
    std::vector<std::string> files;
    int status = qvl::cli::kExitUsage;
    if (!qvl::cli::parse_command_line(
            {kProgram, kUsage, "FILE", true}, qvl::platform::command_line_arguments(argc, argv),
            {{"--json", &json}, {"--functions", &functions}}, files, status)) {
        return status;
    }
    const qvl::HardwareCpuid hardware;
    const qvl::ProcessorSnapshot snapshot(hardware);
    const qvl::MachineView here{snapshot, qvl::enabled_state_of_this_system(snapshot), true,
                                &hardware};
    const bool on_terminal = qvl::platform::standard_error_is_terminal();

    qvl::cli::CompanionOutput out;
    bool any_bad = false;
    bool any_written = false;
    bool standard_input_read = false;
    for (const std::string& file : files) {
        // The name as messages, headers and the progress line show it, made once.
        const bool standard_input = file == "-";
        const std::string shown =
            standard_input ? std::string("standard input") : qvl::name_for_message(file);
        FileBytes read;
        if (standard_input && standard_input_read) {
            read.error = "standard input: already read at an earlier '-'";
        } else {
            read = read_whole(file, shown);
        }
        standard_input_read = standard_input_read || standard_input;
        qvl::BinaryReadResult image;
        if (read.error.empty()) image = qvl::read_binary(read.bytes());
        const std::string error = !read.error.empty() ? read.error
                                  : image.image       ? std::string()
                                                      : shown + ": " + image.error;
        if (!error.empty()) {
            qvl::cli::complain(kProgram, error);
            any_bad = true;
            if (json) {
                out.write(qvl::error_json(file, error));
                out.end_line();
            }
            continue;
        }
        // On a terminal, a file that takes more than a second shows how far it is.
        qvl::ProgressLine progress(shown, on_terminal);
        Decoding decoding{progress, read.mapped};
        const qvl::CodeMap code = qvl::decode_code(*image.image, show_decoded, &decoding);
        // The analysis reads again only the few functions and words it follows.
        read.mapped.drop_resident();
        const qvl::DispatchResult dispatch =
            qvl::analyse_dispatch(*image.image, code, show_analysing, &progress);
        progress.clear();
        qvl::NeedsAnswer answer{file,
                                image.image->format,
                                &dispatch,
                                qvl::check_requirement(dispatch.requirement, here),
                                {}};
        for (const auto& entry : dispatch.unexplained) {
            if (qvl::feature_state(qvl::FEATURE_TABLE[entry.first], here) !=
                qvl::FeatureState::Usable) {
                answer.may_fail.push_back(entry.first);
            }
        }
        if (json) {
            out.write(qvl::needs_json(answer, functions));
            out.end_line();
        } else {
            if (files.size() > 1) {
                out.write(any_written ? "\n==> " : "==> ");
                out.write(shown);
                out.write(" <==\n");
            }
            qvl::write_needs_text(out, answer, functions);
        }
        any_written = true;
        if (out.failed()) break;
    }
    const int written = qvl::cli::finish_output(kProgram, out);
    return written != qvl::cli::kExitOk ? written
           : any_bad                    ? qvl::cli::kExitBadInput
                                        : qvl::cli::kExitOk;
}
