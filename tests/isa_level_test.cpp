// SPDX-License-Identifier: MIT
#include "isa_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cpuid_dump.h"
#include "support/string_report_stream.h"
#include "support/synthetic_processor.h"

namespace qvl {
namespace {

// The levels as the x86-64 psABI states them, written out here on their own so that a
// mistake in the program's table shows: level, name, and where the bit is.
enum class Word { Leaf1Ecx, Leaf1Edx, Leaf7Ebx, Ext1Ecx, Ext1Edx, Xcr0 };
// One requirement, filed under the level that introduces it. Higher levels do not repeat it, so
// whoever wants all the bits of a level must also take the rows of the levels below. The name has
// to match LevelRequirement::name, because the tests compare the two as strings.
struct PsabiBit {
    IsaLevel level;
    const char* name;
    Word word;
    unsigned bit;
};
// The order of the rows counts: the tests compare ordered lists of names, so within a level the
// rows must stand in the order in which the program reports them. The prefix "XCR0." is what the
// tests go by to tell state that the system enables from bits of the processor.
const std::vector<PsabiBit> kPsabi{
    {IsaLevel::X86_64, "LM", Word::Ext1Edx, 29},
    {IsaLevel::X86_64, "CMOV", Word::Leaf1Edx, 15},
    {IsaLevel::X86_64, "CX8", Word::Leaf1Edx, 8},
    {IsaLevel::X86_64, "FPU", Word::Leaf1Edx, 0},
    {IsaLevel::X86_64, "FXSR", Word::Leaf1Edx, 24},
    {IsaLevel::X86_64, "MMX", Word::Leaf1Edx, 23},
    {IsaLevel::X86_64, "SSE", Word::Leaf1Edx, 25},
    {IsaLevel::X86_64, "SSE2", Word::Leaf1Edx, 26},
    {IsaLevel::V2, "CMPXCHG16B", Word::Leaf1Ecx, 13},
    {IsaLevel::V2, "LAHF", Word::Ext1Ecx, 0},
    {IsaLevel::V2, "POPCNT", Word::Leaf1Ecx, 23},
    {IsaLevel::V2, "SSE3", Word::Leaf1Ecx, 0},
    {IsaLevel::V2, "SSSE3", Word::Leaf1Ecx, 9},
    {IsaLevel::V2, "SSE4.1", Word::Leaf1Ecx, 19},
    {IsaLevel::V2, "SSE4.2", Word::Leaf1Ecx, 20},
    {IsaLevel::V3, "AVX", Word::Leaf1Ecx, 28},
    {IsaLevel::V3, "AVX2", Word::Leaf7Ebx, 5},
    {IsaLevel::V3, "BMI1", Word::Leaf7Ebx, 3},
    {IsaLevel::V3, "BMI2", Word::Leaf7Ebx, 8},
    {IsaLevel::V3, "F16C", Word::Leaf1Ecx, 29},
    {IsaLevel::V3, "FMA", Word::Leaf1Ecx, 12},
    {IsaLevel::V3, "LZCNT", Word::Ext1Ecx, 5},
    {IsaLevel::V3, "MOVBE", Word::Leaf1Ecx, 22},
    {IsaLevel::V3, "OSXSAVE", Word::Leaf1Ecx, 27},
    {IsaLevel::V3, "XCR0.SSE", Word::Xcr0, 1},
    {IsaLevel::V3, "XCR0.AVX", Word::Xcr0, 2},
    {IsaLevel::V4, "AVX512F", Word::Leaf7Ebx, 16},
    {IsaLevel::V4, "AVX512BW", Word::Leaf7Ebx, 30},
    {IsaLevel::V4, "AVX512CD", Word::Leaf7Ebx, 28},
    {IsaLevel::V4, "AVX512DQ", Word::Leaf7Ebx, 17},
    {IsaLevel::V4, "AVX512VL", Word::Leaf7Ebx, 31},
    {IsaLevel::V4, "XCR0.OPMASK", Word::Xcr0, 5},
    {IsaLevel::V4, "XCR0.ZMM_HI256", Word::Xcr0, 6},
    {IsaLevel::V4, "XCR0.HI16_ZMM", Word::Xcr0, 7},
};

// A made-up processor with every processor bit of the levels up to `top`, and its XCR0 as given.
struct Machine {
    testing::SyntheticProcessor cpu;
    // Empty means that the state is not known, which is different from 0, where it is known that
    // nothing is enabled.
    std::optional<std::uint64_t> xcr0;

