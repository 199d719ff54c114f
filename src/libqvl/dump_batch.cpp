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
    bool standard_input_read = false;
    for (const std::string& file : files) {
        const bool standard_input = file == "-";
        // Read whole before anything of its report is written, so that a bad dump leaves
        // nothing half-written.
        DumpReadResult dump;
        if (standard_input && standard_input_read) {
            dump.error = "standard input: already read at an earlier '-'";
        } else {
            dump = read_cpuid_dump_file(file, batch.program, batch.reads_xcr0);
        }
        standard_input_read = standard_input_read || standard_input;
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
                out.write(standard_input ? "standard input" : name_for_message(file));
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
