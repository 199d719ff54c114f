// SPDX-License-Identifier: MIT
// The snapshot and report of the processor this process runs on. Kept apart from the rest of
// the library so that only programs which report on their own processor probe it at start-up.
#include "cpuid_sources.h"
#include "platform.h"
#include "report.h"

namespace qvl {
namespace {

// Built by static initialization, before main(), and released at exit.
const ProcessorSnapshot g_snapshot{HardwareCpuid{}};

}  // namespace

const ProcessorSnapshot& processor_snapshot() {
    return g_snapshot;
}

int run_report() {
    platform::prepare_console();
    StdoutReportStream out;
    write_report(out, processor_snapshot(), platform::current_local_year());
    return 0;
}

}  // namespace qvl
