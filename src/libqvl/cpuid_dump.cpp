// SPDX-License-Identifier: MIT
#include "cpuid_dump.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "escaping.h"
#include "platform.h"

namespace qvl {
namespace {

// A real record is far shorter. Of a longer line only this much is kept: enough to read a
// record and see that what follows it is a note, so memory stays bounded.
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

// XCR0: 00000000000000E7
DumpLine parse_xcr0_line(Cursor& c) {
    constexpr DumpLayout kLayout = DumpLayout::Xcr0;
    c.skip_blanks();
    if (!c.literal(":")) return malformed(kLayout, c, "':'");
    c.skip_blanks();
    std::uint64_t value = 0;
    if (!c.hex(value, 16, 16)) return malformed(kLayout, c, "16 hex digits");
    c.skip_blanks();
    if (!c.at_end()) return malformed(kLayout, c, "the line's end");
    DumpLine line;
    line.kind = DumpLineKind::Xcr0;
    line.layout = kLayout;
    line.xcr0 = value;
    return line;
}

bool probe_may_ask_for(std::uint32_t leaf) {
    return leaf - kBasicLeafBase < kMaxLeavesPerRange ||
           (leaf >= kExtendedLeafBase && leaf - kExtendedLeafBase < kMaxLeavesPerRange);
}

// `name` as messages already show it.
std::string line_error(std::string_view name, std::size_t line_number, std::string_view what) {
    std::string message(name);
    message += ':';
    message += std::to_string(line_number);
    message += ": ";
    message += what;
    return message;
}

// not a CPUID record: "CPUID 00000001: 000506E3-00100800-7FFAFBBF": column 43: expected
// 8 hex digits (EDX), as in CPUID LLLLLLLL: EAX-EBX-ECX-EDX
std::string not_a_record(std::string_view line, const DumpLine& parsed) {
    constexpr std::size_t kShown = 60;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string what = "not a CPUID record: \"";
    what += quoted_bytes(line.substr(0, kShown));
    what += line.size() > kShown ? "...\"" : "\"";
    what += ": column " + std::to_string(parsed.column) + ": expected ";
    what += parsed.expected;
    what += ", as in ";
    what += expected_record_shape(parsed.layout);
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

// Text in a wide encoding that carries no byte-order mark to say so: its ASCII characters
// leave NUL bytes between them. Returns iconv's name for it, or "" for anything else.
std::string_view wide_encoding_without_mark(std::string_view start) {
    const std::size_t n = std::min<std::size_t>(start.size(), 64) / 4 * 4;
    if (n == 0) return {};
    // Each character of UTF-32 is one non-zero byte beside three zeros; of UTF-16, beside one.
    const auto wide = [&](std::size_t period, bool little_endian) {
        for (std::size_t i = 0; i < n; i += period) {
            for (std::size_t k = 0; k < period; ++k) {
                const bool text_byte = little_endian ? k == 0 : k == period - 1;
                if ((start[i + k] == '\0') == text_byte) return false;
            }
        }
        return true;
    };
    if (wide(4, true)) return "UTF-32LE";
    if (wide(4, false)) return "UTF-32BE";
    if (wide(2, true)) return "UTF-16LE";
    if (wide(2, false)) return "UTF-16BE";
    return {};
}

// What the first bytes say when the input is no text this reader takes, with what to do about
// it; "" when it may be a dump.
std::string unreadable_format(std::string_view start, const DumpInput& input) {
    const std::string name =
        input.standard_input ? std::string("standard input") : name_for_message(input.name);
    // A command line to paste, where the system has a POSIX shell and the name is one word of
    // it. "--" keeps a name that starts with '-' from reading as an option.
    const auto example = [&](std::string_view tool) {
        const std::string word = shell_word(input.name);
        if (!platform::has_posix_shell() || input.standard_input || word.empty())
            return std::string();
        std::string command = ", e.g. ";
        command += tool;
        if (input.name.front() != '-') {
            command += " " + word;
        } else if (tool == "unzip -p") {
            command += " ./" + word;  // unzip takes no "--"
        } else {
            command += " -- " + word;
        }
        return command + " | " + std::string(input.reader) + " -";
    };
    const auto with_tool = [&](std::string_view tool) {
        return platform::has_posix_shell() && input.standard_input ? " with " + std::string(tool)
                                                                   : std::string();
    };
    if (const CompressedFormat* format = compressed_format(start)) {
        const std::string tool(format->decompressor);
        return name + ": compressed with " + std::string(format->format) + "; decompress it first" +
               with_tool(tool) + example(tool);
    }
    if (start.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
        return name + ": a zip archive; extract the dump from it first" + with_tool("unzip -p") +
               example("unzip -p");
    }
    std::string_view wide;
    if (start.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4)) {
        wide = "UTF-32LE";
    } else if (start.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) {
        wide = "UTF-32BE";
    } else {
        wide = wide_encoding_without_mark(start);
    }
    if (wide.empty()) return {};
    const std::string encoding(wide);
    const bool utf16 = encoding.compare(0, 6, "UTF-16") == 0;
    const std::string iconv = "iconv -f " + encoding + " -t UTF-8";
    return name + ": " +
           (utf16 ? encoding + " text without a byte-order mark" : encoding + " text") +
           "; convert it to UTF-8 first" + with_tool(iconv) + example(iconv);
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
    if (c.literal("XCR0")) return parse_xcr0_line(c);
    return {};
}

DumpReadResult read_cpuid_dump(std::FILE* in, const DumpInput& input) {
    DumpReadResult result;
    const std::string shown_name =
        input.standard_input ? std::string("standard input") : name_for_message(input.name);
    std::size_t line_number = 0;
    bool any_record = false;

    // Returns false once the dump is known to be bad.
    auto on_line = [&](const std::string& line, bool too_long) {
        ++line_number;
        const DumpLine parsed = parse_dump_line(line);
        // Of a long line only the start was kept. That is enough when reading stopped before
        // the cut, for what follows a record is a note; reading that reached the cut would
        // have gone on in the rest.
        const bool reached_cut = parsed.kind == DumpLineKind::Record ? parsed.column >= line.size()
                                                                     : parsed.column > line.size();
        if (too_long && parsed.kind != DumpLineKind::Other && reached_cut) {
            result.error = line_error(shown_name, line_number, "CPUID record line too long");
            return false;
        }
        if (parsed.kind == DumpLineKind::Malformed) {
            result.error = line_error(shown_name, line_number, not_a_record(line, parsed));
            return false;
        }
        if (parsed.kind == DumpLineKind::Xcr0) {
            if (!result.xcr0) result.xcr0 = parsed.xcr0;
            return true;
        }
        if (parsed.kind != DumpLineKind::Record) return true;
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
    if (std::string format = unreadable_format(first, input); !format.empty()) {
        result.error = std::move(format);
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
                       ": no CPUID records found; expected lines like \"CPUID 00000000: ...\" "
                       "(qvl-cpuid-dump), \"basic_cpuid[0]=...\" or \"0x00000000 0x00: "
                       "eax=0x...\" (cpuid -r)";
    } else if (!result.answers.has(kBasicLeafBase)) {
        result.error = shown_name + ": no CPUID leaf 0 in the dump";
    } else if (const std::string missing = missing_report_leaves(result.answers);
               !missing.empty()) {
        result.error = shown_name + ": incomplete dump: " + missing;
    }
    return result;
}

DumpReadResult read_cpuid_dump_file(const std::string& path, std::string_view reader) {
    if (path == "-") {
        platform::use_binary_input(stdin);
        return read_cpuid_dump(stdin, DumpInput{path, true, reader});
    }
    std::FILE* file = platform::open_for_reading(path);
    if (file == nullptr) {
        DumpReadResult failed;
        failed.error = "cannot open " + name_for_message(path) + ": " + std::strerror(errno);
        return failed;
    }
    DumpReadResult result = read_cpuid_dump(file, DumpInput{path, false, reader});
    std::fclose(file);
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

std::string format_xcr0_line(std::uint64_t xcr0) {
    std::array<char, 32> text{};
    const int n = std::snprintf(text.data(), text.size(), "XCR0: %016llX",
                                static_cast<unsigned long long>(xcr0));
    return {text.data(), static_cast<std::size_t>(n)};
}

void write_cpuid_dump(ReportStream& out, const ProcessorSnapshot& snapshot,
                      const CpuidSource& source, std::optional<std::uint64_t> xcr0) {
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
    if (xcr0) {
        out.write(format_xcr0_line(*xcr0));
        out.write("\n");
    }
    out.flush();
}

}  // namespace qvl
