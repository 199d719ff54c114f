// SPDX-License-Identifier: MIT
// One line of a dump: a record of one of the three public layouts, the XCR0 line, or
// anything else.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "cpuid_dump.h"

namespace qvl {
namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads a line from left to right; every step either consumes what it expects or fails,
// leaving the position where it failed.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    [[nodiscard]] bool at_end() const { return at_ == text_.size(); }
    [[nodiscard]] bool at_blank() const { return !at_end() && is_blank(text_[at_]); }
    [[nodiscard]] std::size_t column() const { return at_ + 1; }

    // Returns whether anything was skipped.
    bool skip_blanks() {
        const std::size_t from = at_;
        while (at_blank()) ++at_;
        return at_ != from;
    }

    bool literal(std::string_view expected) {
        if (rest().substr(0, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    bool literal_any_case(std::string_view expected) {
        const std::string_view next = rest().substr(0, expected.size());
        if (next.size() != expected.size() ||
            !std::equal(next.begin(), next.end(), expected.begin(),
                        [](char a, char b) { return lower_ascii(a) == lower_ascii(b); })) {
            return false;
        }
        at_ += expected.size();
        return true;
    }

    // How many hex digits come next.
    [[nodiscard]] std::size_t hex_run() const {
        std::size_t n = at_;
        while (n < text_.size() && hex_digit_value(text_[n]) >= 0) ++n;
        return n - at_;
    }

    [[nodiscard]] char peek(std::size_t ahead) const {
        return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0';
    }

    // A run of min_digits to max_digits hex digits, not followed by another hex digit.
    template <typename Value>
    bool hex(Value& value, std::size_t min_digits, std::size_t max_digits) {
        const std::size_t n = hex_run();
        if (n < min_digits || n > max_digits) return false;
        Value result = 0;
        for (std::size_t i = 0; i < n; ++i) {
            result = static_cast<Value>((result << 4U) |
                                        static_cast<Value>(hex_digit_value(text_[at_ + i])));
        }
        at_ += n;
        value = result;
        return true;
    }

    bool decimal(std::uint32_t& value) {
        std::size_t n = 0;
        std::uint64_t result = 0;
        const std::string_view next = rest();
        while (n < next.size() && next[n] >= '0' && next[n] <= '9') {
            result = result * 10 + static_cast<std::uint64_t>(next[n] - '0');
            if (result > 0xFFFFFFFFULL) return false;
            ++n;
        }
        if (n == 0) return false;
        at_ += n;
        value = static_cast<std::uint32_t>(result);
        return true;
    }

    bool hex_register(std::int32_t& reg, std::size_t min_digits, std::size_t max_digits) {
        std::uint32_t value = 0;
        if (!hex(value, min_digits, max_digits)) return false;
        reg = static_cast<std::int32_t>(value);
        return true;
    }

  private:
    [[nodiscard]] std::string_view rest() const { return text_.substr(at_); }

    std::string_view text_;
    std::size_t at_ = 0;
};

DumpLine record(DumpLayout layout, std::uint32_t leaf, std::uint32_t subleaf,
                const CpuidLeaf& answer, std::size_t examined) {
    DumpLine line;
    line.kind = DumpLineKind::Record;
    line.layout = layout;
    line.leaf = leaf;
    line.subleaf = subleaf;
    line.answer = answer;
    line.column = examined;
    return line;
}

DumpLine malformed(DumpLayout layout, const Cursor& at, std::string_view expected) {
    DumpLine line;
    line.kind = DumpLineKind::Malformed;
    line.layout = layout;
    line.column = at.column();
    line.expected = expected;
    return line;
}

// What each step of a record wants, for messages.
constexpr std::array<std::string_view, 4> kEightDigits{"8 hex digits (EAX)", "8 hex digits (EBX)",
                                                       "8 hex digits (ECX)", "8 hex digits (EDX)"};
constexpr std::array<std::string_view, 4> kSeparator{
    "", "'-' or a blank before EBX", "'-' or a blank before ECX", "'-' or a blank before EDX"};
constexpr std::array<std::string_view, 4> kBlankBefore{"", "a blank before EBX",
                                                       "a blank before ECX", "a blank before EDX"};
constexpr std::array<std::string_view, 4> kShortHex{
    "1 to 8 hex digits (EAX)", "1 to 8 hex digits (EBX)", "1 to 8 hex digits (ECX)",
    "1 to 8 hex digits (EDX)"};
constexpr std::array<std::string_view, 4> kRawRegister{"eax=0x", "ebx=0x", "ecx=0x", "edx=0x"};
constexpr std::array<std::string_view, 4> kRawRegisterExpected{"'eax=0x'", "'ebx=0x'", "'ecx=0x'",
                                                               "'edx=0x'"};

CpuidLeaf from_registers(const std::array<std::int32_t, 4>& regs) {
    return {regs[0], regs[1], regs[2], regs[3]};
}

// CPUID 00000004: 1C004121-01C0003F-0000003F-00000000 [SL 00] [L1D: 32 KB]
DumpLine parse_register_dump_record(Cursor& c) {
    constexpr DumpLayout kLayout = DumpLayout::Registers;
    std::uint32_t leaf = 0;
    if (!c.hex(leaf, 8, 8)) return malformed(kLayout, c, "8 hex digits (leaf)");
    const bool blank_before = c.skip_blanks();
    const bool colon = c.literal(":");
    const bool blank_after = c.skip_blanks();
    if (!blank_before && !colon && !blank_after) {
        return malformed(kLayout, c, "':' or a blank after the leaf");
    }
    std::array<std::int32_t, 4> regs{};
    for (std::size_t r = 0; r < regs.size(); ++r) {
        // Between two registers: a dash, or one run of blanks. A line that ends here lacks
        // the register, whatever would have separated it.
        if (r != 0 && !c.at_end() && !c.literal("-") && !c.skip_blanks()) {
            return malformed(kLayout, c, kSeparator[r]);
        }
        if (!c.hex_register(regs[r], 8, 8)) return malformed(kLayout, c, kEightDigits[r]);
    }
    if (!c.at_end() && !c.at_blank()) return malformed(kLayout, c, "a blank or the line's end");
    c.skip_blanks();
    // A fifth register is not a note: the line holds something other than one answer.
    constexpr std::size_t kLookahead = 9;
    std::size_t examined = c.column() - 1 + kLookahead;
    if (c.hex_run() == 8) {
        const char after = c.peek(8);
        if (after == '\0' || is_blank(after) || after == '-') {
            return malformed(kLayout, c, "a note, not a fifth register");
        }
    }
    std::uint32_t subleaf = 0;
    if (c.literal("[SL")) {
        c.skip_blanks();
        if (!c.hex(subleaf, 1, 8)) return malformed(kLayout, c, "hex digits (subleaf)");
        c.skip_blanks();
        if (!c.literal("]")) return malformed(kLayout, c, "']'");
        examined = std::max(examined, c.column() - 1);
    }
    // Whatever follows is an annotation.
    return record(kLayout, leaf, subleaf, from_registers(regs), examined);
}

// basic_cpuid[1]=000506e3 00100800 7ffafbbf bfebfbff
DumpLine parse_indexed_record(Cursor& c, std::uint32_t base) {
    constexpr DumpLayout kLayout = DumpLayout::Indexed;
    std::uint32_t index = 0;
    if (!c.decimal(index)) return malformed(kLayout, c, "a decimal index");
    if (!c.literal("]=")) return malformed(kLayout, c, "']='");
    if (base != 0 && index > 0xFFFFFFFFU - base) {
        return malformed(kLayout, c, "an index within the extended range");
    }
    c.skip_blanks();
    std::array<std::int32_t, 4> regs{};
    for (std::size_t r = 0; r < regs.size(); ++r) {
        if (r != 0 && !c.at_end() && !c.skip_blanks())
            return malformed(kLayout, c, kBlankBefore[r]);
        if (!c.hex_register(regs[r], 1, 8)) return malformed(kLayout, c, kShortHex[r]);
    }
    c.skip_blanks();
    if (!c.at_end()) return malformed(kLayout, c, "the line's end after EDX");
    return record(kLayout, base + index, 0, from_registers(regs), c.column() - 1);
}

// 0x00000001 0x00: eax=0x000506e3 ebx=0x00100800 ecx=0x7ffafbbf edx=0xbfebfbff
DumpLine parse_raw_record(Cursor& c) {
    constexpr DumpLayout kLayout = DumpLayout::Raw;
    std::uint32_t leaf = 0;
    std::uint32_t subleaf = 0;
    if (!c.hex(leaf, 8, 8)) return malformed(kLayout, c, "8 hex digits (leaf)");
    if (!c.skip_blanks()) return malformed(kLayout, c, "a blank after the leaf");
    if (!c.literal("0x")) return malformed(kLayout, c, "'0x' (subleaf)");
    if (!c.hex(subleaf, 1, 8)) return malformed(kLayout, c, "1 to 8 hex digits (subleaf)");
    if (!c.literal(":")) return malformed(kLayout, c, "':' after the subleaf");
    c.skip_blanks();
    std::array<std::int32_t, 4> regs{};
    for (std::size_t r = 0; r < regs.size(); ++r) {
        if (r != 0 && !c.at_end() && !c.skip_blanks())
            return malformed(kLayout, c, kBlankBefore[r]);
        if (!c.literal(kRawRegister[r])) return malformed(kLayout, c, kRawRegisterExpected[r]);
        if (!c.hex_register(regs[r], 1, 8)) return malformed(kLayout, c, kShortHex[r]);
    }
    c.skip_blanks();
    if (!c.at_end()) return malformed(kLayout, c, "the line's end after edx");
    return record(kLayout, leaf, subleaf, from_registers(regs), c.column() - 1);
}

// XCR0: 00000000000000E7 [notes], read from its value on. The value is 64 bits; qvl-cpuid-dump
// writes all 16 digits, but fewer say the same.
DumpLine parse_xcr0_value(Cursor& c) {
    constexpr DumpLayout kLayout = DumpLayout::Xcr0;
    c.skip_blanks();
    std::uint64_t value = 0;
    if (!c.hex(value, 1, 16)) return malformed(kLayout, c, "1 to 16 hex digits");
    if (!c.at_end() && !c.at_blank()) return malformed(kLayout, c, "a blank or the line's end");
    // Whatever follows is a note, as on a record.
    DumpLine line;
    line.kind = DumpLineKind::Xcr0;
    line.layout = kLayout;
    line.xcr0 = value;
    line.column = c.column() - 1;
    return line;
}

// MODE: 64-bit: the program that recorded the dump ran in 64-bit mode, which a hypervisor's
// answers cannot hide.
bool is_long_mode_line(Cursor& c) {
    c.skip_blanks();
    if (!c.literal(":")) return false;
    c.skip_blanks();
    if (!c.literal_any_case("64-bit")) return false;
    c.skip_blanks();
    return c.at_end();
}

}  // namespace

std::string_view expected_record_shape(DumpLayout layout) {
    switch (layout) {
        case DumpLayout::Indexed:
            return "basic_cpuid[i]=EAX EBX ECX EDX or ext_cpuid[i]=EAX EBX ECX EDX";
        case DumpLayout::Raw:
            return "0xLLLLLLLL 0xSS: eax=0x... ebx=0x... ecx=0x... edx=0x...";
        case DumpLayout::Xcr0:
            return "XCR0: XXXXXXXXXXXXXXXX";
        case DumpLayout::None:
        case DumpLayout::Registers:
            break;
    }
    return "CPUID LLLLLLLL: EAX-EBX-ECX-EDX";
}

DumpLine parse_dump_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Cursor c(line);
    c.skip_blanks();
    if (c.literal_any_case("CPUID")) {
        c.skip_blanks();
        // A word of hex digits after it starts a record, however many; other words are a
        // header's ("CPUID Registers (CPU #1):").
        const std::size_t digits = c.hex_run();
        const char after = c.peek(digits);
        const bool word_ends = after == '\0' || after == ':' || is_blank(after) || after == '-';
        return digits != 0 && word_ends ? parse_register_dump_record(c) : DumpLine{};
    }
    if (c.literal("basic_cpuid[")) return parse_indexed_record(c, kBasicLeafBase);
    if (c.literal("ext_cpuid[")) return parse_indexed_record(c, kExtendedLeafBase);
    if (c.literal("0x")) return c.hex_run() >= 8 ? parse_raw_record(c) : DumpLine{};
    // "XCR0:" and a value is the state line; other text about XCR0, as in cpuid's decoded
    // summary ("XCR0 valid bit field mask = ..."), is text.
    if (c.literal_any_case("XCR0")) {
        c.skip_blanks();
        return c.literal(":") ? parse_xcr0_value(c) : DumpLine{};
    }
    if (c.literal_any_case("MODE") && is_long_mode_line(c)) {
        DumpLine mode;
        mode.kind = DumpLineKind::LongMode;
        return mode;
    }
    return {};
}

}  // namespace qvl
