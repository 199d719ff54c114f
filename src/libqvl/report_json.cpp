// SPDX-License-Identifier: MIT
#include "report_json.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "escaping.h"
#include "feature_catalogue.h"

namespace qvl {
namespace {

// Renders a snapshot, or the reason an input gave none, as one JSON object appended piece by piece
// to a string, with leaf numbers as quoted hex because JSON has no hex literals.
void append_leaf(std::string& out, std::uint32_t leaf) {
    // The quotes, "0x" and eight digits make 12 characters, 13 with the terminating zero.
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "\"0x%08x\"", leaf);
    out += text.data();
}

}  // namespace

std::string report_json(std::string_view file, const ProcessorSnapshot& snapshot) {
    std::string out = "{\"file\":";
    append_json_string(out, file);
    out += ",\"vendor\":";
    append_json_string(out, snapshot.vendor());
    out += ",\"brand\":";
    append_json_string(out, snapshot.brand());
    out += ",\"highest_basic_leaf\":";
    append_leaf(out, static_cast<std::uint32_t>(snapshot.highest_basic_leaf()));
    out += ",\"highest_extended_leaf\":";
    const auto extended = static_cast<std::uint32_t>(snapshot.highest_extended_leaf());
    // Compared as unsigned: 0x80000008 is negative in the snapshot's signed field and would look
    // smaller than the base.
    append_leaf(out, extended >= kExtendedLeafBase ? extended : 0);
    out += ",\"features\":{";
    // Empty before the first row and a comma from then on, as JSON allows no comma after the last
    // member.
    const char* separator = "";
    for (const FeatureRow& row : FEATURE_CATALOGUE) {
        out += separator;
        append_json_string(out, row.name);
        out += is_supported(row, snapshot) ? ":true" : ":false";
        separator = ",";
    }
    out += "}}";
    return out;
}

std::string error_json(std::string_view file, std::string_view message) {
    std::string out = "{\"file\":";
    append_json_string(out, file);
    out += ",\"error\":";
    append_json_string(out, message);
    out += '}';
    return out;
}

}  // namespace qvl
