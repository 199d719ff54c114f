// SPDX-License-Identifier: MIT
#include "cpuid_dump.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dump_formats.h"
#include "escaping.h"
#include "machine_features.h"
#include "platform.h"

namespace qvl {
namespace {

// A real record is far shorter. Of a longer line only this much is kept: enough to read a
// record and see that what follows it is a note, so memory stays bounded.
constexpr std::size_t kMaxLineLength = 4096;

// Admits kMaxLeavesPerRange leaf numbers from each of the two bases, so the leaves kept stay
// bounded however many different ones a dump names.
bool probe_may_ask_for(std::uint32_t leaf) {
    return leaf - kBasicLeafBase < kMaxLeavesPerRange ||
           (leaf >= kExtendedLeafBase && leaf - kExtendedLeafBase < kMaxLeavesPerRange);
}

// Only asked about subleaves other than 0; a record of subleaf 0 is judged by probe_may_ask_for
// instead.
bool is_feature_subleaf(std::uint32_t leaf, std::uint32_t subleaf) {
    return std::any_of(kFeatureSubleaves.begin(), kFeatureSubleaves.end(),
                       [&](const Subleaf& s) { return s.leaf == leaf && s.subleaf == subleaf; });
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
    // At most 60 bytes of the line are quoted, with "..." after them when more follow. The column
    // still counts in the whole line, so it may lie beyond the part shown.
    constexpr std::size_t kShown = 60;
    // A line from a CRLF file still ends in its carriage return, which would otherwise show up in
    // the quotation.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string what =
        parsed.layout == DumpLayout::Xcr0 ? "not an XCR0 line: \"" : "not a CPUID record: \"";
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
    // Only leaves 1, 7 and 0x80000001 to 0x80000004 are looked for. Gaps elsewhere in a dump go
    // unreported.
    std::vector<std::uint32_t> missing;
    const auto want = [&](std::uint32_t leaf, bool within_maxima) {
        if (within_maxima && !answers.has(leaf)) missing.push_back(leaf);
    };
    const std::int32_t highest_basic = answers.query(kBasicLeafBase).eax;
    want(1, highest_basic >= 1);
    want(7, highest_basic >= 7);
    // An absent leaf 0x80000000 answers zeros, which wants no extended leaf.
    const auto highest_extended = static_cast<std::uint32_t>(answers.query(kExtendedLeafBase).eax);
    // A highest extended leaf of 0x80000008 asks for all four; one of 0x80000001 asks only for the
    // first.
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

// Chosen by read_cpuid_dump from the byte order mark. Bytes passes the input through as it stands,
// which suits ASCII and UTF-8.
enum class TextEncoding : std::uint8_t { Bytes, Utf16LittleEndian, Utf16BigEndian };

// Splits the input into lines, turning UTF-16 into bytes on the way; keeps at most
// kMaxLineLength bytes of a line, so that memory stays bounded.
class LineReader {
  public:
    explicit LineReader(TextEncoding encoding) : encoding_(encoding) {}

    // Calls `on_line(line, too_long)` for each complete line; stops when it returns false.
    template <typename OnLine>
    bool feed(std::string_view bytes, OnLine&& on_line) {
        // A line, or a UTF-16 unit, may be split between two calls: the members keep the
        // unfinished part, so chunks can be cut anywhere but must be fed in order.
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
            // The bytes 43 00 in little-endian order and 00 43 in big-endian order both give
            // 0x0043, 'C'. Joining them before looking for line ends matters: 0x0A41 holds the
            // byte 0A but is no newline, and becomes '?'.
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
        // Delivers a last line that has no newline. After a final newline nothing is held, so no
        // extra empty line is counted.
        return line_.empty() && !too_long_ ? true : on_line(line_, too_long_);
    }

    // An odd number of bytes cannot be UTF-16.
    [[nodiscard]] bool ends_inside_a_unit() const { return half_unit_; }

  private:
    template <typename OnLine>
    bool take(char byte, OnLine& on_line) {
        if (byte == '\n') {
            // The callback gets a reference to line_, which is cleared right after, so it must
            // copy whatever it wants to keep.
            const bool keep_going = on_line(line_, too_long_);
            line_.clear();
            too_long_ = false;
            return keep_going;
        }
        // A line of exactly 4096 bytes is still whole; the next byte is dropped and marks it too
        // long. Its newline is handled above, so line numbers stay right.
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
    // pending_ holds the first byte of a unit only while this is true.
    bool half_unit_ = false;
    unsigned pending_ = 0;
};

}  // namespace

// Checks the first chunk for emptiness, format and byte order mark, feeds everything through
// LineReader, then judges the dump as a whole. On failure `answers` may already hold some records,
// so callers must look at `error` first. Closing `in` is left to the caller.
DumpReadResult read_cpuid_dump(std::FILE* in, const DumpInput& input) {
    DumpReadResult result;
    const std::string shown_name =
        input.standard_input ? std::string("standard input") : name_for_message(input.name);
    std::size_t line_number = 0;
    bool any_record = false;

    // Returns false once the dump is known to be bad.
    auto on_line = [&](const std::string& line, bool too_long) {
        // Counts every line, notes and blank ones included, so that messages give the line's real
        // place in the file.
        ++line_number;
        const DumpLine parsed = parse_dump_line(line);
        // Of a long line only the start was kept. That is enough when reading stopped before
        // the cut, for what follows a record is a note; reading that reached the cut would
        // have gone on in the rest.
        const bool takes_note =
            parsed.kind == DumpLineKind::Record || parsed.kind == DumpLineKind::Xcr0;
        // A cut line keeps 4096 bytes. If it is malformed at column 43 it gets the usual message;
        // at column 4097, just past the kept part, the fault may come only from the cut, so it is
        // called too long. A record counts as cut from column 4096 on.
        const bool reached_cut =
            takes_note ? parsed.column >= line.size() : parsed.column > line.size();
        if (too_long && parsed.kind != DumpLineKind::Other && reached_cut) {
            result.error = line_error(shown_name, line_number, "CPUID record line too long");
            return false;
        }
        if (parsed.kind == DumpLineKind::Malformed) {
            // A bad XCR0 line stops only a reader that uses XCR0; the others skip it.
            if (parsed.layout == DumpLayout::Xcr0 && !input.reads_xcr0) return true;
            result.error = line_error(shown_name, line_number, not_a_record(line, parsed));
            return false;
        }
        if (parsed.kind == DumpLineKind::Xcr0) {
            // The first XCR0 line counts; later ones are ignored.
            if (!result.xcr0) result.xcr0 = parsed.xcr0;
            return true;
        }
        if (parsed.kind == DumpLineKind::LongMode) {
            result.long_mode = true;
            return true;
        }
        if (parsed.kind != DumpLineKind::Record) return true;
        // Set before the filter below, so a dump whose records are all dropped is reported as
        // lacking leaf 0, not as having no records.
        any_record = true;
        if (parsed.subleaf == 0 ? probe_may_ask_for(parsed.leaf)
                                : is_feature_subleaf(parsed.leaf, parsed.subleaf)) {
            result.answers.record(parsed.leaf, parsed.subleaf, parsed.answer);
        }
        return true;
    };

    std::array<char, 65536> chunk{};
    std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
    // A read error also gives no bytes, but it must not be called an empty file; the ferror test
    // after the loop is there for it.
    if (got == 0 && std::ferror(in) == 0) {
        result.error = shown_name + ": empty file";
        return result;
    }
    std::string_view first(chunk.data(), got);
    // Looks at the raw start of the input, before any byte order mark is removed.
    if (std::string format = unreadable_format(first, input, shown_name); !format.empty()) {
        result.error = std::move(format);
        return result;
    }
    TextEncoding encoding = TextEncoding::Bytes;
    // The mark must go before the lines are split, or its bytes would stand in front of the first
    // line's text.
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
    // on_line sets result.error before it returns false, so stopping here carries the message and
    // leaves the rest unread.
    if (!lines.feed(first, on_line)) return result;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) != 0) {
        if (!lines.feed({chunk.data(), got}, on_line)) return result;
    }
    // fread returns 0 both at the end and on an error; without this test a dump cut short by a
    // failed read could pass for a complete one.
    if (std::ferror(in) != 0) {
        result.error = "cannot read " + shown_name + ": " + std::strerror(errno);
        return result;
    }
    if (!lines.finish(on_line)) return result;
    // The order goes from the broadest fault to the narrowest, and only the first is reported.
    // missing_report_leaves comes last because it takes the highest basic leaf from leaf 0, which
    // must be there by then.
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

DumpReadResult read_cpuid_dump_file(const std::string& path, std::string_view reader,
                                    bool reads_xcr0) {
    // Standard input is left open, while a file opened below is closed here once it has been read.
    if (path == "-") {
        // Text mode on Windows changes line ends and stops at a 1A byte, which would upset the
        // pairing of UTF-16 bytes.
        platform::use_binary_input(stdin);
        return read_cpuid_dump(stdin, DumpInput{path, true, reader, reads_xcr0});
    }
    std::FILE* file = platform::open_for_reading(path);
    if (file == nullptr) {
        DumpReadResult failed;
        failed.error = "cannot open " + name_for_message(path) + ": " + std::strerror(errno);
        return failed;
    }
    DumpReadResult result = read_cpuid_dump(file, DumpInput{path, false, reader, reads_xcr0});
    std::fclose(file);
    return result;
}

// The registers are cast to unsigned for %08X, so a value with its top bit set prints as 8 digits.
// The line is 51 characters long and fits the array with its null.
std::string format_dump_line(std::uint32_t leaf, const CpuidLeaf& answer) {
    std::array<char, 64> text{};
    const int n = std::snprintf(
        text.data(), text.size(), "CPUID %08X: %08X-%08X-%08X-%08X", leaf,
        static_cast<std::uint32_t>(answer.eax), static_cast<std::uint32_t>(answer.ebx),
        static_cast<std::uint32_t>(answer.ecx), static_cast<std::uint32_t>(answer.edx));
    return {text.data(), static_cast<std::size_t>(n)};
}

// Subleaf 0 gets no tag, so its line looks like that of a leaf without subleaves. Subleaf 1 adds "
// [SL 01]"; a larger number takes up to 8 digits, which still fits.
std::string format_dump_line(std::uint32_t leaf, std::uint32_t subleaf, const CpuidLeaf& answer) {
    std::string line = format_dump_line(leaf, answer);
    if (subleaf == 0) return line;
    std::array<char, 24> tag{};
    const int n = std::snprintf(tag.data(), tag.size(), " [SL %02X]", subleaf);
    return line.append(tag.data(), static_cast<std::size_t>(n));
}

// Pads to 16 digits: a value of 7 gives "XCR0: 0000000000000007".
std::string format_xcr0_line(std::uint64_t xcr0) {
    std::array<char, 32> text{};
    const int n = std::snprintf(text.data(), text.size(), "XCR0: %016llX",
                                static_cast<unsigned long long>(xcr0));
    return {text.data(), static_cast<std::size_t>(n)};
}

// Writes basic leaves, extended leaves, then the system's lines, in the record format this reader
// knows. Write errors are not reported here; with a CompanionOutput the caller learns of them from
// finish_output.
void write_cpuid_dump(ReportStream& out, const ProcessorSnapshot& snapshot,
                      const CpuidSource& source, const RecordedSystem& system) {
    auto write_range = [&](std::uint32_t base, const std::vector<CpuidLeaf>& leaves) {
        for (std::size_t i = 0; i < leaves.size(); ++i) {
            // The index is the leaf's distance from the base, so each vector must hold its leaves
            // without gaps.
            const std::uint32_t leaf = base + static_cast<std::uint32_t>(i);
            out.write(format_dump_line(leaf, leaves[i]));
            out.write("\n");
            for (const Subleaf& s : kFeatureSubleaves) {
                // Subleaves follow directly after their own leaf, and only those the snapshot
                // reports are asked of `source`.
                if (s.leaf != leaf || !reports_subleaf(snapshot, leaf, s.subleaf)) continue;
                out.write(format_dump_line(leaf, s.subleaf, source.query_subleaf(leaf, s.subleaf)));
                out.write("\n");
            }
        }
    };
    // Even without basic leaves, leaf 0 is written, because read_cpuid_dump refuses a dump that
    // lacks it. write_range then adds nothing for the empty range, so the line is not doubled.
    if (snapshot.basic_leaves().empty()) {
        out.write(format_dump_line(kBasicLeafBase, source.query(kBasicLeafBase)));
        out.write("\n");
    }
    write_range(kBasicLeafBase, snapshot.basic_leaves());
    write_range(kExtendedLeafBase, snapshot.extended_leaves());
    // Without a value the line is left out rather than written as zero, so a reader can tell
    // unknown from none enabled.
    if (system.xcr0) {
        out.write(format_xcr0_line(*system.xcr0));
        out.write("\n");
    }
    if (system.long_mode) {
        out.write(kLongModeLine);
        out.write("\n");
    }
    // On a terminal this sends out what is held; otherwise a CompanionOutput keeps it until
    // drained.
    out.flush();
}

}  // namespace qvl
