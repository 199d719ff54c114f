// SPDX-License-Identifier: MIT
#include "report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/string_report_stream.h"
#include "support/synthetic_processor.h"

namespace qvl {
namespace {

using testing::split_lines;
using testing::StringReportStream;
using testing::SyntheticProcessor;

// The line is the whole expected output, padding and newline included.
struct LineCase {
    const char* name;
    bool supported;
    const char* line;
};

// AVX gets nine spaces to fill the twelve columns, then one space and the mark. A name of twelve
// characters gets no padding, and one of thirteen is not cut but pushes its mark one column to the
// right.
TEST(FeatureLine, RightAdjustsTheNameInTwelveColumnsThenMarksIt) {
    for (const LineCase& c :
         {LineCase{"AVX", true, "         AVX OK\n"}, LineCase{"AVX", false, "         AVX -\n"},
          LineCase{"PREFETCHWT1", true, " PREFETCHWT1 OK\n"},
          LineCase{"SSE4.1", false, "      SSE4.1 -\n"},
          LineCase{"TWELVECHARSX", true, "TWELVECHARSX OK\n"},
          LineCase{"THIRTEENCHARS", false, "THIRTEENCHARS -\n"}}) {
        StringReportStream out;
        write_feature_line(out, c.name, c.supported);
        EXPECT_EQ(out.text(), c.line);
        // Comparing with a one-element list demands a single flush, made after the newline was
        // written.
        EXPECT_EQ(out.flush_offsets(), std::vector<std::size_t>{out.text().size()}) << c.name;
    }
}

// Years of three and five digits show that the number is neither padded nor cut to four.
TEST(Banner, NamesTheUtilityAndTheYearWithoutFlushing) {
    for (const auto& [year, text] : std::vector<std::pair<int, std::string>>{
             {2026, "2026"}, {1970, "1970"}, {999, "999"}, {10000, "10000"}}) {
        StringReportStream out;
        write_banner(out, year);
        EXPECT_EQ(out.text(), "qvl-sysinfo: system information utility\nCopyright (C) " + text +
                                  " The qvl-sysinfo Authors\n\n");
        EXPECT_TRUE(out.flush_offsets().empty());
    }
}

// The 56 lines are three of banner, the vendor, the brand and 51 features.
TEST(Report, Has56LinesAndFlushesEveryLineAfterTheBanner) {
    SyntheticProcessor cpu;
    // The outer spaces must survive into the report, as the brand is printed untrimmed.
    cpu.brand = "  Made-up CPU @ 1.00GHz  ";
    cpu.leaf1_ecx = 1U << 28;  // AVX
    StringReportStream out;
    write_report(out, cpu.snapshot(), 2026);

    const std::vector<std::string> lines = split_lines(out.text());
    ASSERT_EQ(lines.size(), 56U);
    ASSERT_EQ(out.text().back(), '\n');
    EXPECT_EQ(lines[1], "Copyright (C) 2026 The qvl-sysinfo Authors");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "GenuineIntel");
    EXPECT_EQ(lines[4], "  Made-up CPU @ 1.00GHz  ");
    EXPECT_EQ(lines[5], "         AVX OK");
    EXPECT_EQ(lines[6], "        AVX2 -");
    EXPECT_EQ(lines[55], "       XSAVE -");
    for (std::size_t i = 5; i < lines.size(); ++i) {
        // Twelve columns, a space and the mark make 15 characters for OK and 14 for a dash; a
        // feature name longer than twelve would fail here.
        EXPECT_EQ(lines[i].size(), lines[i].back() == 'K' ? 15U : 14U) << lines[i];
    }

    // One flush at the end of each line from the vendor line on, and none before.
    std::vector<std::size_t> line_ends;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The added one is the newline that splitting removed. The banner takes 40 + 43 + 1 = 84
        // bytes, so the first flush is expected after GenuineIntel and its newline, at 97.
        offset += lines[i].size() + 1;
        if (i >= 3) line_ends.push_back(offset);
    }
    EXPECT_EQ(out.flush_offsets(), line_ends);
}

TEST(Report, PrintsAnEmptyBrandAndAnUnknownVendorAsTheyAre) {
    SyntheticProcessor cpu;
    cpu.vendor = std::string("VIA VIA VIA ", 12);
    // The brand string spans leaves 0x80000002 to 0x80000004, so this maximum leaves out its last
    // part and the brand must come out empty, although one is set.
    cpu.highest_extended = 0x80000003;
    cpu.brand = "never read";
    StringReportStream out;
    write_report(out, cpu.snapshot(), 2026);
    const std::vector<std::string> lines = split_lines(out.text());
    ASSERT_EQ(lines.size(), 56U);
    EXPECT_EQ(lines[3], "VIA VIA VIA ");
    // An empty brand still takes up its line, which keeps the count at 56.
    EXPECT_EQ(lines[4], "");
}

TEST(Report, ShowsControlCharactersInVendorAndBrandAsQuestionMarks) {
    SyntheticProcessor cpu;
    // Exactly the twelve bytes a vendor string has, two of them controls.
    cpu.vendor = "Evil\nVendor\x7f";
    // Each control byte turns into one question mark, so the newline here cannot add a line to the
    // report; the three UTF-8 bytes at the end pass through.
    cpu.brand = "\x1b[2J\rBrand\twith\ncontrols \xe2\x84\xa2";
    StringReportStream out;
    write_report(out, cpu.snapshot(), 2026);
    const std::vector<std::string> lines = split_lines(out.text());
    ASSERT_EQ(lines.size(), 56U);
    EXPECT_EQ(lines[3], "Evil?Vendor?");
    EXPECT_EQ(lines[4], "?[2J?Brand?with?controls \xe2\x84\xa2");
    EXPECT_EQ(cpu.snapshot().brand(), cpu.brand);  // the snapshot keeps the bytes as sent
}

TEST(Report, ReplacesExactlyTheControlBytes) {
    // Each side of both edges of what a terminal takes as printable: 0x1F and ESC are
    // controls, space and '~' are not, DEL is; bytes above 0x7F pass as sent.
    SyntheticProcessor cpu;
    // Where char is signed, 0x80 and 0xFF are negative, so a plain comparison with 0x20 would
    // wrongly count them as controls.
    cpu.brand = "a\x1f\x20\x7e\x7f\x1b\x80\xffz";
    StringReportStream out;
    write_report(out, cpu.snapshot(), 2026);
    EXPECT_EQ(split_lines(out.text()).at(4), "a? ~??\x80\xffz");
}

}  // namespace
}  // namespace qvl