    // The default 0xE7 sets bits 0, 1, 2, 5, 6 and 7, which covers the five XCR0 rows of kPsabi.
    // The highest extended leaf is raised to 0x80000001 because LM, LAHF and LZCNT are read from
    // that leaf.
    explicit Machine(IsaLevel top, std::optional<std::uint64_t> state = 0xE7) : xcr0(state) {
        cpu.highest_extended = 0x80000001;
        for (const PsabiBit& b : kPsabi) {
            // XCR0 rows are passed over so that the caller's state stands. Otherwise a V4 machine
            // given 0x07 would end up with 0xE7.
            if (b.level <= top && b.word != Word::Xcr0) set(b, true);
        }
    }

    // Turns one bit on or off, going by the row's word and bit alone; level and name play no part.
    // Clearing AVX2, for instance, makes the mask 1 << 5 = 0x20 and removes it from leaf7_ebx. The
    // mask has 64 bits for XCR0 and is narrowed for the 32-bit registers.
    void set(const PsabiBit& b, bool on) {
        std::uint32_t* word = nullptr;
        std::uint64_t mask = std::uint64_t{1} << b.bit;
        switch (b.word) {
            case Word::Leaf1Ecx:
                word = &cpu.leaf1_ecx;
                break;
            case Word::Leaf1Edx:
                word = &cpu.leaf1_edx;
                break;
            case Word::Leaf7Ebx:
                word = &cpu.leaf7_ebx;
                break;
            case Word::Ext1Ecx:
                word = &cpu.ext1_ecx;
                break;
            case Word::Ext1Edx:
                word = &cpu.ext1_edx;
                break;
            case Word::Xcr0:
                // An unknown state stays unknown, whichever way the bit is to be set.
                if (xcr0) *xcr0 = on ? (*xcr0 | mask) : (*xcr0 & ~mask);
                // Has to return here: word is still null in this case and is dereferenced after
                // the switch.
                return;
        }
        *word = on ? (*word | static_cast<std::uint32_t>(mask))
                   : (*word & ~static_cast<std::uint32_t>(mask));
    }

