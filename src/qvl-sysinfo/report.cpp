#include "report.h"

#include <array>

namespace qvl {
namespace {

// Plain decimal digits whatever the locale; years are never negative here, but stay exact if so.
std::string_view format_year(int year, std::array<char, 16>& buffer) {
    std::size_t begin = buffer.size();
    const bool negative = year < 0;
    long long value = negative ? -static_cast<long long>(year) : year;
    do {
        buffer[--begin] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) {
        buffer[--begin] = '-';
    }
    return {buffer.data() + begin, buffer.size() - begin};
}

// Vendor and brand bytes come from the processor, a hypervisor or a dump file. A control
// character would break the report's line structure or drive the terminal, so it is shown as
// '?'; every other byte is written as sent.
void write_text_line(ReportStream& out, std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    out.write(text);
    out.end_line();
}

}  // namespace

void write_feature_line(ReportStream& out, std::string_view name, bool supported) {
    constexpr std::string_view kPadding = "            ";
    static_assert(kPadding.size() == kFeatureNameWidth);
    const std::string_view padding =
        name.size() < kFeatureNameWidth ? kPadding.substr(name.size()) : std::string_view{};
    const std::string_view mark = supported ? " OK\n" : " -\n";

    // One write per line: most of the report's cost is in the stream calls.
    std::array<char, 64> line;  // NOLINT(cppcoreguidelines-pro-type-member-init): filled below
    const std::size_t length = padding.size() + name.size() + mark.size();
    if (length > line.size()) {
        out.write(padding);
        out.write(name);
        out.write(mark);
    } else {
        padding.copy(line.data(), padding.size());
        name.copy(line.data() + padding.size(), name.size());
        mark.copy(line.data() + padding.size() + name.size(), mark.size());
        out.write({line.data(), length});
    }
    out.flush();
}

void write_banner(ReportStream& out, int year) {
    std::array<char, 16> digits{};
    out.write("qvl-sysinfo: system information utility\nCopyright (C) ");
    out.write(format_year(year, digits));
    out.write(" The qvl-sysinfo Authors\n\n");
}

void write_report(ReportStream& out, const ProcessorSnapshot& snapshot, int year) {
    write_banner(out, year);
    write_text_line(out, snapshot.vendor());
    write_text_line(out, snapshot.brand());
    for (const FeatureRow& row : FEATURE_CATALOGUE) {
        write_feature_line(out, row.name, is_supported(row, snapshot));
    }
}

}  // namespace qvl
