// SPDX-License-Identifier: MIT
#include "report_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escaping.h"
#include "support/synthetic_processor.h"

namespace qvl {
namespace {

// Starts from an empty string, because append_json_string adds to what its argument already holds;
// the result is then one whole literal, both quotes included.
std::string json_string(std::string_view bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

// The byte strings are built from C literals, so a case cannot hold a NUL: the text would end
// there.
struct EscapeCase {
    const char* name;
    std::string bytes;
    std::string json;
};

// Expected texts follow the Unicode standard's own examples of maximal subparts (chapter 3,
// "U+FFFD Substitution of Maximal Subparts") and UTF-16's surrogate pairs.
TEST(JsonString, DecodesUtf8AndReplacesEachMaximalIllFormedSubpart) {
    for (const EscapeCase& c : std::vector<EscapeCase>{
             {"Ascii", "plain.cpuid", R"("plain.cpuid")"},
             {"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
             {"ControlAndDelete", "\x01\n\x7f", R"("\u0001\u000a\u007f")"},
             {"TwoAndThreeByteCharacters", "\xC3\xBC\xD0\xBF\xE2\x82\xAC",
              R"("\u00fc\u043f\u20ac")"},
             {"AboveTheBasicPlane", "\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
             {"LastCharacter", "\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
             {"StandardsExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
              R"("a\ufffd\ufffd\ufffdb\ufffdc\ufffd\ufffdd")"},
             {"LoneLatin1Byte", "Caf\xE9", R"("Caf\ufffd")"},
             {"Overlong", "\xC0\xAF\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
             {"EncodedSurrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
             {"AboveTheLastCharacter", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
             {"CutShortAtTheEnd", "x\xE2\x82", R"("x\ufffd")"},
             {"NeverALead", "\xF8\xFF", R"("\ufffd\ufffd")"}}) {
        EXPECT_EQ(json_string(c.bytes), c.json) << c.name;
    }
}

TEST(ReportJson, GivesTheKeysInOrderAndTheMaximaAsReported) {
    testing::SyntheticProcessor cpu;
    cpu.highest_basic = 0xD;
    cpu.highest_extended = 0x80000008;  // beyond the leaves recorded: the maximum still counts
    cpu.brand = "Intel(R) Core(TM)";
    // With this bit alone the first feature is true and the last false, so both marks are seen.
    cpu.leaf1_ecx = 1U << 28;  // AVX
    const std::string json = report_json("host1.cpuid", cpu.snapshot());
    const std::string head =
        "{\"file\":\"host1.cpuid\",\"vendor\":\"GenuineIntel\",\"brand\":\"Intel(R) "
        "Core(TM)\",\"highest_basic_leaf\":\"0x0000000d\",\"highest_extended_leaf\":"
        "\"0x80000008\",\"features\":{\"AVX\":true,";
    EXPECT_EQ(json.substr(0, head.size()), head);
    // The 15 characters are the last feature and the braces closing the feature object and the
    // whole line, so nothing may follow XSAVE.
    EXPECT_EQ(json.substr(json.size() - 15), "\"XSAVE\":false}}");
}

// Values below 0x80000000 are shown as zero, and those from it upwards as they are, without a
// ceiling; 0x7FFFFFFF and 0x80000000 are the two sides of that edge.
TEST(ReportJson, GivesNoExtendedMaximumWhereLeaf80000000NamesNone) {
    struct MaximumCase {
        std::uint32_t leaf_80000000_eax;
        const char* shown;
    };
    // A Pentium III answers with its highest basic leaf's EAX; a processor without the leaf
    // answers zeros.
    for (const MaximumCase& c : std::vector<MaximumCase>{{0x03020101, "\"0x00000000\""},
                                                         {0, "\"0x00000000\""},
                                                         {0x7FFFFFFF, "\"0x00000000\""},
                                                         {0x80000000, "\"0x80000000\""},
                                                         {0xFFFFFFFF, "\"0xffffffff\""}}) {
        testing::SyntheticProcessor cpu;
        cpu.highest_extended = c.leaf_80000000_eax;
        const std::string json = report_json("f", cpu.snapshot());
        // The shown value carries its own quotes, so the search matches all eight digits and not
        // just a prefix.
        EXPECT_NE(json.find(std::string("\"highest_extended_leaf\":") + c.shown), std::string::npos)
            << json;
    }
}

TEST(ReportJson, GivesAFailedInputItsOwnLine) {
    EXPECT_EQ(error_json("caf\xC3\xA9\n.txt", "cannot open caf\xC3\xA9\\x0A.txt: No such file"),
              "{\"file\":\"caf\\u00e9\\u000a.txt\",\"error\":\"cannot open "
              "caf\\u00e9\\\\x0A.txt: No such file\"}");
}

}  // namespace
}  // namespace qvl
