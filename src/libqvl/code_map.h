// SPDX-License-Identifier: MIT
// The code of a binary image, decoded along its own paths into functions: what each
// instruction of note uses of the feature table, and its edges to other code and to data.
// The blocks of a function are rebuilt on demand, for the few functions whose branches matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binary_image.h"
#include "feature_table.h"

namespace qvl {

enum class CodeEventKind : std::uint8_t {
    Call,   // a direct call: `target`
    Exit,   // a jump, taken or not, into another function: `target`
    Taken,  // a code address it loads (LEA, an immediate): `target`
    Read,   // RIP-relative memory it reads: `target`
    Refer,  // RIP-relative memory whose address it loads (LEA): `target`
    Write,  // RIP-relative memory it writes: `target`
    Set,    // RIP-relative memory it sets to a constant: `target`
    Need,   // a feature its instruction needs: `feature`
    // A feature its instruction uses without needing it: TZCNT runs as BSF where unsupported,
    // with the same count for any value but zero; CET's hint-NOPs do nothing there.
    Use,
    // A feature its instruction needs only where something else already showed it present:
    // RDPKRU and WRPKRU work only with a protection key, which the kernel grants only where
    // it enabled PKU; XEND only inside a transaction, which an XBEGIN began.
    Granted,
    // A feature its instruction needs only after a test that programs make first: XGETBV
    // faults unless the system enabled XSAVE, which CPUID's OSXSAVE bit reports, so every
    // program tests that bit before it. Gated where the program makes such a test.
    AfterTest,
    Query,  // it executes CPUID or XGETBV
    // Bytes on a path it follows that the decoder does not know: an instruction newer than
    // the decoder, or data taken for code. Never taken as needing nothing.
    Undecoded,
};

// A call, or a jump into another function.
[[nodiscard]] inline bool goes_to_code(CodeEventKind kind) {
    return kind == CodeEventKind::Call || kind == CodeEventKind::Exit;
}

struct CodeFunction;

// One thing of note that an instruction of a function does. A browser's code map holds six
// million of them: 16 bytes each.
struct CodeEvent {
    std::uint64_t target = 0;
    // How far past its function's start the instruction stands: no code of a function lies
    // before its start.
    std::uint32_t offset = 0;
    std::uint8_t feature = 0;  // index into FEATURE_TABLE
    CodeEventKind kind = CodeEventKind::Call;
    // Of a Use: which instruction, for quiet_instruction_name.
    std::uint8_t instruction = 0;
    // Of a Call or Exit through a function pointer in data, to where it first points. Code may
    // store another there: calling through it is no call of a resolver that asks, and what
    // comes back is what the implementation returns, not what the processor has.
    bool variable = false;

    // The instruction's address, in the function `f` whose event it is.
    [[nodiscard]] std::uint64_t at(const CodeFunction& f) const;
};
static_assert(kIsaFeatureCount <= 0xFF, "CodeEvent::feature holds a feature's index");
static_assert(sizeof(CodeEvent) == 16, "a large binary holds millions of events");

// The name of an instruction that runs without its feature ("tzcnt", "endbr64"), by a Use
// event's `instruction`; instructions are numbered in a fixed order, from 1.
[[nodiscard]] std::string_view quiet_instruction_name(std::uint8_t instruction);

struct CodeFunction {
    std::uint64_t start = 0;
    std::uint64_t limit = 0;    // nothing at or past it belongs to the function
    bool exact_bounds = false;  // the limit is its symbol's size
    std::string name;           // of its symbol; empty in a stripped file
    // Its events, by address, in CodeMap::events: which chunk, and where in it.
    std::uint32_t event_chunk = 0;
    std::uint32_t first_event = 0;
    std::size_t event_count = 0;
    // The field offsets its instructions reach, sorted, each once, in CodeMap::fields.
    std::uint32_t first_field = 0;
    std::uint32_t field_count = 0;
};

inline std::uint64_t CodeEvent::at(const CodeFunction& f) const {
    return f.start + offset;
}

// The functions' events, in chunks that never move once placed, each function's in one, where
// they are read in place. One array, filled as two threads' lists were joined, held a large
// binary's events twice over at the peak of the whole run.
class EventChunks {
  public:
    // Keeps [first, last) as `f`'s events.
    void place(CodeFunction& f, const CodeEvent* first, const CodeEvent* last);
    // Moves `other`'s chunks after these; returns the index the first of them now has.
    std::uint32_t append(EventChunks&& other);
    [[nodiscard]] const CodeEvent* begin_of(const CodeFunction& f) const {
        return f.event_count == 0 ? nullptr : chunks_[f.event_chunk].data() + f.first_event;
    }
    [[nodiscard]] const CodeEvent* end_of(const CodeFunction& f) const {
        return f.event_count == 0 ? nullptr : begin_of(f) + f.event_count;
    }
    // Calls `visit(event)` for every event of every function.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const std::vector<CodeEvent>& chunk : chunks_) {
            for (const CodeEvent& e : chunk) visit(e);
        }
    }

  private:
    static constexpr std::size_t kChunk = std::size_t{1} << 16;
    std::vector<std::vector<CodeEvent>> chunks_;
};

