// SPDX-License-Identifier: MIT
// The report as one JSON object, for scripts: the same facts as the text report.
#pragma once

#include <string>
#include <string_view>

#include "processor_snapshot.h"

namespace qvl {

// {"file":...,"vendor":...,"brand":...,"highest_basic_leaf":"0x...","highest_extended_leaf":
// "0x...","features":{"AVX":true,...}} on one line, without the newline. Strings are escaped
// as append_json_string escapes them. The extended maximum is the one leaf 0x80000000 reports
// when it names the extended range, and 0 otherwise: old processors answer that leaf with
// whatever their highest basic leaf holds.
std::string report_json(std::string_view file, const ProcessorSnapshot& snapshot);

// {"file":...,"error":...}: the line of an input that could not be read.
std::string error_json(std::string_view file, std::string_view message);

}  // namespace qvl
