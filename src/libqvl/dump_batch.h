// SPDX-License-Identifier: MIT
// The companions that read dumps read them alike: each input in turn, a bad one named and
// passed over, and nothing more once standard output has failed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "companion_cli.h"
#include "cpuid_dump.h"

namespace qvl {

struct DumpBatch {
    std::string_view program;
    // Each bad input also gets its {"file":...,"error":...} line, in order.
    bool json = false;
    // Each report follows "==> FILE <==", with an empty line between reports, as head does.
    bool headed = false;
    // A malformed XCR0 line is an error, not text to pass over.
    bool reads_xcr0 = false;
};

// Reads each of `files` ("-" is standard input) whole, then hands it to `report`, which writes
// to `out`; a bad one is named on standard error. Standard input is read once: a second "-"
// would find it at its end. Returns the exit status: 1 as soon as a
// write fails, else 2 if any input was bad, else 0.
int report_each_dump(
    const DumpBatch& batch, const std::vector<std::string>& files, cli::CompanionOutput& out,
    const std::function<void(const std::string& file, const DumpReadResult&)>& report);

}  // namespace qvl
