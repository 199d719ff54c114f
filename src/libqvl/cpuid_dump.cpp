// SPDX-License-Identifier: MIT
#include "cpuid_dump.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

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

DumpLine record(DumpLayout layout, std::uint32_t leaf, std::uint32_t subleaf,
                const CpuidLeaf& answer) {
    return {DumpLineKind::Record, layout, leaf, subleaf, answer};
}

DumpLine malformed(DumpLayout layout) {
    return {DumpLineKind::Malformed, layout, 0, 0, {}};
}

// Between two registers: a dash, or one run of blanks.
bool register_separator(Cursor& c) {
    return c.literal("-") || c.skip_blanks();
}

// CPUID 00000004: 1C004121-01C0003F-0000003F-00000000 [SL 00] [L1D: 32 KB]
DumpLine parse_register_dump_record(Cursor& c) {
    constexpr DumpLayout kLayout = DumpLayout::Registers;
    std::uint32_t leaf = 0;
    if (!c.hex(leaf, 8, 8)) return malformed(kLayout);
    const bool blank_before = c.skip_blanks();
    const bool colon = c.literal(":");
    const bool blank_after = c.skip_blanks();
    if (!blank_before && !colon && !blank_after) return malformed(kLayout);
    CpuidLeaf answer;
    if (!c.hex_register(answer.eax, 8, 8) || !register_separator(c) ||
        !c.hex_register(answer.ebx, 8, 8) || !register_separator(c) ||
        !c.hex_register(answer.ecx, 8, 8) || !register_separator(c) ||
        !c.hex_register(answer.edx, 8, 8)) {
        return malformed(kLayout);
    }
    if (!c.at_end() && !c.at_blank()) return malformed(kLayout);
    c.skip_blanks();
    // A fifth register is not a note: the line holds something other than one answer.
    if (c.hex_digits_ahead(8)) {
        Cursor after = c;
        std::uint32_t ignored = 0;
        if (after.hex(ignored, 8, 8) &&
            (after.at_end() || after.at_blank() || after.literal("-"))) {
            return malformed(kLayout);
        }
    }
    std::uint32_t subleaf = 0;
    if (c.literal("[SL")) {
        c.skip_blanks();
        if (!c.hex(subleaf, 1, 8)) return malformed(kLayout);
        c.skip_blanks();
        if (!c.literal("]")) return malformed(kLayout);
    }
    // Whatever follows is an annotation.
    return record(kLayout, leaf, subleaf, answer);
}

// basic_cpuid[1]=000506e3 00100800 7ffafbbf bfebfbff
DumpLine parse_indexed_record(Cursor& c, std::uint32_t base) {
    constexpr DumpLayout kLayout = DumpLayout::Indexed;
    std::uint32_t index = 0;
    if (!c.decimal(index) || !c.literal("]=")) return malformed(kLayout);
    if (base != 0 && index > 0xFFFFFFFFU - base) return malformed(kLayout);
    c.skip_blanks();
    CpuidLeaf answer;
    if (!c.hex_register(answer.eax, 1, 8) || !c.skip_blanks() ||
        !c.hex_register(answer.ebx, 1, 8) || !c.skip_blanks() ||
        !c.hex_register(answer.ecx, 1, 8) || !c.skip_blanks() ||
        !c.hex_register(answer.edx, 1, 8)) {
        return malformed(kLayout);
    }
    c.skip_blanks();
    return c.at_end() ? record(kLayout, base + index, 0, answer) : malformed(kLayout);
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
    if (!ok) return malformed(DumpLayout::Raw);
    c.skip_blanks();
    return c.at_end() ? record(DumpLayout::Raw, leaf, subleaf, answer) : malformed(DumpLayout::Raw);
}

bool probe_may_ask_for(std::uint32_t leaf) {
    return leaf - kBasicLeafBase < kMaxLeavesPerRange ||
           (leaf >= kExtendedLeafBase && leaf - kExtendedLeafBase < kMaxLeavesPerRange);
}

void append_hex_byte(std::string& out, unsigned char byte) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xFU];
}

