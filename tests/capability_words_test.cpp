// SPDX-License-Identifier: MIT
// Which memory holds the processor's answer, on small files written byte by byte with no data
// symbols, as in a stripped one: only the bytes that code fills with it. A test of the byte
// next to them (Go's runtime keeps isIntel beside islibrary and isarchive) or of a thread's own
// block is no check, and AVX code behind it runs everywhere.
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
constexpr std::uint64_t kUser = kText + 0x100;
constexpr std::uint64_t kData = 0x403000;  // the filled byte
constexpr std::uint64_t kThreadOffset = 0x10;

void put_bytes(Bytes& code, std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) code.put(b);
}

// An instruction whose last four bytes are [rip + disp32] reaching `to`, the last operand's
// bytes after it counted in `after`.
void rip_operand(Bytes& code, std::uint64_t start, std::uint64_t to, std::size_t after) {
    const std::uint64_t next = start + code.size() + 4 + after;
    code.put(static_cast<std::int32_t>(to - next));
}

enum class Filler {
    Asker,   // the function that runs CPUID stores the byte itself
    Caller,  // a function stores what the one that runs CPUID returns
    Thread,  // the function that runs CPUID stores at fs:[kThreadOffset]
};

enum class Tested {
    Filled,      // the filled byte
    Next,        // the byte after it
    ThreadByte,  // fs:[kThreadOffset]
};

// The filler at kText, and at kUser a function that tests a byte and runs AVX code where it
// is not 0. Both are exported, so both run.
Bytes program(Filler filler, Tested tested) {
    Bytes code;
    switch (filler) {
        case Filler::Asker:
            put_bytes(code, {0xB8, 0x01, 0x00, 0x00, 0x00});  // mov eax, 1
            put_bytes(code, {0x0F, 0xA2});                    // cpuid
            put_bytes(code, {0xC1, 0xE9, 0x1C});              // shr ecx, 28: AVX's bit
            put_bytes(code, {0x83, 0xE1, 0x01});              // and ecx, 1
            put_bytes(code, {0x88, 0x0D});                    // mov [rip + kData], cl
            rip_operand(code, kText, kData, 0);
            put_bytes(code, {0xC3});
            break;
        case Filler::Caller: {
            put_bytes(code, {0xE8});  // call ask
            const std::uint64_t ask = kText + 0x80;
            code.put(static_cast<std::int32_t>(ask - (kText + code.size() + 4)));
            put_bytes(code, {0x88, 0x05});  // mov [rip + kData], al
            rip_operand(code, kText, kData, 0);
            put_bytes(code, {0xC3});
            code.pad_to(ask - kText);
            put_bytes(code, {0xB8, 0x01, 0x00, 0x00, 0x00});  // ask: mov eax, 1
            put_bytes(code, {0x0F, 0xA2});                    // cpuid
            put_bytes(code, {0x89, 0xC8});                    // mov eax, ecx
            put_bytes(code, {0xC3});
            break;
        }
        case Filler::Thread:
            put_bytes(code, {0xB8, 0x01, 0x00, 0x00, 0x00});  // mov eax, 1
            put_bytes(code, {0x0F, 0xA2});                    // cpuid
            // mov fs:[kThreadOffset], cl: an absolute operand through a SIB byte
            put_bytes(code, {0x64, 0x88, 0x0C, 0x25});
            code.put(static_cast<std::int32_t>(kThreadOffset));
            put_bytes(code, {0xC3});
            break;
    }
    code.pad_to(kUser - kText);
    switch (tested) {
        case Tested::Filled:
        case Tested::Next:
            put_bytes(code, {0x80, 0x3D});  // cmp byte [rip + byte], 0
            rip_operand(code, kText, kData + (tested == Tested::Next ? 1 : 0), 1);
            put_bytes(code, {0x00});
            break;
        case Tested::ThreadByte:
            put_bytes(code, {0x64, 0x80, 0x3C, 0x25});  // cmp byte fs:[kThreadOffset], 0
            code.put(static_cast<std::int32_t>(kThreadOffset));
            put_bytes(code, {0x00});
            break;
    }
    put_bytes(code, {0x74, 0x07});              // je out
    put_bytes(code, {0xC5, 0xFC, 0x58, 0xC0});  // vaddps ymm0, ymm0, ymm0
    put_bytes(code, {0xC5, 0xF8, 0x77});        // vzeroupper
    put_bytes(code, {0xC3});                    // out: ret
    code.pad_to(0x200);
    return code;
}

TEST(CapabilityWords, OnlyTheBytesFilledWithTheAnswerHoldIt) {
    struct Case {
        const char* shape;
        Filler filler;
        Tested tested;
        bool avx_always;
    };
    const Case cases[] = {
        {"the asker's own byte", Filler::Asker, Tested::Filled, false},
        {"the byte after the asker's", Filler::Asker, Tested::Next, true},
        {"the byte a caller stores the answer in", Filler::Caller, Tested::Filled, false},
        {"the byte after the caller's", Filler::Caller, Tested::Next, true},
        {"a thread's own byte, at an address below any of the file's", Filler::Thread,
         Tested::ThreadByte, true},
    };
    const auto avx = static_cast<std::uint16_t>(feature_named("avx") - FEATURE_TABLE.data());
    for (const Case& c : cases) {
        const std::string text = program(c.filler, c.tested).str();
        const std::string data(0x40, '\0');
        BinaryImage image;
        image.format = BinaryFormat::Elf;
        image.sections.push_back({".text", kText, text.size(), text, true, false});
        image.sections.push_back({".data", kData, data.size(), data, false, true});
        for (const std::uint64_t f : {kText, kUser}) {
            image.symbols.push_back({"f" + std::to_string(f), f, 0, true, true});
            image.entries.push_back({f, EntryKind::Export});
        }
        const CodeMap map = decode_code(image);
        const DispatchResult result = analyse_dispatch(image, map);
        const bool always =
            std::find(result.always.begin(), result.always.end(), avx) != result.always.end();
        EXPECT_EQ(always, c.avx_always) << c.shape;
        EXPECT_TRUE(result.unexplained.empty()) << c.shape;
    }
}

}  // namespace
}  // namespace qvl
