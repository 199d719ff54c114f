// SPDX-License-Identifier: MIT
// Function bounds and names from Go's function table, which is all a stripped Go program has:
// a small program whose .gopclntab is written byte by byte here as Go's runtime and linker lay
// it out (runtime/symtab.go's pcHeader, functab and _func; cmd/link/internal/ld/pcln.go's
// generatePCHeader and writePCToFunc; debug/gosym/pclntab.go for the three layouts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "binary_image.h"
#include "support/binary_writer.h"

namespace qvl {
namespace {

using testing::Bytes;

constexpr std::uint64_t kText = 0x401000;
constexpr std::uint64_t kTextSize = 0x100;
constexpr std::uint64_t kTableAddress = 0x480000;

struct GoFunction {
    std::uint64_t start;
    std::string name;
};

// Three functions and the end of the last, as the linker sorts them.
const std::vector<GoFunction> kFunctions{
    {0x401000, "runtime.memmove"},
    {0x401020, "main.main"},
    {0x401060, "main.(*T).String"},
};
constexpr std::uint64_t kEnd = 0x401070;

enum class Layout { Go116, Go118, Go120 };

struct GoTable {
    std::string bytes;
    std::size_t functab = 0;             // offset of the functab
    std::size_t functab_end = 0;         // of its pairs and the end entry
    std::vector<std::size_t> func_ends;  // of each _func's entry and name fields
};

// pcHeader {magic; pad1, pad2; minLC; ptrSize; nfunc; nfiles; [textStart;] funcnameOffset;
// cuOffset; filetabOffset; pctabOffset; pclnOffset}, then funcnametab, cutab, filetab and pctab,
// then functab's (entry, funcoff) pairs and the end entry, then the _func records that funcoff
// gives from functab's start. From Go 1.18 the entries are 32-bit offsets from textStart, else
// absolute uintptrs.
GoTable go_table(Layout layout, const std::vector<GoFunction>& functions, std::uint64_t end) {
    const bool absolute = layout == Layout::Go116;
    const std::size_t words = absolute ? 7 : 8;
    const std::size_t field = absolute ? 8 : 4;
    Bytes names;
    std::vector<std::int32_t> name_offsets;
    names.put<std::uint8_t>(0);  // an offset of 0 would name nothing
    for (const GoFunction& f : functions) {
        name_offsets.push_back(static_cast<std::int32_t>(names.size()));
        names.text(f.name);
    }
    const std::size_t funcname = 8 + 8 * words;
    const std::size_t cutab = funcname + names.size();
    const std::size_t filetab = cutab + 4;
    const std::size_t pctab = filetab + 8;
    const std::size_t functab = (pctab + 4 + 7) / 8 * 8;
    const std::size_t funcs = functab + (2 * functions.size() + 1) * field;

    Bytes t;
    std::uint32_t magic = 0xFFFFFFFA;
    if (layout == Layout::Go118) magic = 0xFFFFFFF0;
    if (layout == Layout::Go120) magic = 0xFFFFFFF1;
    t.put(magic);
    t.put<std::uint8_t>(0);
    t.put<std::uint8_t>(0);
    t.put<std::uint8_t>(1);  // minLC on x86
    t.put<std::uint8_t>(8);  // ptrSize
    t.put<std::uint64_t>(functions.size());
    t.put<std::uint64_t>(1);  // nfiles
    if (!absolute) t.put(kText);
    for (const std::size_t offset : {funcname, cutab, filetab, pctab, functab}) {
        t.put<std::uint64_t>(offset);
    }
    t.append(names.str());
    t.put<std::uint32_t>(0);  // cutab: the one file
    t.text("a.go");
    t.pad_to(pctab);
    t.put<std::uint32_t>(0);  // pctab
    t.pad_to(functab);
    const auto entry = [&](std::uint64_t address) {
        if (absolute) {
            t.put(address);
        } else {
            t.put(static_cast<std::uint32_t>(address - kText));
        }
    };
    constexpr std::size_t kFuncSize = 40;  // Go 1.18's _func: nine 32-bit fields, four bytes
    for (std::size_t i = 0; i < functions.size(); ++i) {
        entry(functions[i].start);
        const std::size_t func = funcs - functab + i * (kFuncSize + field);
        if (absolute) {
            t.put<std::uint64_t>(func);
        } else {
            t.put(static_cast<std::uint32_t>(func));
        }
    }
    entry(end);
    GoTable table;
    table.functab = functab;
    table.functab_end = t.size();
    for (std::size_t i = 0; i < functions.size(); ++i) {
        entry(functions[i].start);
        t.put(name_offsets[i]);
        table.func_ends.push_back(t.size());
        t.pad_to(t.size() + kFuncSize - 4);  // the rest of _func: zeros
    }
    table.bytes = t.str();
    return table;
}

// A program with .text, the table, and where given a symbol table naming what it names.
std::string go_program(const std::string& table,
                       const std::vector<std::tuple<std::string, std::uint64_t>>& symbols = {}) {
    testing::ElfFileLayout file;
    file.type = testing::kEtExec;
    file.entry = kText;
    file.sections = {
        {".text", testing::kShtProgbits, testing::kShfAlloc | testing::kShfExecinstr, kText,
         std::string(kTextSize, '\xCC'), 0, 0},  // int3, as Go pads
        {".gopclntab", testing::kShtProgbits, testing::kShfAlloc, kTableAddress, table, 0, 0},
    };
    if (!symbols.empty()) {
        Bytes names;
        names.text("");
        std::string entries = testing::elf_symbol(0, 0, 0, 0, 0);
        for (const auto& [name, address] : symbols) {
            entries += testing::elf_symbol(static_cast<std::uint32_t>(names.size()),
                                           0x12,  // global function
                                           1, address, 0);
            names.text(name);
        }
        file.sections.push_back({".symtab", testing::kShtSymtab, 0, 0, entries, 4, 24, 1});
        file.sections.push_back({".strtab", testing::kShtStrtab, 0, 0, names.str(), 0, 0});
    }
    return testing::write_elf(file);
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Names = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>;

struct Read {
    Ranges ranges;
    Names functions;  // name, address, size
};

Read read(const std::string& file) {
    const BinaryReadResult result = read_binary(file);
    EXPECT_TRUE(result.image.has_value()) << result.error;
    Read r;
    if (!result.image) return r;
    for (const CodeRange& c : result.image->unwind_ranges) r.ranges.emplace_back(c.start, c.size);
    for (const ImageSymbol& s : result.image->symbols) {
        EXPECT_TRUE(s.function);
        EXPECT_FALSE(s.exported);
        r.functions.emplace_back(s.name, s.address, s.size);
    }
    return r;
}

const Ranges kRanges{{0x401000, 0x20}, {0x401020, 0x40}, {0x401060, 0x10}};
const Names kNames{{"runtime.memmove", 0x401000, 0x20},
                   {"main.main", 0x401020, 0x40},
                   {"main.(*T).String", 0x401060, 0x10}};

void patch(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

TEST(GoFunctionTable, EachLayoutBoundsAndNamesTheFunctions) {
    for (const Layout layout : {Layout::Go116, Layout::Go118, Layout::Go120}) {
        SCOPED_TRACE(static_cast<int>(layout));
        const Read r = read(go_program(go_table(layout, kFunctions, kEnd).bytes));
        EXPECT_EQ(r.ranges, kRanges);
        EXPECT_EQ(r.functions, kNames);
    }
}

// The symbol table's name stands; the table still bounds the function.
TEST(GoFunctionTable, LeavesASymbolTablesNameAlone) {
    const Read r = read(go_program(go_table(Layout::Go118, kFunctions, kEnd).bytes,
                                   {{"memmove_from_symtab", 0x401000}}));
    EXPECT_EQ(r.ranges, kRanges);
    const Names expected{{"memmove_from_symtab", 0x401000, 0},
                         {"main.main", 0x401020, 0x40},
                         {"main.(*T).String", 0x401060, 0x10}};
    EXPECT_EQ(r.functions, expected);
}

// A position-independent program's textStart is where its relocation puts it; the field
// itself may hold anything, 0 here.
TEST(GoFunctionTable, TakesTextStartFromItsRelocation) {
    std::string bytes = go_table(Layout::Go118, kFunctions, kEnd).bytes;
    patch(bytes, 8 + 8 * 2, 0, 8);
    Bytes relocation;
    relocation.put(kTableAddress + 8 + std::uint64_t{8} * 2);
    relocation.put<std::uint64_t>(8);  // R_X86_64_RELATIVE
    relocation.put(kText);
    testing::ElfFileLayout file;
    file.entry = kText;
    file.sections = {
        {".text", testing::kShtProgbits, testing::kShfAlloc | testing::kShfExecinstr, kText,
         std::string(kTextSize, '\xCC'), 0, 0},
        {".data.rel.ro.gopclntab", testing::kShtProgbits, testing::kShfAlloc | testing::kShfWrite,
         kTableAddress, bytes, 0, 0},
        {".rela.dyn", testing::kShtRela, testing::kShfAlloc, 0x400200, relocation.str(), 0, 24},
    };
    const Read r = read(testing::write_elf(file));
    EXPECT_EQ(r.ranges, kRanges);
    EXPECT_EQ(r.functions, kNames);
}

// A table that is not one, or runs past its section, changes nothing.
struct BogusCase {
    const char* what;
    std::size_t at;  // into the 1.18 table
    std::uint64_t value;
    std::size_t size;
};

TEST(GoFunctionTable, IgnoresABogusTable) {
    const GoTable table = go_table(Layout::Go118, kFunctions, kEnd);
    const std::size_t functab = table.functab;
    const std::vector<BogusCase> cases{
        {"Go 1.2's magic, a layout not read", 0, 0xFFFFFFFB, 4},
        {"a non-zero pad byte", 4, 1, 1},
        {"4-byte pointers", 7, 4, 1},
        {"more functions than the section holds", 8, 1000, 8},
        {"a functab offset past the section", 8 + 8 * 7, 0x100000, 8},
        {"a textStart of 0", 8 + 8 * 2, 0, 8},
        {"entries that go backwards", functab + 16, 0x10, 4},
        {"a textStart that puts them past the code", 8 + 8 * 2, kText + kTextSize, 8},
        {"an end beyond the code", functab + 24, kTextSize + 1, 4},
    };
    for (const BogusCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = table.bytes;
        patch(bytes, c.at, c.value, c.size);
        const Read r = read(go_program(bytes));
        EXPECT_EQ(r.ranges, Ranges{});
        EXPECT_EQ(r.functions, Names{});
    }
}

// A _func that disagrees on where its function starts, or whose name lies outside the
// section, names nothing; the functab still bounds every function.
TEST(GoFunctionTable, AFuncThatDisagreesNamesNothing) {
    const GoTable table = go_table(Layout::Go118, kFunctions, kEnd);
    for (const auto& [field, value] :
         std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 0x30}, {4, 0x7FFFFFF0}}) {
        SCOPED_TRACE(field);
        std::string bytes = table.bytes;
        patch(bytes, table.func_ends[1] - 8 + field, value, 4);  // main.main's _func
        const Read r = read(go_program(bytes));
        EXPECT_EQ(r.ranges, kRanges);
        const Names expected{kNames[0], kNames[2]};
        EXPECT_EQ(r.functions, expected);
    }
}

// The section cut at every length: no bounds until the functab is whole, then a name for
// each function whose _func is whole.
TEST(GoFunctionTable, ACutTableGivesOnlyWhatItHolds) {
    const GoTable table = go_table(Layout::Go118, kFunctions, kEnd);
    for (std::size_t length = 0; length < table.bytes.size(); ++length) {
        SCOPED_TRACE(length);
        const Read r = read(go_program(table.bytes.substr(0, length)));
        if (length < table.functab_end) {
            EXPECT_EQ(r.ranges, Ranges{});
            EXPECT_EQ(r.functions, Names{});
            continue;
        }
        EXPECT_EQ(r.ranges, kRanges);
        Names expected;
        for (std::size_t i = 0; i < kNames.size(); ++i) {
            if (table.func_ends[i] <= length) expected.push_back(kNames[i]);
        }
        EXPECT_EQ(r.functions, expected);
    }
}

}  // namespace
}  // namespace qvl
