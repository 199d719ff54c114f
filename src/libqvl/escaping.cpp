// SPDX-License-Identifier: MIT
#include "escaping.h"

#include <cstdint>

namespace qvl {
namespace {

// Takes an unsigned char so that bytes from 0x80 up, such as those of UTF-8 text, compare as large
// values and don't count as control bytes.
bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}

void append_hex_byte(std::string& out, unsigned char byte) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xFU];
}

// Writes exactly four digits, highest nibble first, so `unit` must not exceed 0xFFFF: the loop
// would silently drop higher bits. Larger code points have to be split into two units first.
void append_utf16_escape(std::string& out, std::uint32_t unit) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(unit >> shift) & 0xFU];
}

void append_json_character(std::string& out, std::uint32_t code_point) {
    if (code_point == '"' || code_point == '\\') {
        out += '\\';
        out += static_cast<char>(code_point);
    } else if (code_point >= 0x20 && code_point < 0x7F) {
        out += static_cast<char>(code_point);
    } else if (code_point > 0xFFFF) {
        const std::uint32_t offset = code_point - 0x10000;
        append_utf16_escape(out, 0xD800 + (offset >> 10));
        append_utf16_escape(out, 0xDC00 + (offset & 0x3FFU));
    } else {
        append_utf16_escape(out, code_point);
    }
}

// The well-formed UTF-8 sequences, by lead byte (Unicode's Table 3-7): how many bytes follow,
// and the range the first of them must lie in; the others are 80..BF.
struct Utf8Lead {
    int continuation_bytes;
    unsigned char second_low;
    unsigned char second_high;
};

Utf8Lead utf8_lead(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
    // A second byte below A0 would encode a value under U+0800, which has a shorter form; F0 below
    // has the same kind of limit at 90.
    if (lead == 0xE0) return {2, 0xA0, 0xBF};
    // Must be tested before the E1..EF range, which contains ED and would let surrogates through.
    if (lead == 0xED) return {2, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
    if (lead == 0xF0) return {3, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
    if (lead == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
    return {-1, 0, 0};                         // 80..C1 and F5..FF never start a character
}

}  // namespace

std::string name_for_message(std::string_view name) {
    if (name.empty()) return "''";
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (is_control(byte)) {
            append_hex_byte(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string quoted_bytes(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, `c` itself could never be above 0x7F, so the range test below
        // needs the unsigned value.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (is_control(byte) || byte > 0x7F) {
            append_hex_byte(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string shell_word(std::string_view word) {
    constexpr std::string_view kPlain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./:@%+=,-";
    // An empty word counts as not plain and comes out as '', which keeps it an argument and
    // distinct from the empty string that signals refusal.
    bool plain = !word.empty();
    for (const char c : word) {
        if (is_control(static_cast<unsigned char>(c))) return {};
        plain = plain && kPlain.find(c) != std::string_view::npos;
    }
    if (plain) return std::string(word);
    std::string out = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so this closes them, adds an escaped
            // quote and reopens them: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

void append_json_string(std::string& out, std::string_view bytes) {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    out += '"';
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            append_json_character(out, lead);
            ++i;
            continue;
        }
        const Utf8Lead shape = utf8_lead(lead);
        if (shape.continuation_bytes < 0) {
            append_json_character(out, kReplacement);
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
        // continuation bytes. E2 82 AC starts as 0x2, then grows to 0x82 and 0x20AC.
        std::uint32_t code_point = lead & (0x3FU >> shape.continuation_bytes);
        std::size_t next = i + 1;
        int taken = 0;
        for (; taken < shape.continuation_bytes && next < bytes.size(); ++taken, ++next) {
            const auto byte = static_cast<unsigned char>(bytes[next]);
            const unsigned char low = taken == 0 ? shape.second_low : 0x80;
            const unsigned char high = taken == 0 ? shape.second_high : 0xBF;
            // Leaves `next` on the offending byte, so it is not consumed.
            if (byte < low || byte > high) break;
            code_point = (code_point << 6) | (byte & 0x3FU);
        }
        // A sequence cut short is one maximal subpart: one replacement, and the byte that
        // broke it starts afresh.
        append_json_character(out, taken == shape.continuation_bytes ? code_point : kReplacement);
        i = next;
    }
    out += '"';
}

}  // namespace qvl
