// SPDX-License-Identifier: MIT
// Functions that never return to their caller, by name: what follows a call to one is not
// reached by falling through. Compilers put the next function there, or code reached only as
// an exception's landing pad.
#pragma once

#include <string_view>

namespace qvl {

[[nodiscard]] bool never_returns(std::string_view symbol);

}  // namespace qvl