    // Takes a new snapshot on each call, so changes made to cpu or through set() count from the
    // next call on. The snapshot is gone when this returns, while callers still follow the
    // pointers in the result's missing list, so those must not point into it.
    [[nodiscard]] LevelAssessment assess(bool running_64_bit = false) const {
        const ProcessorSnapshot snapshot = cpu.snapshot();
        return assess_level({snapshot, xcr0, running_64_bit});
    }
};

// Keeps the order of the requirements. The output is sized first because std::transform writes
// over existing elements; every pointer must be non-null.
std::vector<std::string> names(const std::vector<const LevelRequirement*>& requirements) {
    std::vector<std::string> out(requirements.size());
    std::transform(requirements.begin(), requirements.end(), out.begin(),
                   [](const LevelRequirement* r) { return std::string(r->name); });
    return out;
}

// Gives the rows introduced at exactly this level, XCR0 rows included; for None the result is
// empty. Callers that expect just processor bits filter the list themselves.
std::vector<std::string> psabi_names(IsaLevel level) {
    std::vector<std::string> out;
    for (const PsabiBit& b : kPsabi) {
        if (b.level == level) out.emplace_back(b.name);
    }
    return out;
}

// Relies on the enumerators being consecutive, with None directly before X86_64. None itself has
// nothing below it, so the argument must come from a row of kPsabi, where the lowest level is
// X86_64.
IsaLevel below(IsaLevel level) {
    return static_cast<IsaLevel>(static_cast<int>(level) - 1);
}

// The missing list is expected to name what the next level needs and to stop there: a V2 machine
// lists nine processor bits of V3, from AVX to OSXSAVE, and none of V4.
TEST(IsaLevel, EachLevelsBitsReachExactlyThatLevel) {
    for (const IsaLevel top :
         {IsaLevel::None, IsaLevel::X86_64, IsaLevel::V2, IsaLevel::V3, IsaLevel::V4}) {
        const LevelAssessment a = Machine(top).assess();
        EXPECT_EQ(a.level, top) << level_name(top);
        EXPECT_EQ(a.cpu_level, top) << level_name(top);
        // V4 is handled apart because adding 1 to it would give a value that names no level.
        const std::vector<std::string> next =
            top == IsaLevel::V4 ? std::vector<std::string>{}
                                : psabi_names(static_cast<IsaLevel>(static_cast<int>(top) + 1));
        // The state is all enabled: only the processor's bits are lacking.
        std::vector<std::string> lacking;
        // rfind with position 0 can match at the start of the string alone, so this is a test for
        // the prefix.
        std::copy_if(next.begin(), next.end(), std::back_inserter(lacking),
                     [](const std::string& name) { return name.rfind("XCR0.", 0) != 0; });
        EXPECT_EQ(names(a.missing), lacking) << level_name(top);
    }
}

// Shows that levels build on each other. Without SSE3, a V2 bit, the result is X86_64 although
// every V3 and V4 bit is still set. Each pass starts from a new full machine, so exactly one
// requirement is lacking.
TEST(IsaLevel, AnyOneRequirementMissingDropsToTheLevelBelowIt) {
    for (const PsabiBit& b : kPsabi) {
        Machine m(IsaLevel::V4);
        m.set(b, false);
        const LevelAssessment a = m.assess();
        EXPECT_EQ(a.level, below(b.level)) << b.name;
        EXPECT_EQ(names(a.missing), std::vector<std::string>{b.name}) << b.name;
        // A state bit lowers level but not cpu_level. Clearing XCR0.AVX turns 0xE7 into 0xE3:
        // level falls to V2 while cpu_level stays at V4.
        const bool state = std::string(b.name).rfind("XCR0.", 0) == 0;
        EXPECT_EQ(a.cpu_level, state ? IsaLevel::V4 : below(b.level)) << b.name;
    }
}

TEST(IsaLevel, CountsTheSystemsStateOnlyWhereItIsKnown) {
    struct StateCase {
        const char* name;
        std::optional<std::uint64_t> xcr0;
        bool osxsave;
        IsaLevel level;
        std::vector<std::string> missing;
    };
    // 0x07 has bits 1 and 2 but not 5 to 7, so AVX state is there and AVX-512 state is not: V3.
    // 0x03 also lacks bit 2, which leaves V2. With no value at all, state is not held against the
    // machine, and clearing OSXSAVE then costs V3 by itself.
    for (const StateCase& c : std::vector<StateCase>{
             {"AllEnabled", 0xE7, true, IsaLevel::V4, {}},
             {"NoAvx512State",
              0x07,
              true,
              IsaLevel::V3,
              {"XCR0.OPMASK", "XCR0.ZMM_HI256", "XCR0.HI16_ZMM"}},
             {"NoAvxState", 0x03, true, IsaLevel::V2, {"XCR0.AVX"}},
             {"NothingEnabled", 0x00, true, IsaLevel::V2, {"XCR0.SSE", "XCR0.AVX"}},
             {"Unknown", std::nullopt, true, IsaLevel::V4, {}},
             {"OsxsaveClear", std::nullopt, false, IsaLevel::V2, {"OSXSAVE"}}}) {
        Machine m(IsaLevel::V4, c.xcr0);
        m.set({IsaLevel::V3, "OSXSAVE", Word::Leaf1Ecx, 27}, c.osxsave);
        const LevelAssessment a = m.assess();
        EXPECT_EQ(a.level, c.level) << c.name;
        // OSXSAVE counts as a bit of the processor here, so clearing it lowers cpu_level too,
        // which no value of XCR0 does.
        EXPECT_EQ(a.cpu_level, c.osxsave ? IsaLevel::V4 : IsaLevel::V2) << c.name;
        EXPECT_EQ(names(a.missing), c.missing) << c.name;
    }
}

TEST(IsaLevel, TakesLzcntOnEveryVendor) {
    // Each string has twelve characters, the length of the vendor string that CPUID leaf 0
    // returns.
    for (const char* vendor : {"AuthenticAMD", "GenuineIntel", "HygonGenuine", "VirtualCPU!!"}) {
        Machine m(IsaLevel::V3);
        m.cpu.vendor = vendor;
        EXPECT_EQ(m.assess().level, IsaLevel::V3) << vendor;
    }
}

TEST(IsaLevel, ReadsNoLeafBeyondTheMaximaTheProcessorReports) {
    Machine basic(IsaLevel::V3);
    basic.cpu.highest_basic = 6;  // leaf 7 answers, but lies beyond: no AVX2, BMI1, BMI2
    EXPECT_EQ(basic.assess().level, IsaLevel::V2);
    Machine extended(IsaLevel::V3);
    extended.cpu.highest_extended = 0x80000000;  // no leaf 0x80000001: no LM, LAHF, LZCNT
    // LM belongs to the lowest level, so losing it leaves no level at all, even with the bits of
    // leaves 1 and 7 still set.
    EXPECT_EQ(extended.assess().level, IsaLevel::None);
    // The processor running this program is in 64-bit mode, whatever a hypervisor hides.
    const LevelAssessment live = extended.assess(true);
    EXPECT_EQ(live.level, IsaLevel::X86_64);
    // Running in 64-bit mode makes up for LM alone. LAHF sits in the same hidden leaf and remains
    // lacking; the other V2 bits come from leaf 1 and are present.
    EXPECT_EQ(names(live.missing), std::vector<std::string>{"LAHF"});
}

// Unlike the missing list of an assessment, which stops at the next level, lacking_for gathers the
// shortfall of several levels, lowest first.
TEST(IsaLevel, ListsWhatARequiredLevelLacksAtEveryLevelUpToIt) {
    // 0x01 leaves bits 1 and 2 clear, so both V3 state rows are unmet as well as the processor
    // bits.
    Machine m(IsaLevel::X86_64, 0x01);
    const ProcessorSnapshot snapshot = m.cpu.snapshot();
    // The processor lacks bits of both levels, so the missing state is not named.
    std::vector<std::string> expected = psabi_names(IsaLevel::V2);
    const std::vector<std::string> v3 = psabi_names(IsaLevel::V3);
    std::copy_if(v3.begin(), v3.end(), std::back_inserter(expected),
                 [](const std::string& name) { return name.rfind("XCR0.", 0) != 0; });
    EXPECT_EQ(names(lacking_for(IsaLevel::V3, {snapshot, m.xcr0})), expected);
    EXPECT_TRUE(lacking_for(IsaLevel::X86_64, {snapshot, m.xcr0}).empty());
    // With every processor bit, what is left is the state, of every level up to the target.
    Machine v4(IsaLevel::V4, 0x01);
    // The parentheses around the expected vector keep the macro from taking the commas between its
    // elements as separators of arguments.
    EXPECT_EQ(names(lacking_for(IsaLevel::V4, {v4.cpu.snapshot(), v4.xcr0})),
              (std::vector<std::string>{"XCR0.SSE", "XCR0.AVX", "XCR0.OPMASK", "XCR0.ZMM_HI256",
                                        "XCR0.HI16_ZMM"}));
}

// A system saves no state for registers its processor does not have: Haswell to Zen 3 enable
// no AVX-512 state, a processor without AVX none for AVX. Naming that state would send the
// user looking at the system for what the processor lacks.
TEST(IsaLevel, NamesTheProcessorsShortfallBeforeTheSystems) {
    struct ShortfallCase {
        const char* name;
        IsaLevel top;
        std::uint64_t xcr0;
        std::vector<std::string> missing;
    };
    // The second case has bit 2 of XCR0 clear, yet XCR0.AVX is not expected, since the processor
    // lacks AVX itself. In the third the processor has every bit, so the state is what gets named.
    for (const ShortfallCase& c : std::vector<ShortfallCase>{
             {"Avx2ProcessorWithAvxState",
              IsaLevel::V3,
              0x07,
              {"AVX512F", "AVX512BW", "AVX512CD", "AVX512DQ", "AVX512VL"}},
             {"V2ProcessorWithSseStateOnly",
              IsaLevel::V2,
              0x03,
              {"AVX", "AVX2", "BMI1", "BMI2", "F16C", "FMA", "LZCNT", "MOVBE"}},
             {"Avx512ProcessorWithAvxStateOnly",
              IsaLevel::V4,
              0x07,
              {"XCR0.OPMASK", "XCR0.ZMM_HI256", "XCR0.HI16_ZMM"}}}) {
        Machine m(c.top, c.xcr0);
        // The V2 machine is built without OSXSAVE, a V3 row, and would otherwise list it as well.
        // The other two machines already have it.
        m.set({IsaLevel::V3, "OSXSAVE", Word::Leaf1Ecx, 27}, true);
        const LevelAssessment a = m.assess();
        EXPECT_EQ(names(a.missing), c.missing) << c.name;
        // --require of the next level says the same.
        const IsaLevel next =
            c.top == IsaLevel::V4 ? c.top : static_cast<IsaLevel>(static_cast<int>(c.top) + 1);
        EXPECT_EQ(names(lacking_for(next, {m.cpu.snapshot(), m.xcr0})), c.missing) << c.name;
    }
}

// The answer is true for just one combination here: OSXSAVE set and no XCR0 value.
TEST(IsaLevel, SaysWhenTheStateWasNotRecorded) {
    Machine m(IsaLevel::V4, std::nullopt);
    const ProcessorSnapshot with_osxsave = m.cpu.snapshot();
    EXPECT_TRUE(state_not_recorded({with_osxsave, std::nullopt}));
    EXPECT_FALSE(state_not_recorded({with_osxsave, 0xE7}));
    // Without OSXSAVE there is no XCR0 to record, and the level already counts that.
    m.set({IsaLevel::V3, "OSXSAVE", Word::Leaf1Ecx, 27}, false);
    const ProcessorSnapshot without_osxsave = m.cpu.snapshot();
    EXPECT_FALSE(state_not_recorded({without_osxsave, std::nullopt}));
}

// A system booted without XSAVE: the processor has it (leaf 1 ECX bit 26), the system did not
// turn it on (OSXSAVE, bit 27, clear). XGETBV faults there.
std::uint64_t g_xgetbv_runs = 0;
// Counts its calls, so that the test can tell a read that was not made from one whose result was
// dropped. It reports every state as enabled.
std::uint64_t counting_xgetbv() {
    ++g_xgetbv_runs;
    return 0xE7;
}

TEST(IsaLevel, RunsNoXgetbvWhereTheSystemHasNotTurnedXsaveOn) {
    Machine m(IsaLevel::V4, std::nullopt);
    // kPsabi has no row for XSAVE, so set() is not used and the bit is written directly.
    m.cpu.leaf1_ecx |= 1U << 26;
    m.set({IsaLevel::V3, "OSXSAVE", Word::Leaf1Ecx, 27}, false);
    const ProcessorSnapshot snapshot = m.cpu.snapshot();
    // The counter outlives the test, so it is reset for the case that the test runs more than once
    // in a process.
    g_xgetbv_runs = 0;
    const std::optional<std::uint64_t> state =
        enabled_state_of_this_system(snapshot, counting_xgetbv);
    EXPECT_EQ(state, std::nullopt);
    EXPECT_EQ(g_xgetbv_runs, 0U);
    testing::StringReportStream dump;
    write_cpuid_dump(dump, snapshot, m.cpu.answers(), {state, true});
    EXPECT_EQ(dump.text().find("XCR0"), std::string::npos) << dump.text();
    const LevelAssessment a = assess_level({snapshot, state, true});
    EXPECT_EQ(a.level, IsaLevel::V2);
    EXPECT_EQ(names(a.missing), std::vector<std::string>{"OSXSAVE"});
    // Once the system turns it on, the state is read.
    m.set({IsaLevel::V3, "OSXSAVE", Word::Leaf1Ecx, 27}, true);
    // Needs a new snapshot: the earlier one was taken while OSXSAVE was clear.
    EXPECT_EQ(enabled_state_of_this_system(m.cpu.snapshot(), counting_xgetbv), 0xE7U);
    EXPECT_EQ(g_xgetbv_runs, 1U);
}

TEST(IsaLevel, KnowsTheLevelsByTheirNames) {
    EXPECT_EQ(level_from_name("x86-64"), IsaLevel::X86_64);
    EXPECT_EQ(level_from_name("x86-64-v1"), IsaLevel::X86_64);
    EXPECT_EQ(level_from_name("x86-64-v2"), IsaLevel::V2);
    EXPECT_EQ(level_from_name("x86-64-v3"), IsaLevel::V3);
    EXPECT_EQ(level_from_name("x86-64-v4"), IsaLevel::V4);
    // Names must match exactly, including case. "none" is refused too, although level_name gives
    // it for IsaLevel::None, so that level cannot be asked for by name.
    for (const char* name : {"none", "x86-64-v5", "v3", "X86-64-V3", "", "x86_64"}) {
        EXPECT_EQ(level_from_name(name), std::nullopt) << name;
    }
    EXPECT_EQ(level_name(IsaLevel::None), "none");
}

// The table of qvl-isa-level(1) is written by hand for readers; it must say what the program
// does, row for row.
TEST(IsaLevel, IsTheTableOfTheManualPage) {
    std::ifstream page(std::string(QVL_MAN_DIR) + "/qvl-isa-level.1.in");
    ASSERT_TRUE(page) << QVL_MAN_DIR;
    std::vector<std::string> rows;
    bool in_table = false;
    // Carried from line to line, because a table row may leave its first cell empty when its level
    // is that of the row above.
    std::string level;
    for (std::string line; std::getline(page, line);) {
        // The marker is a roff comment line, .\" levels. Nothing before it is read, so other
        // tables earlier in the page do no harm.
        if (line == ".\\\" levels") {
            in_table = true;
            continue;
        }
        if (in_table && line == ".TE") break;
        if (!in_table || line == ".TS" || line == "nokeep;" || line == "l l l l n." ||
            line.rfind("Level\t", 0) == 0) {
            continue;
        }
        // Turns roff's minus sign \- into a plain hyphen by dropping the backslash: x86\-64\-v2
        // becomes x86-64-v2 in two passes.
        for (std::size_t at; (at = line.find("\\-")) != std::string::npos;) line.erase(at, 1);
        std::istringstream fields(line);
        std::string cell;
        std::getline(fields, cell, '\t');
        if (!cell.empty()) level = cell;
        // Replaces the first cell with the level in force and keeps the other cells with their
        // tabs. After a row of x86-64-v2, a line of an empty cell, then SSE3, 1, ECX and 0 becomes
        // "x86-64-v2 SSE3" followed by those three cells.
        rows.push_back(level + " " + line.substr(line.find('\t') + 1));
    }
    std::vector<std::string> expected;
    // Indexed by the numeric value of the feature's reg, so the order has to follow that
    // enumeration.
    const std::array<const char*, 5> reg{"EAX", "EBX", "ECX", "EDX", "XCR0"};
    for (const LevelRequirement& r : LEVEL_TABLE) {
        std::ostringstream row;
        row << level_name(r.level) << " " << r.name << "\t";
        // A requirement without a feature is a bit of XCR0. It has no CPUID leaf, so its leaf cell
        // stays empty and two tabs stand in a row.
        if (r.feature != nullptr) {
            // The leaf is printed in upper-case hexadecimal, as in 80000001. std::hex stays in
            // force until changed, so without std::dec bit 29 would come out as 1D.
            row << std::hex << std::uppercase << r.feature->leaf << "\t"
                << reg[static_cast<std::size_t>(r.feature->reg)] << "\t" << std::dec
                << int{r.feature->bit};
        } else {
            row << "\tXCR0\t" << int{r.state_bit};
        }
        expected.push_back(row.str());
    }
    EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace qvl
