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

}  // namespace

void write_feature_line(ReportStream& out, std::string_view name, bool supported) {
    constexpr std::string_view kPadding = "            ";
    static_assert(kPadding.size() == kFeatureNameWidth);
    if (name.size() < kFeatureNameWidth) {
        out.write(kPadding.substr(name.size()));
    }
    out.write(name);
    out.write(supported ? " OK" : " -");
    out.end_line();
}

void write_banner(ReportStream& out, int year) {
    std::array<char, 16> digits{};
    out.write("qvl-sysinfo: system information utility\nCopyright (C) ");
    out.write(format_year(year, digits));
    out.write(" The qvl-sysinfo Authors\n\n");
}

void write_report(ReportStream& out, const ProcessorSnapshot& snapshot, int year) {
    write_banner(out, year);
    out.write(snapshot.vendor());
    out.end_line();
    out.write(snapshot.brand());
    out.end_line();
    for (const FeatureRow& row : FEATURE_CATALOGUE) {
        write_feature_line(out, row.name, is_supported(row, snapshot));
    }
}

}  // namespace qvl
