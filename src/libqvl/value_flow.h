// SPDX-License-Identifier: MIT
// Capability values followed through a binary's code: where they live in memory, how they
// travel through registers, stores, arguments and returns, and which branches and conditional
// moves test them, with the features a test can be seen to check.
#pragma once

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binary_image.h"
#include "capability_sources.h"
#include "code_map.h"

namespace qvl {

// What a branch or a conditional move on a capability value checks: the features it can be
// seen to test, with what those imply, or, where the bit it tests cannot be seen, anything.
struct Check {
    FeatureSet features;
    bool unproven = false;

    // Whether it lets code use `feature`; one past the table's end stands for an instruction
    // the decoder does not know, which only a check whose bits cannot be seen may cover.
    [[nodiscard]] bool covers(std::size_t feature) const {
        return unproven || (feature < features.size() && features[feature]);
    }
    // Both checks passed: what either proves.
    void add(const Check& other) {
        features |= other.features;
        unproven = unproven || other.unproven;
    }
    bool operator==(const Check& other) const {
        return unproven == other.unproven && features == other.features;
    }
};

// Code that two paths reach, each behind a check of its own, may use only what both let it.
[[nodiscard]] inline Check meet(const Check& a, const Check& b) {
    if (a.unproven) return b;
    if (b.unproven) return a;
    Check both;
    both.features = a.features & b.features;
    return both;
}

// Where capability values live: address ranges, each with the source that names it, if any.
class CapabilityWords {
  public:
    // Returns whether that made the words grow.
    bool add(std::uint64_t from, std::uint64_t size, const CapabilitySource* source = nullptr);

    [[nodiscard]] bool holds(std::uint64_t address) const;
    // The named source holding `address` and where it starts, or nullptr.
    [[nodiscard]] std::pair<const CapabilitySource*, std::uint64_t> source_at(
        std::uint64_t address) const;

    // Flags that code sets to a constant only behind checks, with what every check that guards
    // a store there proves: a test of the flag proves that much, not anything. A flag that
    // `if (__builtin_cpu_supports("sse4.2"))` sets gates no AVX-512 code.
    void set_flags(std::map<std::uint64_t, Check> flags) { flags_ = std::move(flags); }
    // What a test of the flag at `address` proves, or nullptr where it is no such flag.
    [[nodiscard]] const Check* flag(std::uint64_t address) const {
        const auto found = flags_.find(address);
        return found == flags_.end() ? nullptr : &found->second;
    }

    // Calls `visit(from, to)` for each range of words, and for each slot below.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const auto& [from, range] : ranges_) visit(from, range.end);
        for (const auto& entry : pointers_) visit(entry.first, entry.first + 1);
    }

    // A slot that holds a capability word's address (a GOT entry, a .refptr variable).
    // `target` is the word's address where this file defines it, else 0.
    void add_pointer(std::uint64_t slot, std::uint64_t target) {
        if (target != 0) {
            pointers_[slot] = target;
        } else {
            pointers_.try_emplace(slot, 0);
        }
    }
    [[nodiscard]] bool points(std::uint64_t slot) const { return pointers_.count(slot) != 0; }
    // The word a slot points at, where known, else 0.
    [[nodiscard]] std::uint64_t target(std::uint64_t slot) const {
        const auto found = pointers_.find(slot);
        return found == pointers_.end() ? 0 : found->second;
    }

  private:
    struct Range {
        std::uint64_t end = 0;
        const CapabilitySource* source = nullptr;
    };
    std::map<std::uint64_t, Range> ranges_;
    std::map<std::uint64_t, std::uint64_t> pointers_;
    std::map<std::uint64_t, Check> flags_;
};

// What is known of a capability value in a register: where it came from, shifted right by
// `shift` and masked by `mask`.
struct Origin {
    // Returned: what a function that returns a capability value returned, bits unseen.
    enum class Kind : std::uint8_t { None, Cpuid, Memory, Xcr0, Returned };
    // Widest first: every register and stack slot of every state holds one.
    std::uint64_t address = 0;  // Memory: of the bytes loaded, or pointed at
    std::uint64_t mask = ~std::uint64_t{0};
    std::uint32_t leaf = 0;
    std::uint32_t subleaf = 0;
    Kind kind = Kind::None;
    CpuidRegister reg = CpuidRegister::Eax;
    std::uint8_t shift = 0;

    bool operator==(const Origin& o) const {
        return kind == o.kind && reg == o.reg && leaf == o.leaf && subleaf == o.subleaf &&
               address == o.address && shift == o.shift && mask == o.mask;
    }
    bool operator!=(const Origin& o) const { return !(*this == o); }
};

