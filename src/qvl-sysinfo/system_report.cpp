// SPDX-License-Identifier: MIT
#include "system_report.h"

#include <cstdio>
#include <cstring>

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
    StdoutReportStream out;
    write_report(out, processor_snapshot(), platform::current_local_year());
    // A report cut short by a full disk or a closed descriptor is no success. A closed pipe
    // ends the process by SIGPIPE before this, as it ends cat.
    if (out.error() == 0) return 0;
    std::fprintf(stderr, "qvl-sysinfo: cannot write standard output: %s\n",
                 std::strerror(out.error()));
    return 1;
}

}  // namespace qvl
