// SPDX-License-Identifier: MIT
// Prints the qvl-sysinfo report of the processors CPUID dumps were recorded on.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "companion_cli.h"
#include "cpuid_dump.h"
#include "platform.h"
#include "processor_snapshot.h"
#include "report.h"
#include "report_json.h"
#include "report_stream.h"

namespace {
constexpr std::string_view kProgram = "qvl-sysinfo-replay";
constexpr std::string_view kUsage =
    "Usage: qvl-sysinfo-replay [--json] [--] FILE...\n"
    "       qvl-sysinfo-replay [--help | --version]\n"
    "Prints the qvl-sysinfo report of the processor that each FILE, a CPUID dump, was recorded\n"
    "on. FILE '-' reads standard input; '--' ends the options. With several files each report\n"
    "follows a line '==> FILE <=='.\n"
    "  --json  one JSON object per FILE, a line each (JSON Lines)\n"
    "Dump layouts read (plain text, UTF-8, or UTF-16 with a byte-order mark):\n"
    "  CPUID LLLLLLLL: EAX-EBX-ECX-EDX [SL nn] ...\n"
    "  basic_cpuid[i]=EAX EBX ECX EDX and ext_cpuid[i]=EAX EBX ECX EDX\n"
    "  0xLLLLLLLL 0xSS: eax=0x... ebx=0x... ecx=0x... edx=0x...\n";

void complain(const std::string& message) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgram.size()), kProgram.data(),
                 message.c_str());
}

qvl::DumpReadResult read_dump(const std::string& path) {
    if (path == "-") {
        qvl::platform::use_binary_input(stdin);
        return qvl::read_cpuid_dump(stdin, "standard input");
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        qvl::DumpReadResult failed;
        failed.error = "cannot open " + qvl::name_for_message(path) + ": " + std::strerror(errno);
        return failed;
    }
    qvl::DumpReadResult result = qvl::read_cpuid_dump(file, path);
    std::fclose(file);
    return result;
}

struct Arguments {
    bool json = false;
    std::vector<std::string> files;
};

// Returns false, having said why, when the arguments are not ones this program takes.
bool parse_arguments(int argc, char** argv, Arguments& arguments) {
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && arg == "--json") {
            arguments.json = true;
        } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
            qvl::cli::reject_argument(kProgram, arg);
            return false;
        } else {
            arguments.files.emplace_back(arg);
        }
    }
    if (arguments.files.empty()) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
        return false;
    }
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    int status = qvl::cli::kExitUsage;
    if (argc == 2 && qvl::cli::answer_help_or_version(kProgram, argv[1], kUsage, status)) {
        return status;
    }
    Arguments arguments;
    if (!parse_arguments(argc, argv, arguments)) {
        return qvl::cli::kExitUsage;
    }

    // Each dump is read whole before anything of its report is written, so that a bad one
    // leaves nothing half-written; the others are still reported.
    const bool headed = arguments.files.size() > 1;
    bool any_bad = false;
    bool any_written = false;
    qvl::FileReportStream out(stdout);
    for (const std::string& file : arguments.files) {
        const qvl::DumpReadResult dump = read_dump(file);
        if (!dump.error.empty()) {
            complain(dump.error);
            any_bad = true;
            continue;
        }
        const qvl::ProcessorSnapshot snapshot(dump.answers);
        if (arguments.json) {
            out.write(qvl::report_json(file, snapshot));
            out.end_line();
            continue;
        }
        if (headed) {
            out.write(any_written ? "\n==> " : "==> ");
            out.write(file);
            out.write(" <==\n");
        }
        qvl::write_report(out, snapshot, qvl::platform::current_local_year());
        any_written = true;
    }
    const int written = qvl::cli::finish_output(kProgram);
    return written != qvl::cli::kExitOk ? written : any_bad ? qvl::cli::kExitBadInput : written;
}
