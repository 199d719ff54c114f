// SPDX-License-Identifier: MIT
// The report: banner, vendor, brand and one line per catalogue row.
#pragma once

#include <string_view>

#include "feature_catalogue.h"
#include "processor_snapshot.h"
#include "report_stream.h"

namespace qvl {

// Feature names are right-adjusted in a field this wide.
inline constexpr std::size_t kFeatureNameWidth = 12;

// The name right-adjusted in its field, then " OK" or " -", then the line end.
void write_feature_line(ReportStream& out, std::string_view name, bool supported);

// The two banner lines and the empty line; not flushed.
void write_banner(ReportStream& out, int year);

// The whole report for `snapshot`, with `year` in the banner.
void write_report(ReportStream& out, const ProcessorSnapshot& snapshot, int year);

}  // namespace qvl
