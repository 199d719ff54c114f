#include "cpuid_dump.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace qvl {
namespace {

// A real record is far shorter; a longer line that starts like one is rejected rather than
// buffered without bound.
constexpr std::size_t kMaxLineLength = 4096;

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads a line from left to right; every step either consumes what it expects or fails.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : rest_(text) {}

    [[nodiscard]] bool at_end() const { return rest_.empty(); }
    [[nodiscard]] bool at_blank() const { return !rest_.empty() && is_blank(rest_.front()); }

    // Returns whether anything was skipped.
    bool skip_blanks() {
        std::size_t n = 0;
        while (n < rest_.size() && is_blank(rest_[n])) ++n;
        rest_.remove_prefix(n);
        return n != 0;
    }

    bool literal(std::string_view expected) {
        if (rest_.substr(0, expected.size()) != expected) return false;
        rest_.remove_prefix(expected.size());
        return true;
    }

    // Exactly `count` hex digits come next, whatever follows them.
    [[nodiscard]] bool hex_digits_ahead(std::size_t count) const {
        if (rest_.size() < count) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (hex_digit_value(rest_[i]) < 0) return false;
        }
        return true;
    }

    // A run of min_digits to max_digits hex digits, not followed by another hex digit.
    bool hex(std::uint32_t& value, std::size_t min_digits, std::size_t max_digits) {
        std::size_t n = 0;
        std::uint32_t result = 0;
        while (n < rest_.size() && hex_digit_value(rest_[n]) >= 0) {
            if (n == max_digits) return false;
            result = (result << 4) | static_cast<std::uint32_t>(hex_digit_value(rest_[n]));
            ++n;
        }
        if (n < min_digits) return false;
        rest_.remove_prefix(n);
        value = result;
        return true;
    }

    bool decimal(std::uint32_t& value) {
        std::size_t n = 0;
        std::uint64_t result = 0;
        while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
            result = result * 10 + static_cast<std::uint64_t>(rest_[n] - '0');
            if (result > 0xFFFFFFFFULL) return false;
            ++n;
        }
        if (n == 0) return false;
        rest_.remove_prefix(n);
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
    std::string_view rest_;
};

DumpLine record(std::uint32_t leaf, std::uint32_t subleaf, const CpuidLeaf& answer) {
    return {DumpLineKind::Record, leaf, subleaf, answer};
}

const DumpLine kMalformed{DumpLineKind::Malformed, 0, 0, {}};

// CPUID 00000004: 1C004121-01C0003F-0000003F-00000000 [SL 00] [L1D: 32 KB]
DumpLine parse_register_dump_record(Cursor& c) {
    std::uint32_t leaf = 0;
    c.hex(leaf, 8, 8);
    const bool colon = c.literal(":");
    if (!c.skip_blanks() && !colon) return kMalformed;
    CpuidLeaf answer;
    if (!c.hex_register(answer.eax, 8, 8) || !c.literal("-") || !c.hex_register(answer.ebx, 8, 8) ||
        !c.literal("-") || !c.hex_register(answer.ecx, 8, 8) || !c.literal("-") ||
        !c.hex_register(answer.edx, 8, 8)) {
        return kMalformed;
    }
    if (!c.at_end() && !c.at_blank()) return kMalformed;
    c.skip_blanks();
    std::uint32_t subleaf = 0;
    if (c.literal("[SL")) {
        c.skip_blanks();
        if (!c.hex(subleaf, 1, 8)) return kMalformed;
        c.skip_blanks();
        if (!c.literal("]")) return kMalformed;
    }
    // Whatever follows is an annotation.
    return record(leaf, subleaf, answer);
}

// basic_cpuid[1]=000506e3 00100800 7ffafbbf bfebfbff
DumpLine parse_indexed_record(Cursor& c, std::uint32_t base) {
    std::uint32_t index = 0;
    if (!c.decimal(index) || !c.literal("]=")) return kMalformed;
    if (base != 0 && index > 0xFFFFFFFFU - base) return kMalformed;
    c.skip_blanks();
    CpuidLeaf answer;
    if (!c.hex_register(answer.eax, 1, 8) || !c.skip_blanks() ||
        !c.hex_register(answer.ebx, 1, 8) || !c.skip_blanks() ||
        !c.hex_register(answer.ecx, 1, 8) || !c.skip_blanks() ||
        !c.hex_register(answer.edx, 1, 8)) {
        return kMalformed;
    }
    c.skip_blanks();
    return c.at_end() ? record(base + index, 0, answer) : kMalformed;
}

