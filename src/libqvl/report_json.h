// SPDX-License-Identifier: MIT
// The report as one JSON object, for scripts: the same facts as the text report, lossless.
#pragma once

#include <string>
#include <string_view>

#include "processor_snapshot.h"

namespace qvl {

// {"file":...,"vendor":...,"brand":...,"highest_basic_leaf":"0x...","highest_extended_leaf":
// "0x...","features":{"AVX":true,...}} on one line, without the newline. Strings carry each
// byte as one character: printable ASCII as is, '"' and '\' escaped, every other byte as
// \u00XX, so the text is pure ASCII whatever the processor sent.
std::string report_json(std::string_view file, const ProcessorSnapshot& snapshot);

}  // namespace qvl
