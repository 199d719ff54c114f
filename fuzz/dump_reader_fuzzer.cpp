// SPDX-License-Identifier: MIT
// The dump reader on arbitrary bytes. A dump it accepts must give a well-formed report, and
// writing that snapshot out and reading it back must give the same report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cpuid_dump.h"
#include "processor_snapshot.h"
#include "report.h"
#include "report_properties.h"
#include "string_report_stream.h"

namespace {

qvl::DumpReadResult read_bytes(const void* data, std::size_t size) {
    std::FILE* in = std::tmpfile();
    if (in == nullptr) qvl::fuzz::fail("tmpfile", "");
    std::fwrite(data, 1, size, in);
    std::rewind(in);
    qvl::DumpReadResult result = qvl::read_cpuid_dump(in, "input");
    std::fclose(in);
    return result;
}

std::string report_of(const qvl::ProcessorSnapshot& snapshot) {
    qvl::testing::StringReportStream out;
    qvl::write_report(out, snapshot, 2026);
    return out.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qvl::DumpReadResult dump = read_bytes(data, size);
    if (!dump.error.empty()) return 0;
    if (!dump.answers.has(0)) qvl::fuzz::fail("accepted a dump without leaf 0", "");

    const qvl::ProcessorSnapshot snapshot(dump.answers);
    const std::string report = report_of(snapshot);
    qvl::fuzz::check_report(report, dump.answers);

    qvl::testing::StringReportStream written;
    qvl::write_cpuid_dump(written, snapshot, dump.answers);
    const qvl::DumpReadResult again = read_bytes(written.text().data(), written.text().size());
    if (!again.error.empty()) qvl::fuzz::fail("own dump rejected", again.error);
    if (report_of(qvl::ProcessorSnapshot(again.answers)) != report) {
        qvl::fuzz::fail("round trip changed the report", report);
    }
    return 0;
}
