// SPDX-License-Identifier: MIT
#include "variant_metadata.h"

#include <nlohmann/json.hpp>

namespace qvl {
namespace {

constexpr std::string_view kSeparator = " :: ";

// Each "a :: b :: c" that stands in the text as a JSON string.
std::vector<std::string> written_out(std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t open = text.find('"'); open != std::string_view::npos;) {
        const std::size_t close = text.find('"', open + 1);
        // A quote with no partner ends the scan, and what was found before it is kept.
        if (close == std::string_view::npos) break;
        const std::string_view inside = text.substr(open + 1, close - open - 1);
        const std::size_t first = inside.find(kSeparator);
        // The second search starts past the first separator, so one separator is not enough: in
        // "x86_64 :: level :: v3" the first stands at 6, and the search from 10 finds the next at
        // 15.
        if (first != std::string_view::npos &&
            inside.find(kSeparator, first + kSeparator.size()) != std::string_view::npos) {
            found.emplace_back(inside);
        }
        open = text.find('"', close + 1);
    }
    return found;
}

}  // namespace

std::vector<std::string> variant_properties(std::string_view json) {
    constexpr std::size_t kLargest = std::size_t{1} << 20;
    // Text over 1 MiB gives no properties at all, not even by the text scan.
    if (json.size() > kLargest) return {};
    const nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    // With exceptions off, malformed text parses to a discarded value. The tests run in this order
    // because [] on a const object needs the key to exist.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("variants") ||
        !doc["variants"].is_object()) {
        return written_out(json);
    }
    std::vector<std::string> found;
    // The label is left out of the result, so a property that two variants share is listed twice.
    for (const auto& [label, namespaces] : doc["variants"].items()) {
        if (!namespaces.is_object()) continue;
        for (const auto& [space, features] : namespaces.items()) {
            if (!features.is_object()) continue;
            for (const auto& [feature, values] : features.items()) {
                if (!values.is_array()) continue;
                for (const auto& value : values) {
                    if (!value.is_string()) continue;
                    std::string property = space;
                    property.append(kSeparator).append(feature).append(kSeparator);
                    found.push_back(property.append(value.get<std::string>()));
                }
            }
        }
    }
    return found;
}

}  // namespace qvl
