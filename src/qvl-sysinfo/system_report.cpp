// SPDX-License-Identifier: MIT
#include "system_report.h"

#include "cpuid_sources.h"
#include "platform.h"
#include "report.h"
#include "report_stream.h"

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