// What one function's capability branches and conditional moves test.
struct FunctionChecks {
    std::map<std::size_t, Check> branches;                 // by block index
    std::vector<std::pair<std::uint64_t, Check>> selects;  // conditional moves, by address
    // Of those branches, the ones whose way on where the check passed is known: 0 for the
    // jump, 1 for the next instruction.
    std::map<std::size_t, std::uint8_t> passed;
    // Branches on a constant, as on what a stub for another processor returns: the way they
    // always go, as in `passed`.
    std::map<std::size_t, std::uint8_t> decided;

    bool operator==(const FunctionChecks& o) const {
        return branches == o.branches && selects == o.selects && passed == o.passed &&
               decided == o.decided;
    }
};

// Capability values followed through registers within a function: a load from a capability
// word taints its register, LEA of one makes a register point at it, moves and bit operations
// carry the taint on, CPUID taints the registers it writes, a call to a function that returns
// a capability value taints RAX, and any other write clears it. A conditional branch whose
// flags come from a tainted value is a capability branch. Tainted arguments of a call, and
// every tainted register at a jump into another function, taint that function's entry.
class ValueFlow {
  public:
    // `askers`: the functions that run CPUID or XGETBV, sorted; what they write into memory
    // a caller hands them is the processor's answer.
    // `field_writes`: how many instructions write each field offset (CodeMap's).
    ValueFlow(const BinaryImage& image, const CapabilityWords& words,
              const std::vector<std::uint64_t>& askers,
              const std::unordered_map<std::int32_t, std::uint32_t>& field_writes);

    // Functions that return a capability value in RAX, as FFmpeg's av_get_cpu_flags() does.
    std::set<std::uint64_t> returners;
    // Functions that return only what their caller handed them: Go's memmove hands back the
    // destination it was given in RAX. Their answer is a capability value to a caller that
    // hands them one, not to all.
    std::set<std::uint64_t> passers;
    // Of those, the ones the table of capability sources names.
    std::set<std::uint64_t> answering;
    // Calls that return the address of the thread-local variable whose GOT entry's address
    // they are handed (__tls_get_addr's PLT entries and slot).
    std::set<std::uint64_t> tls_getters;
    // Fixed memory that a capability value is stored in, with what it came from and how many
    // bytes the widest store there wrote.
    struct Stored {
        Origin origin;
        std::uint32_t width = 8;
    };
    std::map<std::uint64_t, Stored> stores;
    // Tables of code addresses that a call or jump indexes by a capability value, with the
    // functions that do (Opus's kernels, by the index opus_select_arch() returns).
    std::map<std::uint64_t, std::set<std::uint64_t>> picked_tables;

    // Calls `visit(start, registers)` for each function that calls or jumps hand a capability
    // value or a word's address, with how many registers hold one.
    template <typename Visit>
    void for_each_received(Visit&& visit) const {
        for (const auto& [start, state] : arguments_) {
            visit(start, state.value.count() + state.pointer.count() + state.slot_count +
                             state.addressed.count());
        }
    }

    // How many fields functions that ask fill through the object their caller hands them.
    [[nodiscard]] std::size_t fills() const {
        return std::accumulate(
            fills_.begin(), fills_.end(), std::size_t{0},
            [](std::size_t n, const auto& entry) { return n + entry.second.size(); });
    }

    // How many functions receive one, in how many registers and stack slots, and how many
    // fields hold one: grows as taint spreads.
    [[nodiscard]] std::size_t spread() const;

    // Whether objects' fields at `offset` hold capability values: every instruction that
    // writes there, but for a constant 0, writes one. Fields are known by offset alone, so
    // one that any other code writes with anything else is no such field.
    [[nodiscard]] bool holds_capability(std::int32_t offset) const;
    // Calls `visit(offset)` for each such field, and for each further byte of it that a test
    // of one bit may read alone.
    template <typename Visit>
    void for_each_field(Visit&& visit) const {
        for (const auto& entry : fields_) {
            if (!holds_capability(entry.first)) continue;
            for (std::int32_t k = 0; k < std::max<std::int32_t>(entry.second.bytes, 1); ++k) {
                visit(entry.first + k);
            }
        }
    }

    // What the branches and conditional moves of `f` test; notes whether `f` returns a
    // capability value, and what it hands on.
    FunctionChecks checks(const CodeFunction& f, const FunctionGraph& graph);

