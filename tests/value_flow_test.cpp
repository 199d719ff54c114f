// SPDX-License-Identifier: MIT
// The value flow on small functions written byte by byte: which branches test a capability
// word, where the test and the branch stand in different blocks, and where the word travels
// on the stack between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "binary_image.h"
#include "code_map.h"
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

    // `caller` at kText, and `callee` at kCallee where it is not empty.
    Program(const Bytes& caller, const Bytes& callee) {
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
        map = decode_code(image);
        words.add(kData, 1);
    }

    // Whether the flow finds a capability branch in the block at `at`, after following the
    // caller and then the callee.
    [[nodiscard]] bool branches_at(std::uint64_t at) const {
        const std::vector<std::uint64_t> askers;
        const std::unordered_map<std::int32_t, std::uint32_t> field_writes;
        ValueFlow flow(image, words, askers, field_writes);
        bool found = false;
        for (const std::uint64_t start : {kText, kCallee}) {
            const CodeFunction* f = map.function(start);
            if (f == nullptr) continue;
            const FunctionGraph graph = function_graph(image, map, *f);
            const FunctionChecks checks = flow.checks(*f, graph);
            const std::size_t block = graph.block_at(at);
            found = found || (block < graph.blocks.size() && checks.branches.count(block) != 0);
        }
        return found;
    }
};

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
        Bytes caller;
        load_word(caller, kText);
        put_bytes(caller, {0x50});  // push rax
        put_bytes(caller, {0xE8});  // call callee
        caller.put(static_cast<std::int32_t>(kCallee - (kText + caller.size() + 4)));
        put_bytes(caller, {0x48, 0x83, 0xC4, 0x08, 0xC3});  // add rsp, 8; ret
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

}  // namespace
}  // namespace qvl
