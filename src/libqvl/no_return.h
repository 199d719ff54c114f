// SPDX-License-Identifier: MIT
// Functions that never return to their caller, by name: what follows a call to one is not
// reached by falling through. Compilers put the next function there, or code reached only as
// an exception's landing pad.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binary_image.h"

namespace qvl {

[[nodiscard]] bool never_returns(std::string_view symbol);

// Functions that never return to their caller: those named above, by their addresses, and
// small functions of the file whose code shows it, as a local helper that builds an exception
// and throws it does: no return instruction, and every jump out of the function goes to one
// that never returns. A jump through a register may go anywhere: such a function returns.
// It asks each function once; one per thread.
class NoReturnFunctions {
  public:
    // `named`: the addresses of the functions named above, and of the slots code calls them
    // through, sorted.
    NoReturnFunctions(const BinaryImage& image, const std::vector<std::uint64_t>& named);

    [[nodiscard]] bool at(std::uint64_t target) { return at(target, 0); }

  private:
    bool at(std::uint64_t target, int depth);
    [[nodiscard]] bool shows_no_return(std::uint64_t start, int depth);

    const BinaryImage& image_;
    const std::vector<std::uint64_t>& named_;
    ZydisDecoder decoder_{};
    std::unordered_map<std::uint64_t, bool> known_;
};

}  // namespace qvl
