// SPDX-License-Identifier: MIT
// Code behind a flag that callers hand down, on small files written byte by byte: zstd's
// Huffman decoders take `int bmi2`, and only their BMI2 variants, which run behind the check of
// CPUID, hand 1. The BMI2 kernel then runs only where the check passed; where any caller that
// runs always may hand a flag that turns to it, or anything else may call the function, it
// runs always.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "binary_image.h"
#include "code_map.h"
#include "dispatch_analysis.h"
#include "feature_table.h"
#include "support/binary_writer.h"

namespace qvl {
namespace {

using testing::Bytes;

constexpr std::uint64_t kText = 0x401000;
constexpr std::uint64_t kChecked = kText + 0x40;  // the variant behind the check
constexpr std::uint64_t kPlain = kText + 0x60;    // the other
constexpr std::uint64_t kFlagged = kText + 0x80;  // branches on the flag it is handed
constexpr std::uint64_t kBmi2 = kText + 0xC0;     // the BMI2 kernel
constexpr std::uint64_t kBaseline = kText + 0xE0;

void put_bytes(Bytes& code, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) code.put(b);
}

// A call or jump (`opcode`, one or two bytes) to `to`, from `start` where `code` begins.
void branch(Bytes& code, std::uint64_t start, std::initializer_list<std::uint8_t> opcode,
            std::uint64_t to) {
    put_bytes(code, opcode);
    code.put(static_cast<std::int32_t>(to - (start + code.size() + 4)));
}

// How the flag reaches the function that branches on it.
enum class Way {
    Register,  // in R9D: test r9d, r9d
    Stack,     // pushed: mov eax, [rsp + 8]; test eax, eax
    Masked,    // in R9D: and r9d, 1
    LowByte,   // in R9B: test r9b, r9b
};

struct Shape {
    Way way = Way::Register;
    // What each variant hands, where the variant hands a constant.
    std::uint32_t checked = 1;
    std::uint32_t plain = 0;
    bool plain_loads = false;  // the plain variant hands what it loads from its argument
    bool address_taken = false;
};

// The entry calls the plain variant, then tests CPUID.(7,0):EBX bit 8, BMI2, and calls the
// checked variant where it is set; both call the flagged function, which jumps to the BMI2
// kernel where its flag is set.
std::string program(const Shape& s) {
    Bytes code;
    branch(code, kText, {0xE8}, kPlain);  // call plain
    if (s.address_taken) {
        put_bytes(code, {0x48, 0x8D, 0x05});  // lea rax, [rip + flagged]
        code.put(static_cast<std::int32_t>(kFlagged - (kText + code.size() + 4)));
    }
    put_bytes(code, {0xB8, 0x07, 0x00, 0x00, 0x00});        // mov eax, 7
    put_bytes(code, {0x31, 0xC9});                          // xor ecx, ecx
    put_bytes(code, {0x0F, 0xA2});                          // cpuid
    put_bytes(code, {0xF7, 0xC3, 0x00, 0x01, 0x00, 0x00});  // test ebx, 0x100
    put_bytes(code, {0x74, 0x05});                          // je out
    branch(code, kText, {0xE8}, kChecked);                  // call checked
    put_bytes(code, {0xC3});                                // out: ret
    const auto variant = [&](std::uint64_t start, std::uint32_t flag, bool loads) {
        code.pad_to(start - kText);
        if (s.way == Way::Stack) {
            put_bytes(code, {0x68});  // push imm32
            code.put(static_cast<std::int32_t>(flag));
        } else if (loads) {
            put_bytes(code, {0x44, 0x8B, 0x0F});  // mov r9d, [rdi]
        } else {
            put_bytes(code, {0x41, 0xB9});  // mov r9d, imm32
            code.put(flag);
        }
        branch(code, kText, {0xE8}, kFlagged);
        if (s.way == Way::Stack) put_bytes(code, {0x48, 0x83, 0xC4, 0x08});  // add rsp, 8
        put_bytes(code, {0xC3});
    };
    variant(kChecked, s.checked, false);
    variant(kPlain, s.plain, s.plain_loads);
    code.pad_to(kFlagged - kText);
    switch (s.way) {
        case Way::Register:
            put_bytes(code, {0x45, 0x85, 0xC9});  // test r9d, r9d
            break;
        case Way::Stack:
            put_bytes(code, {0x8B, 0x44, 0x24, 0x08});  // mov eax, [rsp + 8]
            put_bytes(code, {0x85, 0xC0});              // test eax, eax
            break;
        case Way::Masked:
            put_bytes(code, {0x41, 0x83, 0xE1, 0x01});  // and r9d, 1
            break;
        case Way::LowByte:
            put_bytes(code, {0x45, 0x84, 0xC9});  // test r9b, r9b
            break;
    }
    branch(code, kText, {0x0F, 0x85}, kBmi2);  // jne bmi2
    branch(code, kText, {0xE9}, kBaseline);    // jmp baseline
    code.pad_to(kBmi2 - kText);
    put_bytes(code, {0xC4, 0xE2, 0x71, 0xF7, 0xC0});  // shlx eax, eax, ecx
    put_bytes(code, {0xC3});
    code.pad_to(kBaseline - kText);
    put_bytes(code, {0xC3});
    code.pad_to(0x100);
    return code.str();
}

TEST(CallerFlags, CodeBehindAFlagRunsWhereTheCallersThatSetItRun) {
    struct Case {
        const char* shape;
        Shape s;
        bool bmi2_always;
    };
    const Case cases[] = {
        {"1 in R9D from the checked variant, 0 from the other", {}, false},
        {"pushed on the stack", {Way::Stack, 1, 0, false, false}, false},
        {"masked to its low bit, the other handing 2", {Way::Masked, 1, 2, false, false}, false},
        {"its low byte tested, the other handing 0x100",
         {Way::LowByte, 1, 0x100, false, false},
         false},
        {"both hand 0: the kernel never runs", {Way::Register, 0, 0, false, false}, false},
        {"the other variant hands 1 too", {Way::Register, 1, 1, false, false}, true},
        {"the other hands 3, whose low bit is set", {Way::Masked, 1, 3, false, false}, true},
        {"the other hands 0x101, whose low byte is set",
         {Way::LowByte, 1, 0x101, false, false},
         true},
        {"the other hands what it loads", {Way::Register, 1, 0, true, false}, true},
        {"its address is taken, so that anything may call it",
         {Way::Register, 1, 0, false, true},
         true},
    };
    const auto bmi2 = static_cast<std::uint16_t>(feature_named("bmi2") - FEATURE_TABLE.data());
    for (const Case& c : cases) {
        const std::string text = program(c.s);
        BinaryImage image;
        image.format = BinaryFormat::Elf;
        image.sections.push_back({".text", kText, text.size(), text, true, false});
        for (const std::uint64_t f : {kText, kChecked, kPlain, kFlagged, kBmi2, kBaseline}) {
            image.symbols.push_back({"f" + std::to_string(f), f, 0, true, false});
        }
        image.entries.push_back({kText, EntryKind::Entry});
        const CodeMap map = decode_code(image);
        const DispatchResult result = analyse_dispatch(image, map);
        const bool always =
            std::find(result.always.begin(), result.always.end(), bmi2) != result.always.end();
        EXPECT_EQ(always, c.bmi2_always) << c.shape;
        EXPECT_TRUE(result.unexplained.empty()) << c.shape;
    }
}

}  // namespace
}  // namespace qvl