// 0x00000001 0x00: eax=0x000506e3 ebx=0x00100800 ecx=0x7ffafbbf edx=0xbfebfbff
DumpLine parse_raw_record(Cursor& c) {
    std::uint32_t leaf = 0;
    std::uint32_t subleaf = 0;
    CpuidLeaf answer;
    const bool ok = c.hex(leaf, 8, 8) && c.skip_blanks() && c.literal("0x") &&
                    c.hex(subleaf, 1, 8) && c.literal(":") && (c.skip_blanks(), true) &&
                    c.literal("eax=0x") && c.hex_register(answer.eax, 1, 8) && c.skip_blanks() &&
                    c.literal("ebx=0x") && c.hex_register(answer.ebx, 1, 8) && c.skip_blanks() &&
                    c.literal("ecx=0x") && c.hex_register(answer.ecx, 1, 8) && c.skip_blanks() &&
                    c.literal("edx=0x") && c.hex_register(answer.edx, 1, 8);
    if (!ok) return kMalformed;
    c.skip_blanks();
    return c.at_end() ? record(leaf, subleaf, answer) : kMalformed;
}

bool probe_may_ask_for(std::uint32_t leaf) {
    return leaf - kBasicLeafBase < kMaxLeavesPerRange ||
           (leaf >= kExtendedLeafBase && leaf - kExtendedLeafBase < kMaxLeavesPerRange);
}

std::string line_error(std::string_view name, std::size_t line_number, std::string_view what) {
    std::string message(name);
    message += ':';
    message += std::to_string(line_number);
    message += ": ";
    message += what;
    return message;
}

}  // namespace

DumpLine parse_dump_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Cursor c(line);
    c.skip_blanks();
    if (c.literal("CPUID")) {
        c.skip_blanks();
        return c.hex_digits_ahead(8) ? parse_register_dump_record(c) : DumpLine{};
    }
    if (c.literal("basic_cpuid[")) return parse_indexed_record(c, kBasicLeafBase);
    if (c.literal("ext_cpuid[")) return parse_indexed_record(c, kExtendedLeafBase);
    if (c.literal("0x")) return c.hex_digits_ahead(8) ? parse_raw_record(c) : DumpLine{};
    return {};
}

DumpReadResult read_cpuid_dump(std::FILE* in, std::string_view name) {
    DumpReadResult result;
    std::string line;
    bool line_too_long = false;
    std::size_t line_number = 0;
    bool any_byte = false;

    // Returns false once the dump is known to be bad.
    auto finish_line = [&]() {
        ++line_number;
        const DumpLine parsed = parse_dump_line(line);
        if (parsed.kind == DumpLineKind::Malformed ||
            (line_too_long && parsed.kind == DumpLineKind::Record)) {
            result.error =
                line_error(name, line_number,
                           line_too_long ? "CPUID record line too long" : "malformed CPUID record");
            return false;
        }
        if (parsed.kind == DumpLineKind::Record && parsed.subleaf == 0 &&
            probe_may_ask_for(parsed.leaf)) {
            result.answers.record(parsed.leaf, parsed.answer);
        }
        line.clear();
        line_too_long = false;
        return true;
    };

    std::array<char, 65536> chunk{};
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
        if (got == 0) break;
        any_byte = true;
        for (std::size_t i = 0; i < got; ++i) {
            const char byte = chunk[i];
            if (byte == '\n') {
                if (!finish_line()) return result;
            } else if (line.size() < kMaxLineLength) {
                line.push_back(byte);
            } else {
                line_too_long = true;
            }
        }
    }
    if (std::ferror(in) != 0) {
        result.error =
            std::string("cannot read ") + std::string(name) + ": " + std::strerror(errno);
        return result;
    }
    if (!line.empty() && !finish_line()) return result;
    if (!any_byte) {
        result.error = std::string(name) + ": empty file";
    } else if (!result.answers.has(0)) {
        result.error = std::string(name) + ": no CPUID leaf 0 in the dump";
    }
    return result;
}

std::string format_dump_line(std::uint32_t leaf, const CpuidLeaf& answer) {
    std::array<char, 64> text{};
    const int n = std::snprintf(
        text.data(), text.size(), "CPUID %08X: %08X-%08X-%08X-%08X", leaf,
        static_cast<std::uint32_t>(answer.eax), static_cast<std::uint32_t>(answer.ebx),
        static_cast<std::uint32_t>(answer.ecx), static_cast<std::uint32_t>(answer.edx));
    return {text.data(), static_cast<std::size_t>(n)};
}

void write_cpuid_dump(ReportStream& out, const ProcessorSnapshot& snapshot,
                      const CpuidSource& source) {
    auto write_range = [&out](std::uint32_t base, const std::vector<CpuidLeaf>& leaves) {
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            out.write(format_dump_line(base + static_cast<std::uint32_t>(i), leaves[i]));
            out.write("\n");
        }
    };
    if (snapshot.basic_leaves().empty()) {
        out.write(format_dump_line(kBasicLeafBase, source.query(kBasicLeafBase)));
        out.write("\n");
    }
    write_range(kBasicLeafBase, snapshot.basic_leaves());
    write_range(kExtendedLeafBase, snapshot.extended_leaves());
    out.flush();
}

}  // namespace qvl
