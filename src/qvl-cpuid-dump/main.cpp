// SPDX-License-Identifier: MIT
// Writes the CPUID answers of this processor, as qvl-sysinfo records them, for replaying
// elsewhere.
#include <cstdio>
#include <string_view>

#include "companion_cli.h"
#include "cpuid_dump.h"
#include "cpuid_sources.h"
#include "processor_snapshot.h"
#include "report_stream.h"

namespace {
constexpr std::string_view kProgram = "qvl-cpuid-dump";
constexpr std::string_view kUsage =
    "Usage: qvl-cpuid-dump [--help | --version]\n"
    "Writes every basic and extended CPUID leaf (subleaf 0) of this processor, one line each:\n"
    "  CPUID LLLLLLLL: EAX-EBX-ECX-EDX\n"
    "qvl-sysinfo-replay reads the result back.\n";
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        int status = qvl::cli::kExitUsage;
        if (argc == 2 && qvl::cli::answer_help_or_version(kProgram, argv[1], kUsage, status)) {
            return status;
        }
        return qvl::cli::reject_argument(kProgram, argv[argc == 2 ? 1 : 2]);
    }
    const qvl::HardwareCpuid hardware;
    const qvl::ProcessorSnapshot snapshot(hardware);
    qvl::FileReportStream out(stdout);
    qvl::write_cpuid_dump(out, snapshot, hardware);
    return qvl::cli::finish_output(kProgram);
}