// Bytes shown in a one-line message. Control bytes are always escaped; inside quotes, so are
// '"', '\\' and bytes outside ASCII, which a file's line may hold in any encoding. A file
// name keeps them: it is the user's own text, backslashes of Windows paths included.
std::string printable(std::string_view bytes, bool in_quotes) {
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (in_quotes && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F || (in_quotes && byte > 0x7F)) {
            append_hex_byte(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string line_error(std::string_view name, std::size_t line_number, std::string_view what) {
    std::string message = name_for_message(name);
    message += ':';
    message += std::to_string(line_number);
    message += ": ";
    message += what;
    return message;
}

// "not a CPUID record: "CPUID 00000001: 0005..." (expected CPUID LLLLLLLL: EAX-EBX-ECX-EDX)"
std::string not_a_record(std::string_view line, DumpLayout layout) {
    constexpr std::size_t kShown = 20;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string what = "not a CPUID record: \"";
    what += printable(line.substr(0, kShown), true);
    what += line.size() > kShown ? "...\"" : "\"";
    what += " (expected ";
    what += expected_record_shape(layout);
    what += ')';
    return what;
}

// The leaf numbers as dumps write them: 8 uppercase hex digits.
std::string leaf_name(std::uint32_t leaf) {
    std::array<char, 16> text{};
    std::snprintf(text.data(), text.size(), "%08X", leaf);
    return text.data();
}

// The leaves the report reads that lie within the maxima the dump reports but are absent.
// Without leaf 0x80000000 the dump has no extended range, as on processors that predate it.
std::string missing_report_leaves(const RecordedCpuid& answers) {
    std::vector<std::uint32_t> missing;
    const auto want = [&](std::uint32_t leaf, bool within_maxima) {
        if (within_maxima && !answers.has(leaf)) missing.push_back(leaf);
    };
    const std::int32_t highest_basic = answers.query(kBasicLeafBase).eax;
    want(1, highest_basic >= 1);
    want(7, highest_basic >= 7);
    // An absent leaf 0x80000000 answers zeros, which wants no extended leaf.
    const auto highest_extended = static_cast<std::uint32_t>(answers.query(kExtendedLeafBase).eax);
    for (std::uint32_t leaf = kExtendedLeafBase + 1; leaf <= kExtendedLeafBase + 4; ++leaf) {
        want(leaf, highest_extended >= leaf);
    }
    if (missing.empty()) return {};
    std::string text = missing.size() == 1 ? "leaf " : "leaves ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        text += i == 0 ? "" : ", ";
        text += leaf_name(missing[i]);
    }
    text += missing.size() == 1 ? " is" : " are";
    return text + " missing, within the highest leaves the dump reports";
}

// What the first bytes of a compressed file say, and the tool that reads it.
struct CompressedFormat {
    std::string_view magic;
    std::string_view format;
    std::string_view decompressor;
};

constexpr std::array<CompressedFormat, 4> kCompressedFormats{{
    {std::string_view("\x1F\x8B", 2), "gzip", "zcat"},
    {std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6), "xz", "xzcat"},
    {std::string_view("\x28\xB5\x2F\xFD", 4), "zstd", "zstdcat"},
    {std::string_view("BZh", 3), "bzip2", "bzcat"},
}};

const CompressedFormat* compressed_format(std::string_view start) {
    const auto* found = std::find_if(
        kCompressedFormats.begin(), kCompressedFormats.end(),
        [start](const CompressedFormat& f) { return start.substr(0, f.magic.size()) == f.magic; });
    return found == kCompressedFormats.end() ? nullptr : found;
}

enum class TextEncoding : std::uint8_t { Bytes, Utf16LittleEndian, Utf16BigEndian };

// Splits the input into lines, turning UTF-16 into bytes on the way; keeps at most
// kMaxLineLength bytes of a line, so that memory stays bounded.
class LineReader {
  public:
    explicit LineReader(TextEncoding encoding) : encoding_(encoding) {}

    // Calls `on_line(line, too_long)` for each complete line; stops when it returns false.
    template <typename OnLine>
    bool feed(std::string_view bytes, OnLine&& on_line) {
        for (const char byte : bytes) {
            if (encoding_ == TextEncoding::Bytes) {
                if (!take(byte, on_line)) return false;
                continue;
            }
            if (!half_unit_) {
                pending_ = static_cast<unsigned char>(byte);
                half_unit_ = true;
                continue;
            }
            half_unit_ = false;
            const auto second = static_cast<unsigned char>(byte);
            const unsigned unit = encoding_ == TextEncoding::Utf16LittleEndian
                                      ? pending_ | (second << 8U)
                                      : (pending_ << 8U) | second;
            // Records are ASCII; anything else can only be part of a note.
            if (!take(unit < 0x80 ? static_cast<char>(unit) : '?', on_line)) return false;
        }
        return true;
    }

    template <typename OnLine>
    bool finish(OnLine&& on_line) {
        return line_.empty() && !too_long_ ? true : on_line(line_, too_long_);
    }

    // An odd number of bytes cannot be UTF-16.
    [[nodiscard]] bool ends_inside_a_unit() const { return half_unit_; }

  private:
    template <typename OnLine>
    bool take(char byte, OnLine& on_line) {
        if (byte == '\n') {
            const bool keep_going = on_line(line_, too_long_);
            line_.clear();
            too_long_ = false;
            return keep_going;
        }
        if (line_.size() < kMaxLineLength) {
            line_.push_back(byte);
        } else {
            too_long_ = true;
        }
        return true;
    }

    TextEncoding encoding_;
    std::string line_;
    bool too_long_ = false;
    bool half_unit_ = false;
    unsigned pending_ = 0;
};

}  // namespace

