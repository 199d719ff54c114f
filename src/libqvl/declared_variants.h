// SPDX-License-Identifier: MIT
// Exported functions whose names say which extension they are for: a variant its callers pick
// behind a check of their own (ISA-L's gf_vect_dot_prod_avx2, SLEEF's Sleef_sinf8_u10avx2, the
// vector function ABI's _ZGVdN8v_sinf). A library exports them for callers that checked; they
// are no entry point of a machine without that extension.
#pragma once

#include <optional>
#include <string_view>

#include "binary_image.h"
#include "capability_sources.h"

namespace qvl {

// What the name declares the function may use, or nothing where it declares no extension.
[[nodiscard]] std::optional<FeatureSet> declared_by_name(std::string_view name);

// What the function at `start` declares by taking its arguments in 256- or 512-bit vector
// registers: it reads YMM or ZMM registers before it writes them, so only a caller that
// already used AVX (or AVX-512) can call it, as SLEEF's Sleef_sinf8_u35(__m256) is called.
// Nothing where it reads no such register first.
[[nodiscard]] std::optional<FeatureSet> declared_by_arguments(const BinaryImage& image,
                                                              std::uint64_t start);

}  // namespace qvl