// A decoded instruction range without a way in or out in its middle.
struct CodeBlock {
    std::uint64_t start = 0;
    std::uint64_t end = 0;              // one past its last instruction
    std::uint32_t first_successor = 0;  // into FunctionGraph::successors
    std::uint32_t successor_count = 0;
    bool conditional = false;  // ends in a conditional branch
};

// A function's blocks, and where it jumps out of itself: node i is blocks[i] below
// blocks.size(), exits[i - blocks.size()] from there on.
struct FunctionGraph {
    std::vector<CodeBlock> blocks;          // by address
    std::vector<std::uint64_t> exits;       // targets outside the function, by address
    std::vector<std::uint32_t> successors;  // node indices

    [[nodiscard]] std::size_t nodes() const { return blocks.size() + exits.size(); }

    // The block holding the instruction at `address`, or blocks.size().
    [[nodiscard]] std::size_t block_at(std::uint64_t address) const;
};

struct CodeMap {
    std::vector<CodeFunction> functions;  // by start
    EventChunks events;
    // Where functions are known to start (symbols, entries, unwind tables): a jump there
    // leaves the function it is in.
    std::vector<std::uint64_t> known_starts;
    // Functions that never return, and the slots that code calls them through, by address:
    // a call to one is where its path ends.
    std::vector<std::uint64_t> no_return;
    std::uint64_t instructions = 0;
    // Instructions that test CPUID.1:ECX's OSXSAVE bit (27) with an immediate.
    std::uint64_t osxsave_tests = 0;
    // How many instructions write each field offset, as object_fields.h counts them; code
    // decoded twice counts twice, which only makes a field less likely to be taken for one
    // that holds capability values.
    std::unordered_map<std::int32_t, std::uint32_t> field_writes;
    // Each function's field offsets, one after the other. Asked each time more fields are
    // found to hold capability values, they were decoded again; a browser has a thousand
    // such fields, and went through all of its code once more.
    std::vector<std::int32_t> fields;

    // The function starting at `start`, or nullptr.
    [[nodiscard]] const CodeFunction* function(std::uint64_t start) const;
    [[nodiscard]] const CodeEvent* events_begin(const CodeFunction& f) const {
        return events.begin_of(f);
    }
    [[nodiscard]] const CodeEvent* events_end(const CodeFunction& f) const {
        return events.end_of(f);
    }
    [[nodiscard]] const std::int32_t* fields_begin(const CodeFunction& f) const {
        return fields.data() + f.first_field;
    }
    [[nodiscard]] const std::int32_t* fields_end(const CodeFunction& f) const {
        return fields.data() + f.first_field + f.field_count;
    }
};

// Called now and then with how much of the code has been decoded, from 0 to 1.
using DecodeProgress = void (*)(double fraction, void* context);

// Decodes every function reached from the image's entry points, its symbols, its resolvers,
// its unwind tables and the code addresses in its data, and every function those call.
CodeMap decode_code(const BinaryImage& image, DecodeProgress progress = nullptr,
                    void* context = nullptr);

// The blocks of `function` and the edges between them, decoded again.
FunctionGraph function_graph(const BinaryImage& image, const CodeMap& code,
                             const CodeFunction& function);

// The nodes reachable from node `from` within the function, not going on from the blocks
// that `stop` marks.
[[nodiscard]] std::vector<std::uint8_t> reachable(const FunctionGraph& graph, std::size_t from,
                                                  const std::vector<std::uint8_t>& stop);

}  // namespace qvl
