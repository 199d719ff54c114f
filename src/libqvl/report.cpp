// SPDX-License-Identifier: MIT
#include "report.h"

#include <array>
#include <cstring>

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
    const std::string_view mark = supported ? " OK\n" : " -\n";
    if (name.size() >= kFeatureNameWidth) {
        out.write(name);
        out.write(mark);
        out.flush();
        return;
    }
    // One write per line, assembled on the stack: most of the report's cost is in the stream
    // calls, and fixed-size copies here compile to a few stores.
    std::array<char, kFeatureNameWidth + 4> line;  // NOLINT: every byte used is set below
    std::memset(line.data(), ' ', kFeatureNameWidth);
    std::memcpy(line.data() + kFeatureNameWidth - name.size(), name.data(), name.size());
    std::memcpy(line.data() + kFeatureNameWidth, mark.data(), mark.size());
    out.write_line({line.data(), kFeatureNameWidth + mark.size()});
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
