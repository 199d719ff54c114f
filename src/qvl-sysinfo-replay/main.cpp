// SPDX-License-Identifier: MIT
// Prints the qvl-sysinfo report of the processors CPUID dumps were recorded on.
#include <string>
#include <string_view>
#include <vector>

#include "companion_cli.h"
#include "dump_batch.h"
#include "platform.h"
#include "processor_snapshot.h"
#include "report.h"
#include "report_json.h"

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
}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::vector<std::string> files;
    int status = qvl::cli::kExitUsage;
    if (!qvl::cli::parse_command_line({kProgram, kUsage, "FILE", true},
                                      qvl::platform::command_line_arguments(argc, argv),
                                      {{"--json", &json}}, files, status)) {
        return status;
    }
    const int year = qvl::platform::current_local_year();
    qvl::cli::CompanionOutput out;
    return qvl::report_each_dump({kProgram, json, !json && files.size() > 1}, files, out,
                                 [&](const std::string& file, const qvl::DumpReadResult& dump) {
                                     const qvl::ProcessorSnapshot snapshot(dump.answers);
                                     if (json) {
                                         out.write(qvl::report_json(file, snapshot));
                                         out.end_line();
                                     } else {
                                         qvl::write_report(out, snapshot, year);
                                     }
                                 });
}
