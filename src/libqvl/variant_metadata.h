// SPDX-License-Identifier: MIT
// A wheel's variant.json (PEP 825, wheel variants): its "variants" object maps the wheel's
// variant label to namespaces, each to features, each to the values the wheel is built for:
// {"variants": {"x86_64_v3": {"x86_64": {"level": ["v3"]}}}}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvl {

// Every property the variant metadata names, as PEP 825 writes one: "x86_64 :: level :: v3".
// Metadata that is no JSON object with "variants" gives the property strings its text holds.
[[nodiscard]] std::vector<std::string> variant_properties(std::string_view json);

}  // namespace qvl