  private:
    using Registers = std::bitset<ZYDIS_REGISTER_MAX_VALUE + 1>;
    static constexpr std::size_t kGprs = 16;
    // Which flag says that a sourced test passed: a tested bit is set (ZF clear), a compared
    // value is the one looked for (ZF set), a bit tested by BT is set (CF set).
    enum class Sense : std::uint8_t { Unknown, NonZero, Zero, Carry };
    // What the flags hold: whether a capability value set them, and what that tests.
    struct Flags {
        bool tainted = false;
        bool sourced = false;  // they test a CPUID register or a word, not a derived value
        bool fresh = false;    // the value tested is not only one the caller handed over
        Sense sense = Sense::Unknown;
        Check check;

        bool operator==(const Flags& o) const {
            return tainted == o.tainted && sourced == o.sourced && fresh == o.fresh &&
                   sense == o.sense && check == o.check;
        }
        bool operator!=(const Flags& o) const { return !(*this == o); }
    };
    // An origin as a state holds it: its index in `origins_`, with its kind in the top bits,
    // so that a join tells a returned value without looking it up. Every register and slot
    // of every state holds one; held whole, they were half of each state, and the states
    // handed to functions and kept for blocks are a large part of a large binary's peak.
    using OriginId = std::uint32_t;
    static constexpr unsigned kKindShift = 29;
    static constexpr OriginId kNoOrigin = 0;
    static constexpr OriginId kReturnedOrigin =
        (static_cast<OriginId>(Origin::Kind::Returned) << kKindShift) | 1U;
    static constexpr OriginId kXcr0Origin =
        (static_cast<OriginId>(Origin::Kind::Xcr0) << kKindShift) | 2U;
    [[nodiscard]] static Origin::Kind kind_of(OriginId id) {
        return static_cast<Origin::Kind>(id >> kKindShift);
    }
    // What two paths' values came from, where they meet.
    [[nodiscard]] static OriginId joined(OriginId a, OriginId b);
    OriginId intern(const Origin& origin);
    [[nodiscard]] const Origin& origin_of(OriginId id) const {
        return origins_[id & ((OriginId{1} << kKindShift) - 1)];
    }
    struct OriginHash {
        std::size_t operator()(const Origin& o) const;
    };
    struct Slot {
        std::int64_t key = 0;
        OriginId origin = kNoOrigin;
    };
    struct State {
        Registers value;  // holds capability bits
        // Of those, or of the pointers below: holds what the function itself found, not only
        // what its caller handed it.
        Registers fresh;
        Registers pointer;  // holds a capability word's address
        std::array<OriginId, kGprs> origins{};
        std::array<std::uint64_t, kGprs> constants{};  // where `known` says
        std::bitset<kGprs> known;
        // The constant is an address: LEA's, a GOT entry's or a thread-local variable's, through
        // which loads and stores reach memory that may hold a capability word.
        std::bitset<kGprs> addressed;
        bool reached = false;  // some path into the block has been joined
        // The block is one side of a capability branch: what it writes depends on the check,
        // as a flag set to 1 on one side and 0 on the other does.
        bool implicit = false;
        // Stack slots that hold a capability value, by base register and offset (see
        // slot_key); and whether an asker filled a buffer on the stack, which makes every
        // slot one.
        std::array<Slot, 8> slots{};
        std::uint8_t slot_count = 0;
        bool stack_filled = false;
        // How far RSP is below where it was at the function's entry, while pushes, pops and
        // constant adjustments say so: slots are keyed from the entry, as a callee's
        // arguments on the stack are.
        std::int32_t depth = 0;
        bool depth_known = true;
        // The flags at the block's end, or where it starts: Go tests its flag in one block
        // and branches on it in the next.
        Flags flags;

        // The index of the slot at `key`, or slot_count.
        [[nodiscard]] std::size_t find_slot(std::int64_t key) const;
        [[nodiscard]] const Slot* slot(std::int64_t key) const {
            const std::size_t k = find_slot(key);
            return k < slot_count ? &slots[k] : nullptr;
        }
        // Returns whether that changed the slots.
        bool add_slot(const Slot& added);
        void drop_slot(std::int64_t key);

        // Joins what another path brings; returns whether that changed anything.
        bool join(const State& other);
        // Joins what registers hold on another path, and what it came from.
        void join_registers(const State& other);
    };
    // Within a block: whether RDI holds an address C bytes into an object, and C.
    struct HandedObject {
        bool known = false;
        std::int32_t offset = 0;
    };
    // Follows the registers that hold the object a function that asks was handed, and what
    // RDI is handed on.
    void follow_objects(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                        HandedObject& handed);
    // A call at `at` hands `target` the object `offset` bytes into another: the fields it
    // fills there are the caller's fields at `offset` further.
    void fill_fields(std::uint64_t at, std::uint64_t target, std::int32_t offset);
    // A call or jump through a table of code addresses, indexed by a capability value.
    void note_picked_table(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                           const State& state, std::uint64_t next);

