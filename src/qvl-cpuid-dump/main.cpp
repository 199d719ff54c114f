// SPDX-License-Identifier: MIT
// Writes the CPUID answers of this processor, as qvl-sysinfo records them, for replaying
// elsewhere.
#include <string>
#include <string_view>
#include <vector>

#include "companion_cli.h"
#include "cpuid_dump.h"
#include "cpuid_sources.h"
#include "platform.h"
#include "processor_snapshot.h"

namespace {
// Reads the CPUID answers of the processor it runs on and writes them as dump lines, together with
// the state the system has enabled. Data goes one way, from the hardware source through the
// snapshot into the output, and only once the command line has been accepted.
constexpr std::string_view kProgram = "qvl-cpuid-dump";
constexpr std::string_view kUsage =
    "Usage: qvl-cpuid-dump [--help | --version]\n"
    "Writes every basic and extended CPUID leaf of this processor (subleaf 0), one line each,\n"
    "and after leaves 7 and 0xD their subleaf 1, which holds more feature bits, where the\n"
    "processor reports it:\n"
    "  CPUID LLLLLLLL: EAX-EBX-ECX-EDX\n"
    "  CPUID LLLLLLLL: EAX-EBX-ECX-EDX [SL 01]\n"
    "then, when the system uses XSAVE, the state it has enabled, and that it ran in 64-bit mode:\n"
    "  XCR0: XXXXXXXXXXXXXXXX\n"
    "  MODE: 64-bit\n"
    "qvl-sysinfo-replay and qvl-isa-level read the result back.\n";
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> operands;
    int status = qvl::cli::kExitUsage;
    // False means the run ends here, with whatever exit code the parser has left in `status`.
    if (!qvl::cli::parse_command_line({kProgram, kUsage},
                                      qvl::platform::command_line_arguments(argc, argv), {},
                                      operands, status)) {
        return status;
    }
    // Declared before the snapshot that is built from it, and handed to the writer beside it, so
    // it has to live until the dump is written.
    const qvl::HardwareCpuid hardware;
    const qvl::ProcessorSnapshot snapshot(hardware);
    qvl::cli::CompanionOutput out;
    // This program is built for x86-64 alone, so it is running in 64-bit mode.
    qvl::write_cpuid_dump(out, snapshot, hardware,
                          {qvl::enabled_state_of_this_system(snapshot), true});
    // The exit code comes from finishing the output, so it is settled only after the last line has
    // been handed over.
    return qvl::cli::finish_output(kProgram, out);
}