std::string name_for_message(std::string_view name) {
    return name.empty() ? "''" : printable(name, false);
}

std::string_view expected_record_shape(DumpLayout layout) {
    switch (layout) {
        case DumpLayout::Indexed:
            return "basic_cpuid[i]=EAX EBX ECX EDX or ext_cpuid[i]=EAX EBX ECX EDX";
        case DumpLayout::Raw:
            return "0xLLLLLLLL 0xSS: eax=0x... ebx=0x... ecx=0x... edx=0x...";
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
    const std::string shown_name = name_for_message(name);
    std::size_t line_number = 0;
    bool any_record = false;

    // Returns false once the dump is known to be bad.
    auto on_line = [&](const std::string& line, bool too_long) {
        ++line_number;
        const DumpLine parsed = parse_dump_line(line);
        if (parsed.kind == DumpLineKind::Malformed) {
            result.error = line_error(name, line_number, not_a_record(line, parsed.layout));
            return false;
        }
        if (parsed.kind != DumpLineKind::Record) return true;
        if (too_long) {
            result.error = line_error(name, line_number, "CPUID record line too long");
            return false;
        }
        any_record = true;
        if (parsed.subleaf == 0 && probe_may_ask_for(parsed.leaf)) {
            result.answers.record(parsed.leaf, parsed.answer);
        }
        return true;
    };

    std::array<char, 65536> chunk{};
    std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
    if (got == 0 && std::ferror(in) == 0) {
        result.error = shown_name + ": empty file";
        return result;
    }
    std::string_view first(chunk.data(), got);
    if (const CompressedFormat* format = compressed_format(first)) {
        result.error = shown_name + ": compressed with " + std::string(format->format) +
                       "; decompress it first, e.g. " + std::string(format->decompressor) + " " +
                       shown_name + " | qvl-sysinfo-replay -";
        return result;
    }
    TextEncoding encoding = TextEncoding::Bytes;
    if (first.substr(0, 3) == "\xEF\xBB\xBF") {
        first.remove_prefix(3);
    } else if (first.substr(0, 2) == "\xFF\xFE") {
        encoding = TextEncoding::Utf16LittleEndian;
        first.remove_prefix(2);
    } else if (first.substr(0, 2) == "\xFE\xFF") {
        encoding = TextEncoding::Utf16BigEndian;
        first.remove_prefix(2);
    }

    LineReader lines(encoding);
    if (!lines.feed(first, on_line)) return result;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) != 0) {
        if (!lines.feed({chunk.data(), got}, on_line)) return result;
    }
    if (std::ferror(in) != 0) {
        result.error = "cannot read " + shown_name + ": " + std::strerror(errno);
        return result;
    }
    if (!lines.finish(on_line)) return result;
    if (lines.ends_inside_a_unit()) {
        result.error = shown_name + ": UTF-16 text with an odd number of bytes";
    } else if (!any_record) {
        result.error = shown_name +
                       ": no CPUID records found; expected lines like \"CPUID 00000000: ...\" as "
                       "qvl-cpuid-dump writes, or \"cpuid -r\" output";
    } else if (!result.answers.has(kBasicLeafBase)) {
        result.error = shown_name + ": no CPUID leaf 0 in the dump";
    } else if (const std::string missing = missing_report_leaves(result.answers);
               !missing.empty()) {
        result.error = shown_name + ": incomplete dump: " + missing;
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
