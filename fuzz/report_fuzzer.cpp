// SPDX-License-Identifier: MIT
// The probe and the report on arbitrary CPUID answers: any maxima, vendor and brand bytes and
// feature words.
#include <cstddef>
#include <cstdint>

#include "cpuid_table.h"
#include "processor_snapshot.h"
#include "report.h"
#include "report_properties.h"
#include "string_report_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qvl::RecordedCpuid table = qvl::fuzz::decode_table(data, size);
    const qvl::ProcessorSnapshot snapshot(table);
    qvl::testing::StringReportStream out;
    qvl::write_report(out, snapshot, 2026);
    qvl::fuzz::check_report(out.text(), table);
    return 0;
}
