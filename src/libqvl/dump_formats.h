// SPDX-License-Identifier: MIT
// Inputs that are no dump the reader takes, told by their first bytes: compressed files, zip
// archives, and wide text without a byte-order mark.
#pragma once

#include <string>
#include <string_view>

#include "cpuid_dump.h"

namespace qvl {

// What the first bytes say when the input is no text the reader takes, with how to convert
// it; "" when it may be a dump. `shown_name` is the input as messages call it.
std::string unreadable_format(std::string_view start, const DumpInput& input,
                              const std::string& shown_name);

}  // namespace qvl
