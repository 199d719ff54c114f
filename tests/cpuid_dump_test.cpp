// SPDX-License-Identifier: MIT
#include "cpuid_dump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/string_report_stream.h"
#include "support/synthetic_processor.h"

namespace qvl {
namespace {

// Checks the CPUID dump reader and writer against fixed inputs and exact results, in three layers.
// Single lines go through parse_dump_line, which sorts them by kind and gives a column when a line
// is malformed. Whole dumps go through read_text, which puts the bytes in a temporary file and
// hands it to read_cpuid_dump, so that line ends, encodings, compression and missing leaves are
// met as in a real file. The writer is checked by its exact text and by reading that text back
// into a ProcessorSnapshot. Error messages are compared in full, so a change of wording in the
// reader has to be made here too.
DumpReadResult read_text(const std::string& text, const DumpInput& input = {"dump.txt"}) {
    std::FILE* file = std::tmpfile();
    if (file == nullptr) {
        // The ASSERT_ macros return without a value and so cannot be used in a function that
        // returns one. The failure is recorded here instead, and the caller goes on with a default
        // result.
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    // The length comes from the string, not from a terminator, so NUL bytes in UTF-16 text or
    // binary noise reach the file.
    std::fwrite(text.data(), 1, text.size(), file);
    // C requires a repositioning call between writing and reading the same stream; it also puts
    // the reader at the first byte.
    std::rewind(file);
    DumpReadResult result = read_cpuid_dump(file, input);
    // Closing also deletes a file made by tmpfile. The result is returned by value and stays
    // usable afterwards.
    std::fclose(file);
    return result;
}

// Keeps the 32 bits and changes only the type. A constant with its top bit set does not fit a
// signed 32-bit field, and brace initialisation refuses it as narrowing: 0x80000008 has to go in
// as -2147483640. Constants up to 0x7FFFFFFF need no call.
constexpr std::int32_t i32(std::uint32_t v) {
    return static_cast<std::int32_t>(v);
}

// One line of text with the leaf, subleaf and registers that it must give. The line itself labels
// a failure, so no separate name is kept.
struct RecordCase {
    const char* line;
    std::uint32_t leaf;
    std::uint32_t subleaf;
    CpuidLeaf answer;
};

// Three layouts lead to the same fields. The index in ext_cpuid[i] counts from 0x80000000, so
// ext_cpuid[4] is leaf 0x80000004. The subleaf comes from an [SL xx] tag in hex, so [SL 0D] is 13,
// or from the second number of the raw layout; without either it is 0. Other bracketed tags, such
// as [HDC], change nothing.
TEST(DumpLine, ReadsRecordsOfEveryLayout) {
    // Shared by most cases, so that they differ only in layout. The four values are distinct, and
    // a swap of two registers would show.
    const CpuidLeaf skylake1{0x000506E3, 0x00100800, 0x7FFAFBBF, i32(0xBFEBFBFF)};
    for (const RecordCase& c : std::vector<RecordCase>{
             {"CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF", 1, 0, skylake1},
             {"CPUID 00000001 000506e3-00100800-7ffafbbf-bfebfbff", 1, 0, skylake1},
             {"CPUID 00000001  \t000506E3-00100800-7FFAFBBF-BFEBFBFF\r", 1, 0, skylake1},
             {"CPUID 00000001:000506E3-00100800-7FFAFBBF-BFEBFBFF", 1, 0, skylake1},
             // The word in any case.
             {"cpuid 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF", 1, 0, skylake1},
             {"Cpuid 00000001 000506E3 00100800 7FFAFBBF BFEBFBFF", 1, 0, skylake1},
             // Shapes seen in public collections: blanks before the colon, blanks for dashes.
             {"CPUID 00000001 :000506E3-00100800-7FFAFBBF-BFEBFBFF", 1, 0, skylake1},
             {"CPUID 00000001 : 000506E3 00100800 7FFAFBBF BFEBFBFF", 1, 0, skylake1},
             {"CPUID 00000001: 000506E3 00100800 7FFAFBBF BFEBFBFF", 1, 0, skylake1},
             {"CPUID 00000001\t:\t000506E3\t \t00100800-7FFAFBBF  BFEBFBFF [SL 00]", 1, 0,
              skylake1},
             {"CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF [SL 00] [L1D: 32 KB]", 1, 0,
              skylake1},
             {"CPUID 0000000D: 000506E3-00100800-7FFAFBBF-BFEBFBFF [SL 0D] [HDC]", 0xD, 0xD,
              skylake1},
             {"CPUID 80000000: 80000008-00000000-00000000-00000000 [Unknown]",
              0x80000000,
              0,
              {i32(0x80000008), 0, 0, 0}},
             {"basic_cpuid[1]=000506e3 00100800 7ffafbbf bfebfbff", 1, 0, skylake1},
             {"ext_cpuid[4]=726F7373 0 0 0\r", 0x80000004, 0, {0x726F7373, 0, 0, 0}},
             {"   0x00000001 0x00: eax=0x000506e3 ebx=0x00100800 ecx=0x7ffafbbf edx=0xbfebfbff", 1,
              0, skylake1},
             {"0x00000007 0x01: eax=0x00000030 ebx=0x0 ecx=0x0 edx=0x0", 7, 1, {0x30, 0, 0, 0}}}) {
        const DumpLine parsed = parse_dump_line(c.line);
        // The fields below mean something only for a record, so a wrong kind ends the test here,
        // and the cases after it are not tried.
        ASSERT_EQ(parsed.kind, DumpLineKind::Record) << c.line;
        EXPECT_EQ(parsed.leaf, c.leaf) << c.line;
        EXPECT_EQ(parsed.subleaf, c.subleaf) << c.line;
        EXPECT_EQ(parsed.answer.eax, c.answer.eax) << c.line;
        EXPECT_EQ(parsed.answer.ebx, c.answer.ebx) << c.line;
        EXPECT_EQ(parsed.answer.ecx, c.answer.ecx) << c.line;
        EXPECT_EQ(parsed.answer.edx, c.answer.edx) << c.line;
    }
}

// A familiar word at the start is not enough to make a record. In "cpuid dump of host1:" the next
// word begins with d, and in "Cpuid data follows" with da, all hex digits, yet both stay text. The
// intel_fn4 line has the shape of a record but a prefix that is not read.
TEST(DumpLine, PassesOverHeadersAndNotes) {
    for (const char* line :
         {"", "\r",
          "CPU 0:", "CPUID Registers (CPU #1):", "------[ CPUID Registers / Logical CPU #0 ]------",
          "x86", "intel_fn4[0]=00000000 00000000 00000000 00000000", "cpuid dump of host1:",
          "Cpuid data follows", "0x1234 is a small number", "fpu vme de pse tsc msr pae mce cx8"}) {
        EXPECT_EQ(parse_dump_line(line).kind, DumpLineKind::Other) << line;
    }
}

// A line that starts like a record must parse to its end or count as malformed, since passing over
// it would lose a leaf unnoticed. Separators are one dash or a run of blanks, not both together.
// Indexes must leave the leaf within 32 bits: 4294967296 is 2^32, and 2147483648 added to
// 0x80000000 gives 2^32 as well. Trailing text is allowed after a CPUID record, but not in the
// other two layouts, and not if it looks like a fifth register.
TEST(DumpLine, RejectsRecordsThatDoNotParseWhole) {
    for (const char* line : {
             "CPUID 00000001: 000506E3-00100800-7FFAFBBF",
             "CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBF",
             "CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFFF",
             "CPUID 000000011: 000506E3-00100800-7FFAFBBF-BFEBFBFF",
             "CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF [SL zz]",
             "CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF [SL 01",
             "CPUID 00000001: 000506E3-0010080G-7FFAFBBF-BFEBFBFF",
             "CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF-00000000",
             "CPUID 00000001: 000506E3 00100800 7FFAFBBF BFEBFBFF 00000000",
             "CPUID 00000001: 000506E3 00100800 7FFAFBBF",
             "CPUID 00000001: 000506E3--00100800-7FFAFBBF-BFEBFBFF",
             "CPUID 00000001: 000506E3 -00100800-7FFAFBBF-BFEBFBFF",
             "CPUID 00000001::000506E3-00100800-7FFAFBBF-BFEBFBFF",
             "basic_cpuid[]=0 0 0 0",
             "basic_cpuid[x]=0 0 0 0",
             "basic_cpuid[1]=0 0 0",
             "basic_cpuid[1]=0 0 0 0 trailing",
             "basic_cpuid[4294967296]=0 0 0 0",
             "ext_cpuid[2147483648]=0 0 0 0",
             "ext_cpuid[1]=123456789 0 0 0",
             "0x00000001 0x00: eax=0x1 ebx=0x2 ecx=0x3",
             "0x00000001 0x00: eax=0x1 ebx=0x2 ecx=0x3 edx=0x4 extra",
             "0x00000001: eax=0x1 ebx=0x2 ecx=0x3 edx=0x4",
             "0x000000012 0x00: eax=0x1 ebx=0x2 ecx=0x3 edx=0x4",
             // Near-records: they start like one, so they are not passed over in silence.
             "CPUID 1: 000506E3-00100800-7FFAFBBF-BFEBFBFF",
             "CPUID 0000001: short leaf",
             "cpuid 00000001: 000506E3-00100800",
             "XCR0: zz",
             "XCR0:",
             "xcr0 : 00000000000000E7-",
             "XCR0: 100000000000000E7",
         }) {
        EXPECT_EQ(parse_dump_line(line).kind, DumpLineKind::Malformed) << line;
    }
}

// Columns count from 1. In the third case "CPUID 00000001:" fills columns 1 to 15, a blank is 16
// and EAX is 17 to 24, so the '+' stands at 25. A line that ends too soon gives the column just
// past its last character: 42 characters give 43. A hex field of the wrong length is reported at
// its first digit, as with the leaf "1" at column 9, not where its digits run out.
TEST(DumpLine, NamesTheColumnWhereReadingStoppedAndWhatItWanted) {
    // The wanted text names the register or the literal that was due, and the reader builds it
    // into its message, so both parts are checked here without the rest of that message.
    struct ColumnCase {
        const char* line;
        std::size_t column;
        std::string_view expected;
    };
    for (const ColumnCase& c : std::vector<ColumnCase>{
             {"CPUID 00000001: 000506E3-00100800-7FFAFBBF", 43, "8 hex digits (EDX)"},
             {"CPUID 00000001: 000506E3-00100800-7FFAFBBF-", 44, "8 hex digits (EDX)"},
             {"CPUID 00000001: 000506E3+00100800-7FFAFBBF-BFEBFBFF", 25,
              "'-' or a blank before EBX"},
             {"  CPUID 1: 000506E3-00100800-7FFAFBBF-BFEBFBFF", 9, "8 hex digits (leaf)"},
             {"CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF [SL 01", 59, "']'"},
             {"basic_cpuid[1]=1 2 3 4 5", 24, "the line's end after EDX"},
             {"0x00000001 0x00: eax=0x1 ebx=0x2 edx=0x3", 34, "'ecx=0x'"},
             {"XCR0: zz", 7, "1 to 16 hex digits"},
             {"XCR0: 00E7x", 11, "a blank or the line's end"}}) {
        const DumpLine parsed = parse_dump_line(c.line);
        EXPECT_EQ(parsed.kind, DumpLineKind::Malformed) << c.line;
        EXPECT_EQ(parsed.column, c.column) << c.line;
        EXPECT_EQ(parsed.expected, c.expected) << c.line;
    }
}

// Order in the file decides between repeated records, but only among those with subleaf 0. Leaf 4
// therefore answers 0x111, although the [SL 01] record with 0x222 stands before it, and the 0x333
// of the second processor comes too late. Leaf 0 keeps the maximum 4 of the first processor rather
// than 0x16.
TEST(DumpReader, KeepsTheFirstSubleafZeroAnswerOfEachLeaf) {
    const DumpReadResult dump = read_text(
        "------[ Logical CPU #0 ]------\n"
        "CPUID 00000000: 00000004-756E6547-6C65746E-49656E69 [GenuineIntel]\n"
        "CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF\n"
        "CPUID 00000004: 00000222-00000000-00000000-00000000 [SL 01]\n"
        "CPUID 00000004: 00000111-00000000-00000000-00000000 [SL 00]\n"
        "------[ Logical CPU #1 ]------\n"
        "CPUID 00000000: 00000016-756E6547-6C65746E-49656E69 [GenuineIntel]\n"
        "CPUID 00000004: 00000333-00000000-00000000-00000000 [SL 00]\n"
        "CPUID 40000000: 40000001-4B4D564B-564B4D56-0000004D\n");
    // No leaf is reported missing: under a basic maximum of 4 leaf 1 is due and present, leaf 7
    // lies above it, and no leaf 0x80000000 opens the extended range.
    ASSERT_EQ(dump.error, "");
    EXPECT_EQ(dump.answers.query(0).eax, 4);
    EXPECT_EQ(dump.answers.query(4).eax, 0x111);
    EXPECT_FALSE(dump.answers.has(0x40000000));  // no probe asks for hypervisor leaves
    EXPECT_EQ(dump.answers.query(3).eax, 0);     // absent leaves answer zeros
}

// Leaf 0 gives a maximum of 1, which makes leaf 1 due. As that is the last line and has no line
// end, a reader that dropped an unfinished line would fail with a missing leaf.
TEST(DumpReader, AcceptsCrlfLineEndsAndNoFinalNewline) {
    const DumpReadResult dump = read_text(
        "basic_cpuid[0]=00000001 68747541 444d4163 69746e65\r\n"
        "basic_cpuid[1]=00000612 00000000 00000000 0081f9ff");
    ASSERT_EQ(dump.error, "");
    EXPECT_EQ(dump.answers.query(1).edx, 0x0081F9FF);
}

// A whole dump with the whole message it must give. The text is a std::string, not a pointer,
// because some cases contain NUL bytes.
struct BadDumpCase {
    const char* name;
    std::string text;
    std::string error;
};

// Checks come in an order that matters: compression and encoding are recognised from the first
// bytes, before lines are read, and a malformed record is reported with its line number, counted
// from 1 with headers included. At most 60 bytes of the line are quoted, then "..."; control
// bytes, quotes and backslashes in them are escaped.
TEST(DumpReader, ReportsWhatIsWrongWithABadDump) {
    // Text with NUL bytes is built with an explicit length, as a plain literal would end at the
    // first one: 51 characters of record, the NUL and the newline make 53. Some literals are split
    // in two because a hex escape takes in all the hex digits that follow it, so "\xfd" run
    // together with "7zXZ" would be a different escape.
    for (const BadDumpCase& c : std::vector<BadDumpCase>{
             {"Empty", "", "dump.txt: empty file"},
             {"NoLeafZero", "CPUID 00000001: 00000612-00000000-00000000-0081F9FF\n",
              "dump.txt: no CPUID leaf 0 in the dump"},
             {"OnlyNotes", "processor\t: 0\nflags\t\t: fpu vme de pse\n\n",
              "dump.txt: no CPUID records found; expected lines like \"CPUID 00000000: ...\" "
              "(qvl-cpuid-dump), \"basic_cpuid[0]=...\" or \"0x00000000 0x00: eax=0x...\" "
              "(cpuid -r)"},
             {"MalformedOnLine3",
              "header\nCPUID 00000000: 00000001-68747541-444D4163-69746E65\n"
              "CPUID 00000001: 00050612-00000000\n",
              "dump.txt:3: not a CPUID record: \"CPUID 00000001: 00050612-00000000\": column 34: "
              "expected 8 hex digits (ECX), as in CPUID LLLLLLLL: EAX-EBX-ECX-EDX"},
             {"ShortMalformedLineShownWhole", "basic_cpuid[0]=1 2 3\n",
              "dump.txt:1: not a CPUID record: \"basic_cpuid[0]=1 2 3\": column 21: expected 1 "
              "to 8 hex digits (EDX), as in basic_cpuid[i]=EAX EBX ECX EDX or ext_cpuid[i]=EAX "
              "EBX ECX EDX"},
             {"RawLayoutNamed", "0x00000000 0x00: eax=0x1\n",
              "dump.txt:1: not a CPUID record: \"0x00000000 0x00: eax=0x1\": column 25: expected "
              "'ebx=0x', as in 0xLLLLLLLL 0xSS: eax=0x... ebx=0x... ecx=0x... edx=0x..."},
             {"ControlBytesEscaped", "CPUID 00000000:\x1b\"\\\xff\n",
              "dump.txt:1: not a CPUID record: \"CPUID 00000000:\\x1B\\\"\\\\\\xFF\": column 16: "
              "expected 8 hex digits (EAX), as in CPUID LLLLLLLL: EAX-EBX-ECX-EDX"},
             // 60 bytes shown: enough to see that EDX is missing, or a NUL where it ends.
             {"SixtyBytesShown", "CPUID 00000000: 00000001-68747541-444D4163-69746E6\n",
              "dump.txt:1: not a CPUID record: \"CPUID 00000000: 00000001-68747541-444D4163-"
              "69746E6\": column 44: expected 8 hex digits (EDX), as in CPUID LLLLLLLL: "
              "EAX-EBX-ECX-EDX"},
             {"TrailingNulShown",
              std::string("CPUID 00000000: 00000001-68747541-444D4163-69746E65\0\n", 53),
              "dump.txt:1: not a CPUID record: \"CPUID 00000000: 00000001-68747541-444D4163-"
              "69746E65\\x00\": column 52: expected a blank or the line's end, as in CPUID "
              "LLLLLLLL: EAX-EBX-ECX-EDX"},
             {"LongLineCutAtSixty",
              "CPUID 00000000: 00000001-68747541-444D4163-69746E65 00000000 and a note\n",
              "dump.txt:1: not a CPUID record: \"CPUID 00000000: 00000001-68747541-444D4163-"
              "69746E65 00000000...\": column 53: expected a note, not a fifth register, as in "
              "CPUID LLLLLLLL: EAX-EBX-ECX-EDX"},
             {"Gzip", std::string("\x1f\x8b\x08\x00", 4) + "CPUID",
              "dump.txt: compressed with gzip; decompress it first, e.g. zcat dump.txt | "
              "qvl-sysinfo-replay -"},
             {"Xz",
              std::string("\xfd"
                          "7zXZ\0\0",
                          7),
              "dump.txt: compressed with xz; decompress it first, e.g. xzcat dump.txt | "
              "qvl-sysinfo-replay -"},
             {"Zstd", "\x28\xb5\x2f\xfd\x24",
              "dump.txt: compressed with zstd; decompress it first, e.g. zstdcat dump.txt | "
              "qvl-sysinfo-replay -"},
             {"Bzip2", "BZh91AY&SY",
              "dump.txt: compressed with bzip2; decompress it first, e.g. bzcat dump.txt | "
              "qvl-sysinfo-replay -"},
             {"Utf16WithAnOddByte",
              std::string("\xff\xfe"
                          "C\0P\0U",
                          7),
              "dump.txt: UTF-16 text with an odd number of bytes"},
             // Blanks may separate the parts of a record, but not without end.
             {"OverlongRecord",
              "CPUID 00000000:" + std::string(5000, ' ') + "00000001-68747541-444D4163-69746E65",
              "dump.txt:1: CPUID record line too long"},
             {"OverlongRecordInAnotherLayout", "basic_cpuid[0]=1 2 3 4" + std::string(5000, ' '),
              "dump.txt:1: CPUID record line too long"}}) {
        EXPECT_EQ(read_text(c.text).error, c.error) << c.name;
    }
}

struct IncompleteDumpCase {
    const char* name;
    std::string text;
    std::string error;  // empty when the dump is complete enough to report
};

// Leaf 0 of an Intel processor reporting basic leaves up to 0xD, and the leaves the report reads.
const std::string kLeaf0 = "CPUID 00000000: 0000000D-756E6547-6C65746E-49656E69\n";
// These pieces each end in a newline, so they can be joined in any choice without a separator.
// Taking one out is how the cases below make a dump incomplete.
const std::string kLeaf1 = "CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF\n";
const std::string kLeaf7 = "CPUID 00000007: 00000000-029C67AF-00000000-00000000\n";
// Sets the highest extended leaf to 0x80000008, which brings 0x80000001 to 0x80000004 within reach
// and makes them due.
const std::string kExt0 = "CPUID 80000000: 80000008-00000000-00000000-00000000\n";
const std::string kExt1 = "CPUID 80000001: 00000000-00000000-00000121-2C100800\n";
// The brand string takes three leaves, and the reader wants them all once the extended maximum
// reaches them.
const std::string kBrand =
    "CPUID 80000002: 65746E49-2952286C-726F4320-4D542865\n"
    "CPUID 80000003: 37692029-3037362D-43204B30-40205550\n"
    "CPUID 80000004: 302E3420-7A484730-00000000-00000000\n";

// The views are read only during the call and the result owns its text, so literals and the
// constants above can be mixed freely in one list.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) text += part;
    return text;
}

// A leaf counts as missing only if the report reads it and the dump's own maximum covers it; the
// leaves in question are 1, 7 and 0x80000001 to 0x80000004. With maxima 0xD and 0x80000008 and
// only kExt1 beside them, five are missing and the message turns to the plural. A basic maximum of
// 0x80000000 is negative as a signed number, so no basic leaf is due; an unsigned comparison would
// ask for leaves 1 and 7.
TEST(DumpReader, RefusesADumpWithoutLeavesItsOwnMaximaInclude) {
    // Written out again rather than cut from kBrand: the gap is in the middle, so a check of only
    // the first or last brand leaf would not notice it.
    const std::string brand_without_3 =
        "CPUID 80000002: 65746E49-2952286C-726F4320-4D542865\n"
        "CPUID 80000004: 302E3420-7A484730-00000000-00000000\n";
    for (const IncompleteDumpCase& c : std::vector<IncompleteDumpCase>{
             // Leaves the report does not read (2 to 6, 8 to 0xD) may be missing.
             {"Complete", joined({kLeaf0, kLeaf1, kLeaf7, kExt0, kExt1, kBrand}), ""},
             {"Leaf7Missing", joined({kLeaf0, kLeaf1, kExt0, kExt1, kBrand}),
              "dump.txt: incomplete dump: leaf 00000007 is missing, within the highest leaves "
              "the dump reports"},
             {"Leaf80000003Missing",
              joined({kLeaf0, kLeaf1, kLeaf7, kExt0, kExt1, brand_without_3}),
              "dump.txt: incomplete dump: leaf 80000003 is missing, within the highest leaves "
              "the dump reports"},
             {"SeveralMissing", joined({kLeaf0, kExt0, kExt1}),
              "dump.txt: incomplete dump: leaves 00000001, 00000007, 80000002, 80000003, 80000004 "
              "are missing, within the highest leaves the dump reports"},
             // Processors older than the extended range have no leaf 0x80000000 at all.
             {"NoExtendedRange", joined({kLeaf0, kLeaf1, kLeaf7}), ""},
             {"ExtendedMaximumBelowBrand",
              joined({kLeaf0, kLeaf1, kLeaf7,
                      "CPUID 80000000: 80000001-00000000-00000000-00000000\n", kExt1}),
              ""},
             // The maxima themselves are within: leaf 7 under a maximum of 7, and so on.
             {"BasicMaximumExactly7",
              joined({"CPUID 00000000: 00000007-756E6547-6C65746E-49656E69\n", kLeaf1}),
              "dump.txt: incomplete dump: leaf 00000007 is missing, within the highest leaves "
              "the dump reports"},
             {"ExtendedMaximumExactly80000001",
              joined({kLeaf0, kLeaf1, kLeaf7,
                      "CPUID 80000000: 80000001-00000000-00000000-00000000\n"}),
              "dump.txt: incomplete dump: leaf 80000001 is missing, within the highest leaves "
              "the dump reports"},
             {"BasicMaximumBelow7",
              joined({"CPUID 00000000: 00000005-756E6547-6C65746E-49656E69\n", kLeaf1}), ""},
             {"NegativeBasicMaximum", "CPUID 00000000: 80000000-756E6547-6C65746E-49656E69\n", ""},
         }) {
        EXPECT_EQ(read_text(c.text).error, c.error) << c.name;
    }
}

// UTF-16 as Windows PowerShell writes a redirected program's output, and UTF-8 with a mark.
std::string with_encoding(const std::string& text, const std::string& encoding) {
    if (encoding == "UTF-8 with BOM") return "\xEF\xBB\xBF" + text;
    // A name other than the two spelled out in this function is taken as big-endian.
    const bool little = encoding == "UTF-16LE with BOM";
    // The byte-order mark comes first, and its two bytes stand in the same order as those of the
    // characters after it.
    std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
    for (const char c : text) {
        // Widens each byte to one 16-bit unit, so 'C' (0x43) becomes 43 00 or 00 43. This is right
        // for ASCII text only: a character of several UTF-8 bytes would come out as several
        // characters. The braces build a string of two chars, which keeps the NUL.
        out += little ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
}

// Each stored dump is read once as it is and then again in three encodings. The answers must
// agree, so the expected values come from the plain reading and need no copy here.
TEST(DumpReader, ReadsUtf8AndUtf16WithAByteOrderMark) {
    for (const char* dump : {"intel-core-i7-6700k-cpu.txt", "amd-fx-9590-eight-core-processor.txt",
                             "amd-epyc-virtual-cpuid-r.txt"}) {
        // Binary mode keeps the line ends as stored, so the re-encoded copies hold the same
        // characters as the file on any platform.
        std::FILE* file =
            std::fopen((std::string(QVL_TEST_DATA_DIR) + "/dumps/" + dump).c_str(), "rb");
        ASSERT_NE(file, nullptr) << dump;
        const DumpReadResult plain = read_cpuid_dump(file, dump);
        // The first reading has moved the stream forward; without this the copy below would miss
        // what was already read.
        std::rewind(file);
        std::string text;
        // The character stays an int until it has been compared with EOF, since a byte 0xFF held
        // in a signed char could not be told from the end of the file.
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
        std::fclose(file);
        // Comes after the file is closed because a failed ASSERT returns at once and would leave
        // it open.
        ASSERT_EQ(plain.error, "") << dump;
        for (const char* encoding : {"UTF-8 with BOM", "UTF-16LE with BOM", "UTF-16BE with BOM"}) {
            const DumpReadResult decoded = read_text(with_encoding(text, encoding));
            ASSERT_EQ(decoded.error, "") << dump << " in " << encoding;
            for (const std::uint32_t leaf : {0U, 1U, 7U, 0x80000001U, 0x80000002U, 0x80000004U}) {
                // An absent leaf answers zeros in both results, so the comparison also holds for
                // leaves that a dump does not contain.
                EXPECT_EQ(decoded.answers.query(leaf).ebx, plain.answers.query(leaf).ebx)
                    << dump << " in " << encoding << ", leaf " << leaf;
                EXPECT_EQ(decoded.answers.query(leaf).edx, plain.answers.query(leaf).edx)
                    << dump << " in " << encoding << ", leaf " << leaf;
            }
        }
    }
    // Without a mark, UTF-16 is not guessed at: its records do not read as records.
    EXPECT_NE(read_text(with_encoding(kLeaf0, "UTF-16LE with BOM").substr(2)).error, "");
}

// File names are treated differently from quoted dump lines: only control bytes are escaped, while
// backslashes, quotes and UTF-8 bytes stay as they are. An empty name is shown as '' so that the
// message does not begin with a bare colon.
TEST(DumpReader, NamesTheFileAsGivenOnOneLine) {
    struct NameCase {
        std::string name;
        std::string shown;
    };
    for (const NameCase& c : std::vector<NameCase>{
             {"", "''"},
             // A Windows path and a UTF-8 name are the user's own text.
             {"C:\\dumps\\caf\xC3\xA9 \"1\".txt", "C:\\dumps\\caf\xC3\xA9 \"1\".txt"},
             // A control byte would break the one-line message or drive the terminal.
             {"a\nb\x1b[2J", "a\\x0Ab\\x1B[2J"}}) {
        // An empty file is enough, because its message holds nothing but the name and a fixed
        // text.
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(read_cpuid_dump(file, c.name).error, c.shown + ": empty file");
        std::fclose(file);
    }
}

// The limit on line length concerns records only. A note of 100000 bytes is longer than the
// blank-filled line that is refused as an overlong record, and still the record after it must be
// read.
TEST(DumpReader, PassesOverLongNotesAndBinaryNoise) {
    std::string text = std::string(100000, 'n') + "\n";
    text += std::string("\0\xff\x01 binary\n", 11);
    text += "CPUID 00000000: 00000000-68747541-444D4163-69746E65\n";
    const DumpReadResult dump = read_text(text);
    ASSERT_EQ(dump.error, "");
    EXPECT_EQ(dump.answers.query(0).ebx, 0x68747541);
}

// Here the record is complete before the long part begins, unlike a record stretched by blanks,
// which is refused. The second record shows that the rest of the long line is skipped up to its
// newline: if the reader took up again in the middle, or lost the next line, leaf 0x80000000 would
// be absent.
TEST(DumpReader, IgnoresANoteOfAnyLengthAfterARecord) {
    for (const std::size_t length : {4000, 4096, 5000, 1 << 20}) {
        // Both maxima name their own first leaf, 0 and 0x80000000, so no further leaves are due
        // and the two records make a complete dump.
        const std::string text = "CPUID 00000000: 00000000-68747541-444D4163-69746E65 " +
                                 std::string(length, 'n') +
                                 "\nCPUID 80000000: 80000000-00000000-00000000-00000000\n";
        const DumpReadResult dump = read_text(text);
        ASSERT_EQ(dump.error, "") << length;
        EXPECT_EQ(dump.answers.query(0).ebx, 0x68747541) << length;
        EXPECT_TRUE(dump.answers.has(0x80000000)) << length;
    }
}

// The message names the format and, where it can, a command that pipes the converted dump into the
// program that was reading. These formats are recognised only to give the hint; nothing is
// decoded.
TEST(DumpReader, NamesFormatsItCannotReadWithAHint) {
    struct FormatCase {
        const char* name;
        std::string bytes;
        // The second value marks standard input, and the third replaces the program name at the
        // end of the hint.
        DumpInput input;
        std::string error;
    };
    const std::string gzip("\x1f\x8b\x08\x00", 4);
    // Adds a NUL after each character, which gives UTF-16LE for ASCII text, without a mark.
    const auto utf16le = [](std::string_view ascii) {
        std::string out;
        for (const char c : ascii) (out += c) += '\0';
        return out;
    };
    const std::string text = "CPUID 00000000: 0000000D-756E6547-6C65746E-49656E69\n";
    // A name with a control byte gets no command, and standard input gets only the tool's name, as
    // there is no file to pass. A leading dash needs "--" for zcat but "./" for unzip. The
    // big-endian text is the little-endian one moved by one byte: a NUL and 99 bytes make 50 whole
    // units. The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark, so the longer one has to
    // be recognised first.
    for (const FormatCase& c : std::vector<FormatCase>{
             // Names quoted as a POSIX shell needs them, so that the hint can be pasted.
             {"Blank",
              gzip,
              {"my dump.gz"},
              "my dump.gz: compressed with gzip; decompress it first, e.g. zcat 'my dump.gz' | "
              "qvl-sysinfo-replay -"},
             {"Dash",
              gzip,
              {"-x.gz"},
              "-x.gz: compressed with gzip; decompress it first, e.g. zcat -- -x.gz | "
              "qvl-sysinfo-replay -"},
             {"Quote",
              gzip,
              {"it's.gz"},
              "it's.gz: compressed with gzip; decompress it first, e.g. zcat 'it'\\''s.gz' | "
              "qvl-sysinfo-replay -"},
             {"ControlByte",
              gzip,
              {"a\nb.gz"},
              "a\\x0Ab.gz: compressed with gzip; decompress it first"},
             {"StandardInput",
              gzip,
              {"-", true},
              "standard input: compressed with gzip; decompress it first with zcat"},
             {"OtherReader",
              gzip,
              {"host.gz", false, "qvl-isa-level"},
              "host.gz: compressed with gzip; decompress it first, e.g. zcat host.gz | "
              "qvl-isa-level -"},
             {"Zip",
              "PK\x03\x04\x14",
              {"dumps.zip"},
              "dumps.zip: a zip archive; extract the dump from it first, e.g. unzip -p "
              "dumps.zip | qvl-sysinfo-replay -"},
             {"ZipDash",
              "PK\x03\x04\x14",
              {"-dumps.zip"},
              "-dumps.zip: a zip archive; extract the dump from it first, e.g. unzip -p "
              "./-dumps.zip | qvl-sysinfo-replay -"},
             {"Utf16LeWithoutMark",
              utf16le(text),
              {"d.txt"},
              "d.txt: UTF-16LE text without a byte-order mark; convert it to UTF-8 first, e.g. "
              "iconv -f UTF-16LE -t UTF-8 d.txt | qvl-sysinfo-replay -"},
             {"Utf16BeWithoutMark",
              '\0' + utf16le(text).substr(0, 99),
              {"d.txt"},
              "d.txt: UTF-16BE text without a byte-order mark; convert it to UTF-8 first, e.g. "
              "iconv -f UTF-16BE -t UTF-8 d.txt | qvl-sysinfo-replay -"},
             {"Utf32LeWithMark",
              std::string("\xff\xfe\0\0C\0\0\0", 8),
              {"d.txt"},
              "d.txt: UTF-32LE text; convert it to UTF-8 first, e.g. iconv -f UTF-32LE -t UTF-8 "
              "d.txt | qvl-sysinfo-replay -"},
             {"Utf32BeWithMark",
              std::string("\0\0\xfe\xff\0\0\0C", 8),
              {"d.txt"},
              "d.txt: UTF-32BE text; convert it to UTF-8 first, e.g. iconv -f UTF-32BE -t UTF-8 "
              "d.txt | qvl-sysinfo-replay -"},
             {"Utf32LeWithoutMark",
              std::string("C\0\0\0P\0\0\0", 8),
              {"d.txt"},
              "d.txt: UTF-32LE text; convert it to UTF-8 first, e.g. iconv -f UTF-32LE -t UTF-8 "
              "d.txt | qvl-sysinfo-replay -"}}) {
        EXPECT_EQ(read_text(c.bytes, c.input).error, c.error) << c.name;
    }
}

// "XCR0:" and a value, in any case, is the state line; cpuid's decoded summary mentions XCR0 in
// lines of its own, which are text.
TEST(DumpLine, ReadsTheXcr0LineInAnyCaseAndOtherMentionsAsText) {
    // For a line of another kind the expected value is 0, so the parser must not leave part of a
    // number behind in xcr0.
    struct Xcr0Case {
        const char* line;
        DumpLineKind kind;
        std::uint64_t xcr0;
    };
    // The colon decides: "XCR0=" and "XCR0 (" are text, while "XCR0:" must be followed by a value
    // of 1 to 16 hex digits. A note may follow that value after a blank. The mode line is
    // stricter: only blanks or a carriage return may follow "64-bit", so "64-bitness" and "64-bit,
    // they say" do not count.
    for (const Xcr0Case& c : std::vector<Xcr0Case>{
             {"XCR0: 00000000000000E7", DumpLineKind::Xcr0, 0xE7},
             {"xcr0: 0000000000000007", DumpLineKind::Xcr0, 0x7},
             {"Xcr0 :00000000000602e7\r", DumpLineKind::Xcr0, 0x602E7},
             {"  XCR0: E7", DumpLineKind::Xcr0, 0xE7},
             {"XCR0: 00000000000000E7 (x87 SSE AVX ...)", DumpLineKind::Xcr0, 0xE7},
             {"XCR0:\t00000000000000E7\tnote", DumpLineKind::Xcr0, 0xE7},
             {"      XCR0 valid bit field mask               = 0x00000000000000e7",
              DumpLineKind::Other, 0},
             {"      bytes required by fields in XCR0        = 0x00000980 (2432)",
              DumpLineKind::Other, 0},
             {"XCR0 (user state)", DumpLineKind::Other, 0},
             {"XCR0=00000000000000E7", DumpLineKind::Other, 0},
             {"MODE: 64-bit", DumpLineKind::LongMode, 0},
             {"mode : 64-BIT \r", DumpLineKind::LongMode, 0},
             {"MODE: 32-bit", DumpLineKind::Other, 0},
             {"MODE: 64-bitness", DumpLineKind::Other, 0},
             {"Mode: 64-bit, they say", DumpLineKind::Other, 0}}) {
        const DumpLine parsed = parse_dump_line(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << c.line;
        EXPECT_EQ(parsed.xcr0, c.xcr0) << c.line;
    }
}

// A reader that uses XCR0 must not take a line it cannot read for a missing one; a reader that
// does not use it has no reason to refuse the dump.
TEST(DumpReader, AMalformedXcr0LineMattersOnlyToReadersOfXcr0) {
    const std::string text =
        "CPUID 00000000: 00000000-68747541-444D4163-69746E65\n"
        "XCR0: zz\n";
    // The dump is otherwise complete, so an empty error here means that the bad line was passed
    // over.
    EXPECT_EQ(read_text(text).error, "");
    DumpInput level_reader{"dump.txt"};
    // Off unless it is set, as the reading just above with the default input shows.
    level_reader.reads_xcr0 = true;
    EXPECT_EQ(read_text(text, level_reader).error,
              "dump.txt:2: not an XCR0 line: \"XCR0: zz\": column 7: expected 1 to 16 hex "
              "digits, as in XCR0: XXXXXXXXXXXXXXXX");
    // The same setting must still accept a good line, or the refusal above could come from the
    // flag alone.
    EXPECT_EQ(read_text("CPUID 00000000: 00000000-68747541-444D4163-69746E65\n"
                        "xcr0: 0000000000000007\n",
                        level_reader)
                  .xcr0,
              0x7U);
}

TEST(DumpReader, ReadsTheXcr0LineAndNothingElseChanges) {
    const std::string dump = "CPUID 00000000: 00000000-68747541-444D4163-69746E65\n";
    const DumpReadResult without = read_text(dump);
    ASSERT_EQ(without.error, "");
    // An optional keeps a dump without the line apart from one that records the value 0.
    EXPECT_FALSE(without.xcr0.has_value());
    const DumpReadResult with =
        read_text(dump + "XCR0: 00000000000002E7\nXCR0: 0000000000000003\n");
    ASSERT_EQ(with.error, "");
    // Has to stop the test on failure, since the next check dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(with.xcr0.has_value());
    EXPECT_EQ(*with.xcr0, 0x2E7U);  // the first one, as with leaves
    EXPECT_EQ(with.answers.query(0).ebx, without.answers.query(0).ebx);
}

// Checks that the reader comes to an end with some message; which one depends on the bytes and is
// left open.
TEST(DumpReader, RandomBytesEndInAnErrorMessage) {
    // A fixed seed makes a failure repeatable. The standard defines the output of mt19937, so the
    // sequence is the same with each library.
    std::mt19937 random(20261213);
    for (int round = 0; round < 20; ++round) {
        std::string bytes(1 << 16, '\0');
        // The cast keeps the low eight bits of each number, so all byte values can occur, NUL and
        // newline among them.
        std::generate(bytes.begin(), bytes.end(),
                      [&random] { return static_cast<char>(random()); });
        EXPECT_NE(read_text(bytes).error, "") << "round " << round;
    }
}

// Each number is padded to eight digits, and the result has no line end. Signed registers must be
// printed as their 32 bits: i32(0xFFFFFFFF) is -1 but comes out as FFFFFFFF.
TEST(DumpWriter, WritesTheCommonLayoutInUppercaseHex) {
    EXPECT_EQ(format_dump_line(0, {0x0000000D, 0x68747541, 0x444D4163, 0x69746E65}),
              "CPUID 00000000: 0000000D-68747541-444D4163-69746E65");
    EXPECT_EQ(format_dump_line(0x80000001, {0, 0, i32(0xFED83203), i32(0xFFFFFFFF)}),
              "CPUID 80000001: 00000000-00000000-FED83203-FFFFFFFF");
}

// A round trip from snapshot to text to snapshot. The results are compared with the original
// snapshot, not with the values set here, so the test does not depend on how the snapshot treats
// the blanks around the brand.
TEST(DumpWriter, ReplaysToTheSameSnapshot) {
    testing::SyntheticProcessor cpu;
    cpu.vendor = "AuthenticAMD";
    cpu.brand = "  Round Trip CPU  ";
    // The four feature words differ from one another, so a register written or read in another's
    // place would not go unnoticed.
    cpu.leaf1_ecx = 0x7FFAFBBF;
    cpu.leaf7_ebx = 0xF1BB03A9;
    cpu.ext1_ecx = 0xFED83203;
    cpu.ext1_edx = 0x2C100800;
    const RecordedCpuid answers = cpu.answers();
    const ProcessorSnapshot original(answers);
    testing::StringReportStream out;
    write_cpuid_dump(out, original, answers);
    // No state is passed to the writer here, so the total has no room for an XCR0 or MODE line.
    EXPECT_EQ(testing::split_lines(out.text()).size(), 8U + 5U);

    const DumpReadResult dump = read_text(out.text());
    // Reading back includes the check for missing leaves, so this also fails if the writer leaves
    // out one that the report needs.
    ASSERT_EQ(dump.error, "");
    const ProcessorSnapshot replayed(dump.answers);
    EXPECT_EQ(replayed.vendor(), original.vendor());
    EXPECT_EQ(replayed.brand(), original.brand());
    EXPECT_EQ(replayed.leaf1_ecx(), original.leaf1_ecx());
    EXPECT_EQ(replayed.leaf7_ebx(), original.leaf7_ebx());
    EXPECT_EQ(replayed.ext1_ecx(), original.ext1_ecx());
    EXPECT_EQ(replayed.ext1_edx(), original.ext1_edx());
    EXPECT_EQ(replayed.basic_leaves().size(), original.basic_leaves().size());
    EXPECT_EQ(replayed.extended_leaves().size(), original.extended_leaves().size());
}

// The lines after the leaves are for qvl-isa-level; the replay and older readers pass over them.
TEST(DumpWriter, RecordsTheStateAndTheModeForTheLevel) {
    testing::SyntheticProcessor cpu;
    // Low maxima keep the text short enough to compare whole: leaves 0 and 1, and leaf 0x80000000,
    // which is written even though its answer gives no extended range.
    cpu.highest_basic = 1;
    cpu.highest_extended = 0;
    const RecordedCpuid answers = cpu.answers();
    const ProcessorSnapshot snapshot(answers);
    testing::StringReportStream out;
    write_cpuid_dump(out, snapshot, answers, {0x2E7, true});
    // Fixes the order as well as the content: leaves first, then the state padded to 16 digits,
    // then the mode.
    EXPECT_EQ(out.text(),
              "CPUID 00000000: 00000001-756E6547-6C65746E-49656E69\n"
              "CPUID 00000001: 000506E3-00000000-00000000-00000000\n"
              "CPUID 80000000: 00000000-00000000-00000000-00000000\n"
              "XCR0: 00000000000002E7\n"
              "MODE: 64-bit\n");
    const DumpReadResult dump = read_text(out.text());
    ASSERT_EQ(dump.error, "");
    // An empty optional is unequal to any value, so this fails without a separate test if the line
    // was not read.
    EXPECT_EQ(dump.xcr0, 0x2E7U);
    EXPECT_TRUE(dump.long_mode);
    // Without a MODE line the flag stays false, so absence and a mode other than 64-bit look the
    // same to the caller.
    EXPECT_FALSE(read_text("CPUID 00000000: 00000000-756E6547-6C65746E-49656E69\n").long_mode);
}

TEST(DumpWriter, WritesLeafZeroEvenWhenTheBasicRangeIsSkipped) {
    testing::SyntheticProcessor cpu;
    // The top bit makes this maximum negative as a signed number, so the range of basic leaves is
    // empty. Leaf 0 must be written all the same: it holds the vendor, and the reader refuses a
    // dump without it.
    cpu.highest_basic = 0x80000000;
    cpu.highest_extended = 0x80000000;
    const RecordedCpuid answers = cpu.answers();
    testing::StringReportStream out;
    write_cpuid_dump(out, ProcessorSnapshot(answers), answers);
    EXPECT_EQ(out.text(),
              "CPUID 00000000: 80000000-756E6547-6C65746E-49656E69\n"
              "CPUID 80000000: 80000000-00000000-00000000-00000000\n");
    // The reader takes such a maximum in the same way and asks for no leaf 1 or 7, so these two
    // lines are a complete dump.
    const DumpReadResult dump = read_text(out.text());
    ASSERT_EQ(dump.error, "");
    EXPECT_EQ(ProcessorSnapshot(dump.answers).vendor(), "GenuineIntel");
}

}  // namespace
}  // namespace qvl
