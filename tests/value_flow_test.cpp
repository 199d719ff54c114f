// SPDX-License-Identifier: MIT
// The value flow on small functions written byte by byte: which branches test a capability
// word, where the test and the branch stand in different blocks, where the word travels on
// the stack between them, and what the gates that follow keep behind those branches.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "binary_image.h"
#include "code_map.h"
#include "feature_table.h"
#include "gates.h"
#include "object_fields.h"
#include "support/binary_writer.h"
#include "value_flow.h"

namespace qvl {
namespace {

using testing::Bytes;

constexpr std::uint64_t kText = 0x1000;
constexpr std::uint64_t kData = 0x3000;  // the capability word
constexpr std::uint64_t kCallee = kText + 0x100;

void put_bytes(Bytes& code, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) code.put(b);
}

// movzx eax, byte [rip + kData]: the word's value.
void load_word(Bytes& code, std::uint64_t at) {
    put_bytes(code, {0x0F, 0xB6, 0x05});
    code.put(static_cast<std::int32_t>(kData - (at + code.size() + 4)));
}

struct Program {
    std::string text;
    std::string data = std::string(8, '\0');
    BinaryImage image;
    CodeMap map;
    CapabilityWords words;

    // `caller` at kText, and `callee` at kCallee where it is not empty; `other`, where not 0,
    // is where one more function starts among the callee's bytes.
    Program(const Bytes& caller, const Bytes& callee, std::uint64_t other = 0) {
        Bytes code = caller;
        code.pad_to(kCallee - kText);
        for (const char c : callee.str()) code.put(static_cast<std::uint8_t>(c));
        code.pad_to(0x200);
        text = code.str();
        image.sections.push_back({".text", kText, text.size(), text, true, false});
        image.sections.push_back({".data", kData, data.size(), data, false, true});
        image.symbols.push_back({"caller", kText, caller.size(), true, false});
        if (!callee.str().empty()) {
            image.symbols.push_back({"callee", kCallee, callee.size(), true, false});
        }
        if (other != 0) image.symbols.push_back({"other", other, 0, true, false});
        map = decode_code(image);
        words.add(kData, 1);
    }

    // Whether the flow finds a capability branch in the block at `at`, following the functions
    // that start at `order` one after another: the last look at its function decides.
    [[nodiscard]] bool branches_at(std::uint64_t at, std::initializer_list<std::uint64_t> order = {
                                                         kText, kCallee}) const {
        const std::vector<std::uint64_t> askers;
        const std::unordered_map<std::int32_t, std::uint32_t> field_writes;
        ValueFlow flow(image, words, askers, field_writes);
        bool found = false;
        for (const std::uint64_t start : order) {
            const CodeFunction* f = map.function(start);
            if (f == nullptr) continue;
            const FunctionGraph graph = function_graph(image, map, *f);
            const FunctionChecks checks = flow.checks(*f, graph);
            const std::size_t block = graph.block_at(at);
            if (block < graph.blocks.size()) found = checks.branches.count(block) != 0;
        }
        return found;
    }

