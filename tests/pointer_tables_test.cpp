// SPDX-License-Identifier: MIT
// How code addresses in data are grouped into tables, and what picks each table: on an image
// and a code map put together by hand, with the layouts compilers leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "binary_image.h"
#include "code_map.h"
#include "pointer_tables.h"

namespace qvl {
namespace {

using Users = std::vector<std::pair<std::size_t, std::uint64_t>>;

// Functions at 0x1000, 0x1100 and 0x1200, each taking or reading the addresses given.
CodeMap code_taking(const std::vector<std::vector<std::pair<std::uint64_t, CodeEventKind>>>& refs) {
    CodeMap code;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        CodeFunction f;
        f.start = 0x1000 + 0x100 * i;
        f.limit = f.start + 0x100;
        std::vector<CodeEvent> events;
        std::uint32_t offset = 0;
        for (const auto& [target, kind] : refs[i]) {
            CodeEvent e;
            e.offset = offset += 4;
            e.target = target;
            e.kind = kind;
            events.push_back(e);
        }
        code.events.place(f, events.data(), events.data() + events.size());
        code.functions.push_back(f);
    }
    return code;
}

// The table holding code address `code`, or nullptr.
const PointerTable* holding(const std::vector<PointerTable>& tables, std::uint64_t code) {
    const auto found = std::find_if(tables.begin(), tables.end(), [&](const PointerTable& t) {
        return std::find(t.code.begin(), t.code.end(), code) != t.code.end();
    });
    return found == tables.end() ? nullptr : &*found;
}

TEST(PointerTables, ASlotBelongsToTheNearestAddressCodeTakesBelowIt) {
    BinaryImage image;
    // An operations structure whose address code takes, two functions in it.
    image.code_pointer_slots = {{0x4008, 0x1500}, {0x4010, 0x1510}, {0x4808, 0x1520}};
    const CodeMap code =
        code_taking({{{0x4000, CodeEventKind::Refer}}, {{0x4800, CodeEventKind::Refer}}});
    const std::vector<PointerTable> tables = pointer_tables(image, code);
    const PointerTable* first = holding(tables, 0x1500);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, holding(tables, 0x1510));
    EXPECT_EQ(first->users, (Users{{0, 0x1004}}));
    EXPECT_FALSE(first->unexplained);
    const PointerTable* second = holding(tables, 0x1520);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->users, (Users{{1, 0x1104}}));
}

TEST(PointerTables, ADataSymbolIsOneTableWhereverCodeTakesIt) {
    BinaryImage image;
    // A vtable: code takes its address point, 16 bytes in; a slot lies before that too.
    image.symbols = {{"_ZTV6Kernel", 0x5800, 0x30, false, false}};
    image.code_pointer_slots = {{0x5808, 0x1600}, {0x5818, 0x1610}, {0x5828, 0x1620}};
    const CodeMap code = code_taking({{{0x5810, CodeEventKind::Refer}}});
    const std::vector<PointerTable> tables = pointer_tables(image, code);
    const PointerTable* vtable = holding(tables, 0x1600);
    ASSERT_NE(vtable, nullptr);
    EXPECT_EQ(vtable, holding(tables, 0x1610));
    EXPECT_EQ(vtable, holding(tables, 0x1620));
    EXPECT_EQ(vtable->users, (Users{{0, 0x1004}}));
}

TEST(PointerTables, DataPointingAtATableMakesItsHolderAUser) {
    BinaryImage image;
    // A backend structure (taken by code) points at an array of {name, function} entries,
    // which lies above an unrelated address that code takes.
    image.code_pointer_slots = {{0x4908, 0x1700}};
    image.data_pointer_slots = {{0x5008, 0x4900}};
    const CodeMap code =
        code_taking({{{0x4800, CodeEventKind::Refer}}, {{0x5000, CodeEventKind::Read}}});
    const std::vector<PointerTable> tables = pointer_tables(image, code);
    const PointerTable* array = holding(tables, 0x1700);
    ASSERT_NE(array, nullptr);
    EXPECT_TRUE(array->users.empty());
    EXPECT_FALSE(array->unexplained);
    ASSERT_EQ(array->holders.size(), 1U);
    const PointerTable& backend = tables[array->holders[0]];
    EXPECT_EQ(backend.users, (Users{{1, 0x1104}}));
}

TEST(PointerTables, WhatNothingExplainsIsUnexplained) {
    BinaryImage image;
    // A code address with no address taken within reach below it; and a table that data
    // far from any taken address points at.
    image.code_pointer_slots = {{0x4000, 0x1800}, {0x7008, 0x1810}};
    image.data_pointer_slots = {{0x9000, 0x7000}};
    const CodeMap code = code_taking({{{0x6f00, CodeEventKind::Refer}}});
    const std::vector<PointerTable> tables = pointer_tables(image, code);
    const PointerTable* loose = holding(tables, 0x1800);
    ASSERT_NE(loose, nullptr);
    EXPECT_TRUE(loose->unexplained);
    const PointerTable* pointed = holding(tables, 0x1810);
    ASSERT_NE(pointed, nullptr);
    EXPECT_TRUE(pointed->unexplained);
    EXPECT_TRUE(pointed->holders.empty());
}

}  // namespace
}  // namespace qvl
