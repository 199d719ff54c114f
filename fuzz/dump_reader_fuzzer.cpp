// SPDX-License-Identifier: MIT
// The dump reader on arbitrary bytes. A dump it accepts must give a well-formed report, and
// writing that snapshot out and reading it back must give the same report and the same
// features, subleaves and XCR0 included.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cpuid_dump.h"
#include "machine_features.h"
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

// Each feature's state, as --features sorts them: one letter per row of the table.
std::string features_of(const qvl::DumpReadResult& dump) {
    const qvl::ProcessorSnapshot snapshot(dump.answers);
    const qvl::MachineView machine{snapshot, dump.xcr0, dump.long_mode, &dump.answers};
    std::string states;
    for (const qvl::IsaFeature& feature : qvl::FEATURE_TABLE) {
        states += "anu"[static_cast<int>(qvl::feature_state(feature, machine))];
    }
    const std::optional<unsigned> avx10 = qvl::avx10_version(machine);
    return states + (avx10 ? std::to_string(*avx10) : "-");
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
    qvl::write_cpuid_dump(written, snapshot, dump.answers, {dump.xcr0, dump.long_mode});
    const qvl::DumpReadResult again = read_bytes(written.text().data(), written.text().size());
    if (!again.error.empty()) qvl::fuzz::fail("own dump rejected", again.error);
    if (report_of(qvl::ProcessorSnapshot(again.answers)) != report) {
        qvl::fuzz::fail("round trip changed the report", report);
    }
    if (features_of(again) != features_of(dump)) {
        qvl::fuzz::fail("round trip changed the features", features_of(dump));
    }
    return 0;
}
