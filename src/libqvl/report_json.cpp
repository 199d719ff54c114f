// SPDX-License-Identifier: MIT
#include "report_json.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "feature_catalogue.h"

namespace qvl {
namespace {

void append_string(std::string& out, std::string_view bytes) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    out += '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\u00";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0xFU];
        }
    }
    out += '"';
}

void append_leaf(std::string& out, std::int32_t leaf) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "\"0x%08x\"", static_cast<std::uint32_t>(leaf));
    out += text.data();
}

}  // namespace

std::string report_json(std::string_view file, const ProcessorSnapshot& snapshot) {
    std::string out = "{\"file\":";
    append_string(out, file);
    out += ",\"vendor\":";
    append_string(out, snapshot.vendor());
    out += ",\"brand\":";
    append_string(out, snapshot.brand());
    out += ",\"highest_basic_leaf\":";
    append_leaf(out, snapshot.highest_basic_leaf());
    out += ",\"highest_extended_leaf\":";
    append_leaf(out, snapshot.highest_extended_leaf());
    out += ",\"features\":{";
    const char* separator = "";
    for (const FeatureRow& row : FEATURE_CATALOGUE) {
        out += separator;
        append_string(out, row.name);
        out += is_supported(row, snapshot) ? ":true" : ":false";
        separator = ",";
    }
    out += "}}";
    return out;
}

}  // namespace qvl