    void hand_on(std::uint64_t target, const State& state);
    // The slots of `from` as a function it hands them to reaches them from its entry's RSP,
    // `above` bytes further (8 for the return address a call pushes), into `to`'s.
    static void hand_slots(const State& from, std::int64_t above, State& to);
    // `returns_taint`: a return hands back a capability value the function found itself;
    // `passes_taint`: one hands back only what the caller handed it.
    bool run(const CodeBlock& block, State& state, bool& returns_taint, bool& passes_taint,
             FunctionChecks& found);
    // Follows RSP through pushes, pops and adjustments, with what a push stores and a pop
    // loads; returns whether the instruction needs nothing more.
    static bool move_stack(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                           State& state);
    // Moves RSP `down` bytes further below its entry value, while that is known.
    static void move_rsp(State& state, std::int64_t down);
    [[nodiscard]] Check check_of(const Origin& origin, std::uint64_t bits) const;
    // Whether the instruction writes a constant, or puts constant bits into what a register
    // holds: a flag, or a bit of a mask, that one side of a check sets.
    [[nodiscard]] static bool writes_constant(const ZydisDecodedInstruction& insn,
                                              const ZydisDecodedOperand* ops, const State& state);
    // Whether the argument registers hold a capability value or a word's address, and whether
    // one of those is the function's own rather than handed over by its caller.
    [[nodiscard]] static std::pair<bool, bool> handed_arguments(const State& state);
    [[nodiscard]] static Sense sense_of(const ZydisDecodedInstruction& insn,
                                        const ZydisDecodedOperand* ops);
    // The way on of a branch `jump` where a test of `sense` passed, or nullopt.
    [[nodiscard]] static std::optional<std::uint8_t> passed_side(Sense sense, ZydisMnemonic jump);
    [[nodiscard]] Check test_of(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                                const State& state, std::uint64_t next, bool& sourced) const;
    // The address a memory operand reaches, where fixed; `access` for a load or a store, not
    // LEA.
    [[nodiscard]] bool memory_address(const ZydisDecodedOperand& op, const State& state,
                                      std::uint64_t next, std::uint64_t& address,
                                      bool access = true) const;

    // A capability value written to a field, where the field's offset is `offset`.
    void note_field_write(std::uint64_t at, const ZydisDecodedInstruction& insn,
                          const ZydisDecodedOperand& op, const Origin& origin);
    // What a field that holds capability values holds, for a load through `op`.
    [[nodiscard]] bool field_origin(const ZydisDecodedOperand& op, Origin& origin) const;

    struct Field {
        Origin origin;  // what every write seen stores; none where they differ
        std::set<std::uint64_t> writers;
        std::uint8_t bytes = 0;  // the widest capability value written there
    };

    const BinaryImage& image_;
    const CapabilityWords& words_;
    const std::vector<std::uint64_t>& askers_;
    const std::unordered_map<std::int32_t, std::uint32_t>& field_writes_;
    std::map<std::int32_t, Field> fields_;
    // The function being analysed: every field write it makes, and the offsets where it
    // stores a capability value.
    std::vector<std::pair<std::int32_t, std::uint64_t>> own_writes_;
    std::set<std::int32_t> own_fields_;
    std::uint64_t current_ = 0;
    // In a function that asks: the registers that hold the object its caller handed it.
    std::bitset<kGprs> handed_;
    // What each function that asks writes into that object: offset, and widest write.
    std::map<std::uint64_t, std::map<std::int32_t, std::uint8_t>> fills_;
    bool asks_ = false;  // the function being analysed runs CPUID or XGETBV
    ZydisDecoder decoder_{};
    std::map<std::uint64_t, State> arguments_;
    std::vector<Origin> origins_;
    std::unordered_map<Origin, OriginId, OriginHash> origin_ids_;
    [[nodiscard]] static std::optional<bool> zero_of(const ZydisDecodedInstruction& insn,
                                                     const ZydisDecodedOperand* ops,
                                                     const State& state);
    // What a function returns on its one straight path, where that is a constant, by address.
    [[nodiscard]] std::optional<std::uint64_t> constant_return(std::uint64_t function);
    std::unordered_map<std::uint64_t, std::optional<std::uint64_t>> constant_returns_;
    Flags flags_;  // what the last instruction that set the flags tested
    // ZF, where the last instruction that set it compared constants.
    std::optional<bool> zero_;
    ZydisMnemonic last_ = ZYDIS_MNEMONIC_INVALID;  // the last instruction run: a block's branch
};

}  // namespace qvl