    // The check that guards the instruction at `at` in the caller, or nullopt.
    [[nodiscard]] std::optional<Check> guard_at(std::uint64_t at) const {
        const std::vector<std::uint64_t> askers;
        const std::unordered_map<std::int32_t, std::uint32_t> field_writes;
        ValueFlow flow(image, words, askers, field_writes);
        const CodeFunction* f = map.function(kText);
        if (f == nullptr) return std::nullopt;
        const FunctionGraph graph = function_graph(image, map, *f);
        const FunctionGates gates(graph, f->start, flow.checks(*f, graph), {});
        const Check* check = gates.at(at);
        return check == nullptr ? std::nullopt : std::optional<Check>(*check);
    }
};

// Appends `call callee; test eax, eax; je over nop; ret` to code that starts at `start`, and
// returns where the branch on the callee's answer stands.
std::uint64_t call_and_test(Bytes& code, std::uint64_t start) {
    put_bytes(code, {0xE8});  // call callee
    code.put(static_cast<std::int32_t>(kCallee - (start + code.size() + 4)));
    put_bytes(code, {0x85, 0xC0});  // test eax, eax
    const std::uint64_t branch = start + code.size();
    put_bytes(code, {0x74, 0x01, 0x90, 0xC3});  // je over nop; ret
    return branch;
}

std::size_t feature_index(std::string_view name) {
    return static_cast<std::size_t>(feature_named(name) - FEATURE_TABLE.data());
}

// The test in one block, the branch on its flags in the next: Go's compiler tests
// runtime.x86HasPOPCNT in two blocks that jump to a third, which branches. Flags that
// anything else set in between are no test of the word.
TEST(ValueFlowBranches, FlagsOfATestReachTheBlockThatBranchesOnThem) {
    struct Case {
        const char* shape;
        bool compare_between;  // cmp edi, esi after the test
        bool capability;
    };
    const Case cases[] = {
        {"test; jmp; je", false, true},
        {"test; cmp edi, esi; jmp; je", true, false},
    };
    for (const Case& c : cases) {
        Bytes code;
        load_word(code, kText);
        put_bytes(code, {0x85, 0xC0});                         // test eax, eax
        if (c.compare_between) put_bytes(code, {0x39, 0xF7});  // cmp edi, esi
        put_bytes(code, {0xEB, 0x02, 0x0F, 0x0B});             // jmp over ud2
        const std::uint64_t branch = kText + code.size();
        put_bytes(code, {0x74, 0x01, 0x90, 0xC3});  // je over nop; ret
        Program p(code, Bytes());
        EXPECT_EQ(p.branches_at(branch), c.capability) << c.shape;
    }
}

// A caller that pushes the word and calls the function at kCallee with it on the stack.
Bytes pushing_caller() {
    Bytes caller;
    load_word(caller, kText);
    put_bytes(caller, {0x50});  // push rax
    put_bytes(caller, {0xE8});  // call kCallee
    caller.put(static_cast<std::int32_t>(kCallee - (kText + caller.size() + 4)));
    put_bytes(caller, {0x48, 0x83, 0xC4, 0x08, 0xC3});  // add rsp, 8; ret
    return caller;
}

// The word handed as an argument on the stack with a push, as zstd hands HUF's flags: the
// callee, after a push and room of its own, finds it 0x18 bytes above RSP. What it finds
// right above RSP then is its own saved register.
TEST(ValueFlowBranches, AnArgumentPushedOnTheStackReachesTheCalleeThroughItsPushes) {
    struct Case {
        const char* shape;
        std::uint8_t displacement;  // of the callee's load from RSP
        bool capability;
    };
    const Case cases[] = {
        {"mov eax, [rsp + 0x18]: the argument", 0x18, true},
        {"mov eax, [rsp + 0x8]: the callee's saved RBX", 0x08, false},
    };
    for (const Case& c : cases) {
        const Bytes caller = pushing_caller();
        Bytes callee;
        put_bytes(callee, {0x53});                    // push rbx
        put_bytes(callee, {0x48, 0x83, 0xEC, 0x08});  // sub rsp, 8
        put_bytes(callee, {0x8B, 0x44, 0x24, c.displacement});
        put_bytes(callee, {0x85, 0xC0});  // test eax, eax
        const std::uint64_t branch = kCallee + callee.size();
        put_bytes(callee, {0x74, 0x01, 0x90});              // je over nop
        put_bytes(callee, {0x48, 0x83, 0xC4, 0x08, 0x5B});  // add rsp, 8; pop rbx
        put_bytes(callee, {0xC3});
        Program p(caller, callee);
        EXPECT_EQ(p.branches_at(branch), c.capability) << c.shape;
    }
}

// What a function was handed on the stack is its caller's frame, not its own: a call hands on
// only what the function itself put on its stack. Handed on further, every callee's callees
// received it again, a level a round, through all of libxul.
TEST(ValueFlowBranches, AStackArgumentReachesOnlyTheFunctionItIsPushedFor) {
    constexpr std::uint64_t kInner = kCallee + 0x40;
    struct Case {
        const char* shape;
        std::vector<std::uint8_t> middle;  // from its entry, calls inner at +call_at
        std::uint8_t displacement;         // of inner's load from RSP
        bool capability;
    };
    const Case cases[] = {
        {"the middle function calls inner, which reads two frames up", {}, 0x10, false},
        {"the middle function pushes its argument for inner",
         {0x48, 0x8B, 0x44, 0x24, 0x08, 0x50},  // mov rax, [rsp + 8]; push rax
         0x08,
         true},
    };
    for (const Case& c : cases) {
        const Bytes caller = pushing_caller();
        Bytes code;
        for (const std::uint8_t b : c.middle) code.put(b);
        put_bytes(code, {0xE8});  // call inner
        code.put(static_cast<std::int32_t>(kInner - (kCallee + code.size() + 4)));
        if (!c.middle.empty()) put_bytes(code, {0x59});  // pop rcx
        put_bytes(code, {0xC3});
        code.pad_to(kInner - kCallee);
        put_bytes(code, {0x8B, 0x44, 0x24, c.displacement});  // inner: mov eax, [rsp + d]
        put_bytes(code, {0x85, 0xC0});                        // test eax, eax
        const std::uint64_t branch = kCallee + code.size();
        put_bytes(code, {0x74, 0x01, 0x90, 0xC3});  // je over nop; ret
        Program p(caller, code, kInner);
        EXPECT_EQ(p.branches_at(branch, {kText, kCallee, kInner}), c.capability) << c.shape;
    }
}

// Which of the fields that hold capability values a function's instructions reach: a field is
// [register + offset]; the stack's slots at the same offset are none.
TEST(ValueFlowFields, AFunctionTouchesTheFieldsItsInstructionsReach) {
    Bytes code;
    put_bytes(code, {0x8B, 0x87, 0xB5, 0x00, 0x00, 0x00});        // mov eax, [rdi + 0xb5]
    put_bytes(code, {0x89, 0x4E, 0x10});                          // mov [rsi + 0x10], ecx
    put_bytes(code, {0x8B, 0x84, 0x24, 0x20, 0x00, 0x00, 0x00});  // mov eax, [rsp + 0x20]
    put_bytes(code, {0xC3});                                      // ret
    const Program p(code, Bytes());
    const CodeFunction* f = p.map.function(kText);
    ASSERT_NE(f, nullptr);
    struct Case {
        std::vector<std::int32_t> fields;
        std::uint32_t touched;
    };
    const Case cases[] = {
        {{0xB5}, 1}, {{0x10}, 1}, {{0x10, 0xB5}, 2}, {{0x20}, 0}, {{0x11, 0xB4}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fields_touched(p.map, *f, c.fields), c.touched)
            << c.fields.size() << " fields from " << c.fields.front();
    }
}

// A function that hands back what it was handed, as Go's memmove hands back its destination in
// RAX: its answer is a capability value to the caller that handed it one, and not to another
// caller, which hands it anything else.
TEST(ValueFlowBranches, WhatAFunctionHandsBackIsTheCallersOwn) {
    constexpr std::uint64_t kOther = kCallee + 0x40;
    Bytes caller;                           // hands over the word
    put_bytes(caller, {0x0F, 0xB6, 0x3D});  // movzx edi, byte [rip + kData]
    caller.put(static_cast<std::int32_t>(kData - (kText + caller.size() + 4)));
    const std::uint64_t handed_word = call_and_test(caller, kText);
    Bytes callee;
    put_bytes(callee, {0x48, 0x89, 0xF8, 0xC3});  // mov rax, rdi; ret
    callee.pad_to(kOther - kCallee);
    Bytes other;                     // hands over its own argument
    put_bytes(other, {0x89, 0xF7});  // mov edi, esi
    const std::uint64_t handed_else = call_and_test(other, kOther);
    callee.append(other.str());
    Program p(caller, callee, kOther);
    const auto order = {kText, kCallee, kOther, kText};
    EXPECT_TRUE(p.branches_at(handed_word, order));
    EXPECT_FALSE(p.branches_at(handed_else, order));
}

// What one side of a check writes counts as the check's answer where it sets bits, as
// libjpeg-turbo's `or $JSIMD_AVX2, %edi` does, one bit a check at a time; not where it masks
// them off, as Go's memmove aligns its destination there with `and $-32, %rdi`.
TEST(ValueFlowBranches, OneSideOfACheckSetsBitsButDoesNotMaskThem) {
    struct Case {
        const char* shape;
        std::uint8_t modrm;  // of 48 83 /r ib on RDI
        std::uint8_t immediate;
        bool returns_answer;
    };
    const Case cases[] = {
        {"or rdi, 4", 0xCF, 0x04, true},
        {"and rdi, -32", 0xE7, 0xE0, false},
    };
    for (const Case& c : cases) {
        Bytes caller;
        const std::uint64_t branch = call_and_test(caller, kText);
        Bytes callee;
        load_word(callee, kCallee);
        put_bytes(callee, {0x85, 0xC0, 0x74, 0x04});            // test eax, eax; je over the next
        put_bytes(callee, {0x48, 0x83, c.modrm, c.immediate});  // or / and rdi, imm8
        put_bytes(callee, {0x48, 0x89, 0xF8, 0xC3});            // mov rax, rdi; ret
        const Program p(caller, callee);
        EXPECT_EQ(p.branches_at(branch, {kText, kCallee, kText}), c.returns_answer) << c.shape;
    }
}

// Go 1.19's runtime.memclrNoHeapPointers, cut down: its non-temporal AVX2 loop (`huge`) is
// reached through either of two checks of X86HasAVX2, and each check's other side comes back
// round to the other check, so neither check alone stands before the loop on every path. Every
// path there passes one of them, unless a test of the size alone leads there too.
TEST(ValueFlowGates, CodeThatEitherOfTwoChecksLeadsToRunsBehindThem) {
    constexpr std::uint64_t kErms = kData;      // internal/cpu.X86.HasERMS
    constexpr std::uint64_t kAvx2 = kData + 1;  // internal/cpu.X86.HasAVX2
    constexpr std::uint64_t kHuge = kText + 0x70;
    constexpr std::size_t kSizeJump = 8;  // the displacement of `jae huge` on the size alone
    const std::vector<std::uint8_t> memclr = {
        0x48, 0x81, 0xfb, 0x00, 0x00, 0x00, 0x04,  // 1000 tail: cmp rbx, 0x4000000
        0x73, 0x00,                                // 1007 jae huge, or on (see kSizeJump)
        0x48, 0x81, 0xfb, 0x00, 0x01, 0x00, 0x00,  // 1009 cmp rbx, 0x100
        0x77, 0x01,                                // 1010 ja big
        0xc3,                                      // 1012 ret
        0x80, 0x3d, 0xe6, 0x1f, 0x00, 0x00, 0x01,  // 1013 big: cmp byte [HasERMS], 1
        0x75, 0x09,                                // 101a jne skip_erms
        0x48, 0x81, 0xfb, 0x00, 0x08, 0x00, 0x00,  // 101c cmp rbx, 0x800
        0x73, 0x35,                                // 1023 jae erms_pre
        0x80, 0x3d, 0xd5, 0x1f, 0x00, 0x00, 0x01,  // 1025 skip_erms: cmp byte [HasAVX2], 1
        0x74, 0x17,                                // 102c je avx2_pre
        0xf3, 0x44, 0x0f, 0x7f, 0x3f,              // 102e loop: movdqu [rdi], xmm15
        0x48, 0x81, 0xeb, 0x00, 0x01, 0x00, 0x00,  // 1033 sub rbx, 0x100
        0x48, 0x81, 0xfb, 0x00, 0x01, 0x00, 0x00,  // 103a cmp rbx, 0x100
        0x73, 0xeb,                                // 1041 jae loop
        0xeb, 0xbb,                                // 1043 jmp tail
        0xc5, 0xf9, 0xef, 0xc0,                    // 1045 avx2_pre: vpxor xmm0, xmm0, xmm0
        0x48, 0x81, 0xfb, 0x00, 0x00, 0x00, 0x02,  // 1049 cmp rbx, 0x2000000
        0x73, 0x1e,                                // 1050 jae huge
        0xc5, 0xfe, 0x7f, 0x07,                    // 1052 vmovdqu [rdi], ymm0
        0xc5, 0xf8, 0x77,                          // 1056 vzeroupper
        0xc3,                                      // 1059 ret
        0x80, 0x3d, 0xa0, 0x1f, 0x00, 0x00, 0x01,  // 105a erms_pre: cmp byte [HasAVX2], 1
        0x75, 0x09,                                // 1061 jne erms_loop
        0x48, 0x81, 0xfb, 0x00, 0x00, 0x00, 0x02,  // 1063 cmp rbx, 0x2000000
        0x73, 0x04,                                // 106a jae huge
        0xf3, 0xaa,                                // 106c erms_loop: rep stosb
        0xeb, 0x90,                                // 106e jmp tail
        0xc5, 0xfd, 0xe7, 0x07,                    // 1070 huge: vmovntdq [rdi], ymm0
        0x0f, 0xae, 0xf8,                          // 1074 sfence
        0xc5, 0xf8, 0x77,                          // 1077 vzeroupper
        0xc3,                                      // 107a ret
    };
    struct Case {
        const char* shape;
        std::uint8_t size_jump;
        bool behind_avx2;
    };
    const Case cases[] = {
        {"only the checks lead to the loop", 0x00, true},
        {"a test of the size leads there too", 0x67, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes = memclr;
        bytes[kSizeJump] = c.size_jump;
        Bytes code;
        for (const std::uint8_t b : bytes) code.put(b);
        Program p(code, Bytes());
        p.words.add(kAvx2, 1);
        Check erms;
        erms.features.set(feature_index("erms"));
        Check avx2;
        avx2.features.set(feature_index("avx2"));
        p.words.set_flags({{kErms, erms}, {kAvx2, avx2}});
        const std::optional<Check> huge = p.guard_at(kHuge);
        const bool behind = huge && !huge->unproven && huge->covers(feature_index("avx2"));
        EXPECT_EQ(behind, c.behind_avx2) << c.shape;
    }
}

// `if (has_avx2) fast(); else fallback();` in a build for x86-64-v3: the fallback, reached
// where AVX2 is missing, is AVX2 code too, and runs behind no check. Only the side where the
// check passes is behind it, whichever way the branch is written.
TEST(ValueFlowGates, TheSideWhereTheCheckFailsIsBehindNothing) {
    struct Case {
        const char* branch;
        std::uint8_t opcode;  // of `jcc fallback`: the jump's side, 0x1010
        bool jump_passes;
    };
    const Case cases[] = {
        {"je: the jump is where the bit is clear", 0x74, false},
        {"jne: the jump is where the bit is set", 0x75, true},
    };
    constexpr std::uint64_t kNext = kText + 0x0B;
    constexpr std::uint64_t kJumped = kText + 0x10;
    for (const Case& c : cases) {
        Bytes caller;
        load_word(caller, kText);                     // 1000 movzx eax, byte [word]
        put_bytes(caller, {0x85, 0xC0});              // 1007 test eax, eax
        put_bytes(caller, {c.opcode, 0x05});          // 1009 jcc 1010
        put_bytes(caller, {0xC5, 0xFD, 0x6F, 0xC0});  // 100b vmovdqa ymm0, ymm0
        put_bytes(caller, {0xC3});                    // 100f ret
        put_bytes(caller, {0xC5, 0xFD, 0x6F, 0xC0});  // 1010 vmovdqa ymm0, ymm0
        put_bytes(caller, {0xC3});                    // 1014 ret
        Program p(caller, Bytes());
        Check avx2;
        avx2.features.set(feature_index("avx2"));
        p.words.set_flags({{kData, avx2}});
        const std::uint64_t passes = c.jump_passes ? kJumped : kNext;
        const std::uint64_t fails = c.jump_passes ? kNext : kJumped;
        const std::optional<Check> behind = p.guard_at(passes);
        EXPECT_TRUE(behind && behind->covers(feature_index("avx2"))) << c.branch;
        EXPECT_FALSE(p.guard_at(fails).has_value()) << c.branch;
    }
}

// NSS tests aesni_support(), and where it says no, arm_aes_support(), which on x86 is a stub
// that returns 0: the AES code behind both runs only where the first said yes. A stub that
// returns anything else, or what it is handed, leads there as well.
TEST(ValueFlowGates, ABranchOnWhatAStubAlwaysReturnsGoesOneWay) {
    constexpr std::uint8_t kTestEax[] = {0x85, 0xC0};  // test eax, eax
    constexpr std::uint8_t kTestAh[] = {0x84, 0xE4};   // test ah, ah
    struct Case {
        const char* stub;
        std::vector<std::uint8_t> bytes;
        const std::uint8_t* test;  // of the stub's answer, two bytes
        bool guarded;
    };
    const Case cases[] = {
        {"xor eax, eax; ret", {0x31, 0xC0, 0xC3}, kTestEax, true},
        {"endbr64; xor eax, eax; ret", {0xF3, 0x0F, 0x1E, 0xFA, 0x31, 0xC0, 0xC3}, kTestEax, true},
        {"mov eax, 1; ret", {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3}, kTestEax, false},
        {"mov eax, edi; ret", {0x89, 0xF8, 0xC3}, kTestEax, false},
        // What the stub leaves in AH is its answer's second byte: 1.
        {"mov eax, 0x100; ret, then test ah, ah",
         {0xB8, 0x00, 0x01, 0x00, 0x00, 0xC3},
         kTestAh,
         false},
        // Only AL is set: the rest of EAX is whatever the stub was called with.
        {"mov al, 0; ret", {0xB0, 0x00, 0xC3}, kTestEax, false},
    };
    constexpr std::uint64_t kHardware = kText + 0x15;
    for (const Case& c : cases) {
        Bytes caller;
        load_word(caller, kText);         // 1000 movzx eax, byte [word]
        put_bytes(caller, {0x85, 0xC0});  // 1007 test eax, eax
        put_bytes(caller, {0x75, 0x0A});  // 1009 jne hardware
        put_bytes(caller, {0xE8});        // 100b call stub
        caller.put(static_cast<std::int32_t>(kCallee - (kText + caller.size() + 4)));
        put_bytes(caller, {c.test[0], c.test[1]});          // 1010 test the stub's answer
        put_bytes(caller, {0x75, 0x01});                    // 1012 jne hardware
        put_bytes(caller, {0xC3});                          // 1014 ret
        put_bytes(caller, {0x66, 0x0F, 0x38, 0xDC, 0xC0});  // 1015 hardware: aesenc xmm0, xmm0
        put_bytes(caller, {0xC3});
        Bytes stub;
        for (const std::uint8_t b : c.bytes) stub.put(b);
        const Program p(caller, stub);
        EXPECT_EQ(p.guard_at(kHardware).has_value(), c.guarded) << c.stub;
    }
}

}  // namespace
}  // namespace qvl
