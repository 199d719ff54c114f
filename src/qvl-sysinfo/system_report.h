// SPDX-License-Identifier: MIT
// The snapshot and report of the processor this program runs on.
#pragma once

#include "processor_snapshot.h"

namespace qvl {

// The snapshot of the processor this process runs on, taken before main().
const ProcessorSnapshot& processor_snapshot();

// The program's entry routine: the report of this processor on standard output. Returns the
// exit status: 0 when the report was written, 1 (with the reason on standard error) when a
// write failed.
int run_report();

}  // namespace qvl
