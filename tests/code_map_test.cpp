// SPDX-License-Identifier: MIT
// The code map's events, on a small shared object written byte by byte: its functions are
// listed by .eh_frame, as in a stripped file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "binary_image.h"
#include "code_map.h"
#include "dispatch_analysis.h"
#include "feature_table.h"
#include "support/binary_writer.h"

namespace qvl {
namespace {

using testing::Bytes;

constexpr std::uint64_t kText = 0x1000;
constexpr std::uint64_t kFrame = 0x2000;

// lea rax, [rip + to]
void lea_rip(Bytes& code, std::uint64_t to) {
    const std::uint64_t next = kText + code.size() + 7;
    code.put<std::uint8_t>(0x48);
    code.put<std::uint8_t>(0x8D);
    code.put<std::uint8_t>(0x05);
    code.put(static_cast<std::int32_t>(to - next));
}

void vaddps_ymm(Bytes& code) {  // vaddps ymm0, ymm0, ymm0: AVX
    for (const std::uint8_t b : {0xC5, 0xFC, 0x58, 0xC0}) code.put(b);
}

std::uint16_t feature_index(const char* name) {
    const IsaFeature* feature = feature_named(name);
    EXPECT_NE(feature, nullptr) << name;
    return static_cast<std::uint16_t>(feature - FEATURE_TABLE.data());
}

// A function that loads many addresses of data kept among the code, whose loads are dropped
// after it is decoded, and ends in an AVX instruction; the next function begins with one.
// The second one's AVX event is its own, however many events the first one dropped (a run
// left open across functions once read past the events that remained).
TEST(CodeMapEvents, EachFunctionKeepsItsOwnFeatureEventsAfterDroppedLoads) {
    constexpr std::uint64_t kFirst = kText;
    constexpr std::uint64_t kSecond = kText + 0x200;
    constexpr std::uint64_t kData = kText + 0x300;  // among the code, in no function
    Bytes code;
    for (int i = 0; i < 64; ++i) lea_rip(code, kData + 8 * static_cast<std::uint64_t>(i % 16));
    vaddps_ymm(code);
    code.put<std::uint8_t>(0xC3);
    const std::uint64_t first_end = kText + code.size();
    code.pad_to(kSecond - kText);
    vaddps_ymm(code);
    code.put<std::uint8_t>(0xC3);
    code.pad_to(0x400);

    Bytes frame;
    const std::size_t cie = testing::add_cie(frame, 0x1B);
    testing::add_fde(frame, cie, 0x1B, kFirst, first_end - kFirst, kFrame);
    testing::add_fde(frame, cie, 0x1B, kSecond, 5, kFrame);
    frame.put<std::uint32_t>(0);

    testing::ElfFileLayout layout;
    layout.sections = {
        {".text", testing::kShtProgbits, testing::kShfAlloc | testing::kShfExecinstr, kText,
         code.str(), 0, 0},
        {".eh_frame", testing::kShtProgbits, testing::kShfAlloc, kFrame, frame.str(), 0, 0},
    };
    const std::string file = testing::write_elf(layout);  // the image reads it in place
    const BinaryReadResult read = read_binary(file);
    ASSERT_TRUE(read.image.has_value()) << read.error;
    const CodeMap map = decode_code(*read.image);

    const std::uint16_t avx = feature_index("avx");
    for (const auto& [start, at] :
         {std::pair{kFirst, first_end - 5}, std::pair{kSecond, kSecond}}) {
        const CodeFunction* f = map.function(start);
        ASSERT_NE(f, nullptr) << std::hex << start;
        int needs = 0;
        int loads = 0;
        for (const CodeEvent* e = map.events_begin(*f); e != map.events_end(*f); ++e) {
            if (e->kind == CodeEventKind::Need && e->feature == avx && e->at(*f) == at) ++needs;
            if (e->kind == CodeEventKind::Taken) ++loads;
        }
        EXPECT_EQ(needs, 1) << std::hex << start;
        EXPECT_EQ(loads, 0) << std::hex << start;
    }
}

constexpr std::uint64_t kCallee = kText + 0x100;
constexpr std::uint64_t kAbort = kText + 0x280;      // abort(), named so
constexpr std::uint64_t kReturning = kText + 0x2C0;  // a function that returns

// A callee's body: `call` or `jmp` rel32, or `jcc` (je) rel32, to `to`, from `at` in kCallee.
void branch(Bytes& body, std::uint8_t opcode, std::uint64_t to) {
    if (opcode == 0x84) body.put<std::uint8_t>(0x0F);
    body.put(opcode);
    body.put(static_cast<std::int32_t>(to - (kCallee + body.size() + 4)));
}

// Whether the AVX instruction right after a call to `callee` is decoded, directly or through
// a PLT entry whose slot names it: what follows a call to a function that never returns is
// another function, or an exception's landing pad, and no path falls into it. Directly, the
// callee's code is `body`, its symbol's size its length.
bool decodes_after_call(const std::string& callee, bool through_plt, const Bytes& body) {
    constexpr std::uint64_t kStub = kText + 0x200;
    constexpr std::uint64_t kSlot = 0x3000;
    Bytes code;
    code.put<std::uint8_t>(0xE8);  // call rel32
    code.put(static_cast<std::int32_t>((through_plt ? kStub : kCallee) - (kText + 5)));
    vaddps_ymm(code);
    code.put<std::uint8_t>(0xC3);
    code.pad_to(kCallee - kText);
    const std::string& callee_code = body.str();
    code.append(callee_code);
    code.pad_to(kStub - kText);
    for (const std::uint8_t b : {0xFF, 0x25}) code.put(b);  // jmp [rip + slot]
    code.put(static_cast<std::int32_t>(kSlot - (kStub + 6)));
    code.pad_to(kAbort - kText);
    for (const std::uint8_t b : {0x0F, 0x0B}) code.put(b);  // ud2
    code.pad_to(kReturning - kText);
    code.put<std::uint8_t>(0xC3);
    code.pad_to(0x300);
    const std::string bytes = code.str();

    BinaryImage image;
    image.sections.push_back({".text", kText, bytes.size(), bytes, true, false});
    image.symbols.push_back({"caller", kText, 0, true, true});
    image.symbols.push_back({"abort", kAbort, 2, true, false});
    image.symbols.push_back({"plain", kReturning, 1, true, false});
    if (!through_plt) image.symbols.push_back({callee, kCallee, callee_code.size(), true, false});
    std::sort(image.symbols.begin(), image.symbols.end(),
              [](const ImageSymbol& a, const ImageSymbol& b) { return a.address < b.address; });
    image.stubs.push_back(kStub);
    if (through_plt) image.pointer_slots[kSlot] = callee;
    const CodeMap map = decode_code(image);
    const CodeFunction* caller = map.function(kText);
    EXPECT_NE(caller, nullptr);
    if (caller == nullptr) return false;
    const std::uint16_t avx = feature_index("avx");
    return std::any_of(map.events_begin(*caller), map.events_end(*caller), [&](const CodeEvent& e) {
        return e.kind == CodeEventKind::Need && e.feature == avx;
    });
}

TEST(CodeMapEvents, NothingFallsThroughACallThatNeverReturns) {
    const std::pair<const char*, bool> callees[] = {
        {"abort", false},                                         // C11 7.22.4.1
        {"__stack_chk_fail", false},                              // -fstack-protector
        {"_Unwind_Resume", false},                                // Itanium C++ ABI
        {"_ZSt20__throw_length_errorPKc", false},                 // libstdc++ functexcept.h
        {"_ZN4core9panicking5panic17h0123456789abcdefE", false},  // Rust core::panicking
        {"error", true},                                          // glibc: returns on status 0
        {"sum_kernel", true},
        {"_ZSt4swapIiEvRT_S1_", true},  // std::swap<int>: std, but no __throw_
    };
    Bytes ret;
    ret.put<std::uint8_t>(0xC3);
    for (const auto& [callee, returns] : callees) {
        for (const bool through_plt : {false, true}) {
            EXPECT_EQ(decodes_after_call(callee, through_plt, ret), returns)
                << callee << (through_plt ? " through the PLT" : "");
        }
    }
}

// A function of the file that no table names never returns where its code shows it: no
// return, and every jump out of it to a function that never returns (a local helper that
// builds an exception and throws it).
TEST(CodeMapEvents, NothingFallsThroughACallToAFunctionThatOnlyEndsTheProgram) {
    struct Case {
        const char* body;
        bool returns;
        Bytes code;
    };
    Case cases[] = {{"ud2", false, {}},          {"call abort", false, {}},
                    {"jmp abort", false, {}},    {"call plain; jmp abort", false, {}},
                    {"ret", true, {}},           {"jmp plain", true, {}},
                    {"je plain; ud2", true, {}}, {"jmp rax", true, {}}};
    branch(cases[1].code, 0xE8, kAbort);
    branch(cases[2].code, 0xE9, kAbort);
    branch(cases[3].code, 0xE8, kReturning);
    branch(cases[3].code, 0xE9, kAbort);
    cases[4].code.put<std::uint8_t>(0xC3);
    branch(cases[5].code, 0xE9, kReturning);
    branch(cases[6].code, 0x84, kReturning);
    for (const int k : {0, 6}) {
        for (const std::uint8_t b : {0x0F, 0x0B}) cases[k].code.put(b);
    }
    for (const std::uint8_t b : {0xFF, 0xE0}) cases[7].code.put(b);
    for (const Case& c : cases) {
        EXPECT_EQ(decodes_after_call("helper", false, c.code), c.returns) << c.body;
    }
}

// What an address that only LEA loads leads to, outside every function the unwind tables
// describe. Where they describe most of the code, it is data kept among the code (OpenSSL's
// constants). Where they describe a small part of it (Chromium is built without them but for
// a few libraries), it is a function, as BoringSSL's CPUID setup is, whose address is handed to
// CRYPTO_once; data still tells itself apart there by the bytes its first block runs into.
TEST(CodeMapEvents, AnAddressOnlyLeaLoadsIsCodeWhereTheUnwindTablesDescribeLittle) {
    constexpr std::uint64_t kFunction = kText + 0x100;  // vaddps ymm0; ret
    constexpr std::uint64_t kMask = kText + 0x180;      // femms, then a byte that is none
    constexpr std::uint64_t kDescribed = 0x80;          // the exported function's extent
    Bytes code;
    lea_rip(code, kFunction);
    for (const std::uint8_t b : {0x48, 0x8D, 0x0D}) code.put(b);  // lea rcx, [rip + kMask]
    code.put(static_cast<std::int32_t>(kMask - (kText + code.size() + 4)));
    code.put<std::uint8_t>(0xC3);
    code.pad_to(kFunction - kText);
    vaddps_ymm(code);
    code.put<std::uint8_t>(0xC3);
    code.pad_to(kMask - kText);
    for (const std::uint8_t b : {0x0F, 0x0E, 0x06}) code.put(b);  // 06: PUSH ES, not in 64-bit

    struct Case {
        std::size_t text_size;
        bool function;  // the LEA's target decodes as one
    };
    // 0x80 is more than a tenth of 0x200, and less than one of 0x1000.
    for (const Case c : {Case{0x200, false}, Case{0x1000, true}}) {
        Bytes text = code;
        text.pad_to(c.text_size);
        const std::string bytes = text.str();
        BinaryImage image;
        image.sections.push_back({".text", kText, bytes.size(), bytes, true, false});
        image.symbols.push_back({"exported", kText, kDescribed, true, true});
        image.entries.push_back({kText, EntryKind::Export});
        image.unwind_ranges.push_back({kText, kDescribed});
        const CodeMap map = decode_code(image);
        EXPECT_EQ(map.function(kFunction) != nullptr, c.function) << std::hex << c.text_size;

        const DispatchResult result = analyse_dispatch(image, map);
        const auto needs_feature = [&](const char* name) {
            const std::uint16_t feature = feature_index(name);
            return std::count(result.always.begin(), result.always.end(), feature) != 0 ||
                   result.unexplained.count(feature) != 0;
        };
        EXPECT_EQ(needs_feature("avx"), c.function) << std::hex << c.text_size;
        EXPECT_FALSE(needs_feature("3dnow")) << std::hex << c.text_size;
        EXPECT_TRUE(result.undecoded.empty()) << std::hex << c.text_size;
    }
}

// A number in the code of a position-independent file is no address, whatever it equals; in a
// program loaded at a fixed address, or a PE file, it may be one.
TEST(CodeMapEvents, AnImmediateIsAnAddressOnlyWhereCodeMayHoldAbsoluteOnes) {
    constexpr std::uint64_t kFunction = kText + 0x100;
    Bytes code;
    code.put<std::uint8_t>(0xB8);  // mov eax, imm32
    code.put(static_cast<std::uint32_t>(kFunction));
    code.put<std::uint8_t>(0xC3);
    code.pad_to(kFunction - kText);
    vaddps_ymm(code);
    code.put<std::uint8_t>(0xC3);
    code.pad_to(0x200);
    const std::string bytes = code.str();
    for (const bool absolute : {false, true}) {
        BinaryImage image;
        image.absolute_immediates = absolute;
        image.sections.push_back({".text", kText, bytes.size(), bytes, true, false});
        image.symbols.push_back({"caller", kText, 6, true, true});
        const CodeMap map = decode_code(image);
        const CodeFunction* caller = map.function(kText);
        ASSERT_NE(caller, nullptr);
        const bool taken = std::any_of(
            map.events_begin(*caller), map.events_end(*caller), [&](const CodeEvent& e) {
                return e.kind == CodeEventKind::Taken && e.target == kFunction;
            });
        EXPECT_EQ(taken, absolute);
        EXPECT_EQ(map.function(kFunction) != nullptr, absolute);
    }
}

// Each function's events stay its own wherever they fall: at a chunk's end, in a function
// with more events than a chunk holds, and in chunks another thread filled and handed over.
TEST(CodeMapEvents, EveryFunctionKeepsItsEventsAcrossChunks) {
    const std::size_t counts[] = {0, 50, 1, 70000, 49, 65535, 3};
    std::vector<CodeFunction> functions;
    EventChunks mine;
    EventChunks handed;
    std::size_t total = 0;
    for (int round = 0; round < 60; ++round) {
        for (const std::size_t count : counts) {
            CodeFunction f;
            f.start = functions.size();
            std::vector<CodeEvent> events(count);
            std::uint64_t k = 0;
            std::generate(events.begin(), events.end(),
                          [&] { return CodeEvent{k++, 0, 0, {}, 0, false}; });
            (round % 2 == 0 ? mine : handed).place(f, events.data(), events.data() + count);
            functions.push_back(f);
            total += count;
        }
    }
    const std::uint32_t offset = mine.append(std::move(handed));
    std::size_t seen = 0;
    for (CodeFunction& f : functions) {
        if ((f.start / std::size(counts)) % 2 == 1) f.event_chunk += offset;
        ASSERT_EQ(f.event_count, counts[f.start % std::size(counts)]) << f.start;
        std::size_t k = 0;
        for (const CodeEvent* e = mine.begin_of(f); e != mine.end_of(f); ++e, ++k) {
            ASSERT_TRUE(e->at(f) == f.start && e->target == k) << f.start << " event " << k;
        }
        EXPECT_EQ(k, f.event_count) << f.start;
    }
    mine.for_each([&](const CodeEvent&) { ++seen; });
    EXPECT_EQ(seen, total);
}

// A call through a slot: to the function its symbol names, which no other code puts there (a
// GOT entry), or to where a pointer in data first points, which code may change. A GOT entry
// of a function of the file is both; its symbol decides.
TEST(CodeMapEvents, ACallThroughASlotGoesWhereItsSymbolOrItsDataSays) {
    constexpr std::uint64_t kSlot = 0x3000;
    constexpr std::uint64_t kTarget = kText + 0x100;
    Bytes code;
    for (const std::uint8_t b : {0xFF, 0x15}) code.put(b);  // call [rip + kSlot]
    code.put(static_cast<std::int32_t>(kSlot - (kText + 6)));
    code.put<std::uint8_t>(0xC3);
    code.pad_to(kTarget - kText);
    code.put<std::uint8_t>(0xC3);
    code.pad_to(0x200);
    const std::string bytes = code.str();
    struct Case {
        bool named;     // a relocation names the target's symbol
        bool pointer;   // the slot is among the data's code pointers
        bool variable;  // what the call's event says
    };
    for (const Case c :
         {Case{true, false, false}, Case{false, true, true}, Case{true, true, false}}) {
        BinaryImage image;
        image.sections.push_back({".text", kText, bytes.size(), bytes, true, false});
        image.symbols.push_back({"caller", kText, 7, true, true});
        image.symbols.push_back({"target", kTarget, 1, true, false});
        if (c.named) image.pointer_slots[kSlot] = "target";
        if (c.pointer) image.code_pointer_slots.emplace_back(kSlot, kTarget);
        const CodeMap map = decode_code(image);
        const CodeFunction* caller = map.function(kText);
        ASSERT_NE(caller, nullptr);
        const auto* const call =
            std::find_if(map.events_begin(*caller), map.events_end(*caller),
                         [](const CodeEvent& e) { return e.kind == CodeEventKind::Call; });
        ASSERT_NE(call, map.events_end(*caller)) << c.named << c.pointer;
        EXPECT_EQ(call->target, kTarget) << c.named << c.pointer;
        EXPECT_EQ(call->variable, c.variable) << c.named << c.pointer;
    }
}

// The same bytes where code calls them are code that cannot be told: named, never dropped as
// data, whatever the unwind tables say.
TEST(CodeMapEvents, BytesThatAreNoInstructionWhereCodeCallsThemAreNamed) {
    constexpr std::uint64_t kCalled = kText + 0x180;  // femms, then a byte that is none
    Bytes code;
    code.put<std::uint8_t>(0xE8);  // call kCalled
    code.put(static_cast<std::int32_t>(kCalled - (kText + 5)));
    code.put<std::uint8_t>(0xC3);
    code.pad_to(kCalled - kText);
    for (const std::uint8_t b : {0x0F, 0x0E, 0x06}) code.put(b);
    code.pad_to(0x1000);
    const std::string bytes = code.str();
    for (const bool described : {false, true}) {
        BinaryImage image;
        image.sections.push_back({".text", kText, bytes.size(), bytes, true, false});
        image.symbols.push_back({"exported", kText, 6, true, true});
        image.entries.push_back({kText, EntryKind::Export});
        if (described) image.unwind_ranges.push_back({kText, 0x800});
        const CodeMap map = decode_code(image);
        const DispatchResult result = analyse_dispatch(image, map);
        EXPECT_EQ(result.undecoded, std::vector<std::uint64_t>{kCalled + 2}) << described;
        EXPECT_EQ(std::count(result.always.begin(), result.always.end(), feature_index("3dnow")), 1)
            << described;
    }
}

}  // namespace
}  // namespace qvl
