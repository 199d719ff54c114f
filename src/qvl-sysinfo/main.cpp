// SPDX-License-Identifier: MIT
// The report of the processor this program runs on.
#include "cpuid_sources.h"
#include "platform.h"
#include "report.h"
#include "report_stream.h"

namespace {

// Taken by static initialization, before main(), and released at exit.
const qvl::ProcessorSnapshot g_snapshot{qvl::HardwareCpuid{}};

}  // namespace

// Arguments are deliberately not read: the report takes no input.
int main() {
    qvl::platform::prepare_console();
    qvl::StdoutReportStream out;
    qvl::write_report(out, g_snapshot, qvl::platform::current_local_year());
    return 0;
}
