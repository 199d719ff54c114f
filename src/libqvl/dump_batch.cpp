// SPDX-License-Identifier: MIT
#include "dump_batch.h"

#include "escaping.h"
#include "report_json.h"

namespace qvl {

int report_each_dump(
    const DumpBatch& batch, const std::vector<std::string>& files, cli::CompanionOutput& out,
    const std::function<void(const std::string& file, const DumpReadResult&)>& report) {
    bool any_bad = false;
    bool any_written = false;
    for (const std::string& file : files) {
        // Read whole before anything of its report is written, so that a bad dump leaves
        // nothing half-written.
        const DumpReadResult dump = read_cpuid_dump_file(file, batch.program);
        if (!dump.error.empty()) {
            cli::complain(batch.program, dump.error);
            any_bad = true;
            if (batch.json) {
                out.write(error_json(file, dump.error));
                out.end_line();
            }
        } else {
            if (batch.headed) {
                out.write(any_written ? "\n==> " : "==> ");
                out.write(name_for_message(file));
                out.write(" <==\n");
            }
            report(file, dump);
            any_written = true;
        }
        // As cat does: once output has failed, no further input is worth reading.
        if (out.failed()) break;
    }
    const int written = cli::finish_output(batch.program, out);
    return written != cli::kExitOk ? written : any_bad ? cli::kExitBadInput : cli::kExitOk;
}

}  // namespace qvl
