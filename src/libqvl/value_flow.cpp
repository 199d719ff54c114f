// SPDX-License-Identifier: MIT
#include "value_flow.h"

#include <algorithm>
#include <deque>
#include <iterator>

#include "image_reading.h"
#include "object_fields.h"

namespace qvl {
namespace {

// Where arguments travel: the System V and the Windows conventions together.
constexpr std::array<ZydisRegister, 6> kArguments{ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_RSI,
                                                  ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_RCX,
                                                  ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9};
// What a call may change, in either convention.
constexpr std::array<ZydisRegister, 9> kClobbered{
    ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX,
    ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_R8,
    ZYDIS_REGISTER_R9,  ZYDIS_REGISTER_R10, ZYDIS_REGISTER_R11};

// A test of more bits than this is a test of a whole word, which proves no one feature.
constexpr int kMostBitsOfOneCheck = 8;
// How far into the object it is handed a function that asks may fill it.
constexpr std::int32_t kFilledReach = 4096;

ZydisRegister widest(ZydisRegister reg) {
    const ZydisRegister wide = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
    return wide == ZYDIS_REGISTER_NONE ? reg : wide;
}

// The general-purpose register's number, 0 to 15, or 16 for any other register.
std::size_t gpr(ZydisRegister reg) {
    const ZydisRegister wide = widest(reg);
    return wide >= ZYDIS_REGISTER_RAX && wide <= ZYDIS_REGISTER_R15
               ? static_cast<std::size_t>(wide - ZYDIS_REGISTER_RAX)
               : 16;
}

std::uint64_t width_mask(std::uint16_t bits) {
    return bits >= 64 || bits == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// A stack slot's key: its base, RSP as it was at the function's entry (1) or RBP (2), and its
// offset from there. 0 is no slot.
constexpr std::int64_t kSlotBias = std::int64_t{1} << 40;
constexpr std::int64_t kFromEntry = 1;
constexpr std::int64_t kFromFrame = 2;
std::int64_t slot_key(std::int64_t base, std::int64_t offset) {
    return (base << 44) + offset + kSlotBias;
}
bool from_entry(std::int64_t key) {
    return key >> 44 == kFromEntry;
}
std::int64_t slot_offset(std::int64_t key) {
    return (key & ((std::int64_t{1} << 44) - 1)) - kSlotBias;
}

// The key of the stack slot a memory operand reaches, or 0 for other memory, or where RSP's
// distance below its entry value, `depth`, is not known.
std::int64_t stack_slot(const ZydisDecodedOperand& op, std::int32_t depth, bool depth_known) {
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.index != ZYDIS_REGISTER_NONE) return 0;
    if (op.mem.base == ZYDIS_REGISTER_RSP) {
        return depth_known ? slot_key(kFromEntry, op.mem.disp.value - depth) : 0;
    }
    return op.mem.base == ZYDIS_REGISTER_RBP ? slot_key(kFromFrame, op.mem.disp.value) : 0;
}

// The offset of a memory operand that reaches an object's field through a pointer: a base
// register other than the stack's, and no index.
bool field_offset(const ZydisDecodedOperand& op, std::int32_t& offset) {
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY || op.mem.index != ZYDIS_REGISTER_NONE) return false;
    const ZydisRegister base = op.mem.base;
    if (gpr(base) >= 16 || base == ZYDIS_REGISTER_RSP || base == ZYDIS_REGISTER_RBP) return false;
    offset = static_cast<std::int32_t>(op.mem.disp.value);
    return offset > -kFarthestField && offset < kFarthestField;
}

const ZydisDecodedOperand* immediate_of(const ZydisDecodedInstruction& insn,
                                        const ZydisDecodedOperand* ops) {
    for (std::uint8_t i = 0; i < insn.operand_count_visible; ++i) {
        if (ops[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) return &ops[i];
    }
    return nullptr;
}

// What the register `insn` writes holds after it, where that is a constant: a MOV of an
// immediate or an XOR with itself, into 32 bits (which clear the upper half) or 64. A write of
// fewer bits leaves the rest of the register as it was.
std::optional<std::uint64_t> constant_written(const ZydisDecodedInstruction& insn,
                                              const ZydisDecodedOperand* ops) {
    if (insn.operand_count_visible != 2 || ops[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
        ops[0].size < 32) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        value = ops[1].imm.value.u;
    } else if (insn.mnemonic != ZYDIS_MNEMONIC_XOR || ops[1].type != ZYDIS_OPERAND_TYPE_REGISTER ||
               ops[1].reg.value != ops[0].reg.value) {
        return std::nullopt;
    }
    return ops[0].size == 32 ? value & 0xFFFFFFFFU : value;
}

// The way a JZ or JNZ goes for a known ZF: 0 for the jump, 1 for the next instruction.
std::optional<std::uint8_t> way_of(ZydisMnemonic jump, bool zero) {
    if (jump == ZYDIS_MNEMONIC_JZ) return zero ? 0 : 1;
    if (jump == ZYDIS_MNEMONIC_JNZ) return zero ? 1 : 0;
    return std::nullopt;
}

}  // namespace

bool CapabilityWords::add(std::uint64_t from, std::uint64_t size, const CapabilitySource* source) {
    // Memory inside a word already known belongs to it, and keeps its source.
    auto after = ranges_.upper_bound(from);
    if (after != ranges_.begin() && source == nullptr) {
        Range& holding = std::prev(after)->second;
        if (from < holding.end && from != std::prev(after)->first) {
            const std::uint64_t before = holding.end;
            holding.end = std::max(holding.end, from + std::max<std::uint64_t>(size, 1));
            return holding.end != before;
        }
    }
    Range& range = ranges_[from];
    const std::uint64_t before = range.end;
    range.end = std::max(range.end, from + std::max<std::uint64_t>(size, 1));
    if (source != nullptr) range.source = source;
    return range.end != before;
}

bool CapabilityWords::holds(std::uint64_t address) const {
    auto after = ranges_.upper_bound(address);
    if (after == ranges_.begin()) return false;
    return address < std::prev(after)->second.end;
}

std::pair<const CapabilitySource*, std::uint64_t> CapabilityWords::source_at(
    std::uint64_t address) const {
    auto after = ranges_.upper_bound(address);
    if (after == ranges_.begin()) return {nullptr, 0};
    --after;
    if (address >= after->second.end) return {nullptr, 0};
    return {after->second.source, after->first};
}

// What a register holds where two paths meet. A capability function's answer on one path
// stays one: a compiler joins the store of the answer and of the caller's own flags into one
// (libpostproc's cpuCaps).
ValueFlow::OriginId ValueFlow::joined(OriginId a, OriginId b) {
    if (a == b) return a;
    if (kind_of(a) == Origin::Kind::Returned || kind_of(b) == Origin::Kind::Returned) {
        return kReturnedOrigin;
    }
    return kNoOrigin;
}

std::size_t ValueFlow::OriginHash::operator()(const Origin& o) const {
    std::uint64_t h = o.address * 0x9E3779B97F4A7C15ULL;
    h ^= o.mask + 0x7F4A7C15ULL + (h << 6U) + (h >> 2U);
    h ^= (std::uint64_t{o.leaf} << 32U | o.subleaf) + (h << 6U) + (h >> 2U);
    h ^= (std::uint64_t{static_cast<std::uint8_t>(o.kind)} << 16U |
          std::uint64_t{static_cast<std::uint8_t>(o.reg)} << 8U | o.shift) +
         (h << 6U) + (h >> 2U);
    return static_cast<std::size_t>(h);
}

// A value that came from nothing known is one origin, however it was masked or shifted.
ValueFlow::OriginId ValueFlow::intern(const Origin& origin) {
    if (origin.kind == Origin::Kind::None) return kNoOrigin;
    const auto [found, added] =
        origin_ids_.try_emplace(origin, static_cast<OriginId>(origins_.size()));
    if (added) {
        found->second |= static_cast<OriginId>(origin.kind) << kKindShift;
        origins_.push_back(origin);
    }
    return found->second;
}

std::size_t ValueFlow::State::find_slot(std::int64_t key) const {
    std::size_t k = 0;
    while (k < slot_count && slots[k].key != key) ++k;
    return k;
}

bool ValueFlow::State::add_slot(const Slot& added) {
    const std::size_t k = find_slot(added.key);
    if (k < slot_count) {
        const OriginId origin = joined(slots[k].origin, added.origin);
        const bool changed = origin != slots[k].origin;
        slots[k].origin = origin;
        return changed;
    }
    if (slot_count == slots.size()) return false;
    slots[slot_count++] = added;
    return true;
}

void ValueFlow::State::drop_slot(std::int64_t key) {
    const std::size_t k = find_slot(key);
    if (k < slot_count) slots[k] = slots[--slot_count];
}

void ValueFlow::State::join_registers(const State& other) {
    for (std::size_t r = 0; r < kGprs; ++r) {
        const auto reg = static_cast<std::size_t>(ZYDIS_REGISTER_RAX) + r;
        const bool mine = value[reg];
        const bool theirs = other.value[reg];
        // A register that holds neither a capability value nor a word's address on one path
        // brings nothing to what the other path's came from: a flag that is the answer's bit
        // or 0 tests that bit.
        if (theirs || other.pointer[reg]) {
            origins[r] =
                mine || pointer[reg] ? joined(origins[r], other.origins[r]) : other.origins[r];
        }
    }
    value |= other.value;
    pointer |= other.pointer;
    fresh |= other.fresh;
}

bool ValueFlow::State::join(const State& other) {
    if (!reached) {
        // The first path in brings its constants and depth; later ones keep what they agree
        // on.
        known = other.known;
        addressed = other.addressed;
        constants = other.constants;
        depth = other.depth;
        depth_known = other.depth_known;
        flags = other.flags;
        reached = true;
    }
    State before = *this;
    // Flags that a capability value set, as values join: a path analysed before its
    // predecessors were may not know yet what set them.
    if (flags != other.flags && other.flags.tainted) {
        if (flags.tainted) {
            flags.check = meet(flags.check, other.flags.check);
            flags.sourced = flags.sourced && other.flags.sourced;
        } else {
            flags = other.flags;
        }
    }
    join_registers(other);
    implicit = implicit || other.implicit;
    stack_filled = stack_filled || other.stack_filled;
    bool slots_changed = false;
    for (std::uint8_t k = 0; k < other.slot_count; ++k) {
        slots_changed = add_slot(other.slots[k]) || slots_changed;
    }
    if (depth_known && (!other.depth_known || depth != other.depth)) depth_known = false;
    for (std::size_t r = 0; r < kGprs; ++r) {
        if (known[r] && (!other.known[r] || constants[r] != other.constants[r])) known[r] = false;
    }
    return value != before.value || pointer != before.pointer || fresh != before.fresh ||
           origins != before.origins || known != before.known || implicit != before.implicit ||
           stack_filled != before.stack_filled || slots_changed ||
           depth_known != before.depth_known || flags != before.flags;
}

ValueFlow::ValueFlow(const BinaryImage& image, const CapabilityWords& words,
                     const std::vector<std::uint64_t>& askers,
                     const std::unordered_map<std::int32_t, std::uint32_t>& field_writes)
    : image_(image), words_(words), askers_(askers), field_writes_(field_writes) {
    ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    origins_.emplace_back();
    for (const Origin::Kind kind : {Origin::Kind::Returned, Origin::Kind::Xcr0}) {
        Origin o;
        o.kind = kind;
        intern(o);
    }
}

std::size_t ValueFlow::spread() const {
    std::size_t n = 0;
    for (const auto& [start, state] : arguments_) {
        n += state.value.count() + state.pointer.count() + state.slot_count +
             state.addressed.count();
    }
    for_each_field([&n](std::int32_t) { ++n; });
    return n;
}

bool ValueFlow::holds_capability(std::int32_t offset) const {
    const auto field = fields_.find(offset);
    const auto writes = field_writes_.find(offset);
    // A field that only an asker fills, through the object its caller hands it, has no
    // instruction of its own that writes it.
    return field != fields_.end() && !field->second.writers.empty() &&
           (writes == field_writes_.end() || field->second.writers.size() >= writes->second);
}

void ValueFlow::note_field_write(std::uint64_t at, const ZydisDecodedInstruction& insn,
                                 const ZydisDecodedOperand& op, const Origin& origin) {
    FieldAccess access;
    std::int32_t offset = 0;
    if (!field_offset(op, offset) || !field_access(insn, access) || !access.writes) return;
    // Only the processor's answer itself, or what the code that asks stores: any value that a
    // capability value touched on its way spreads through a compiler's every structure.
    if (origin.kind == Origin::Kind::None && !asks_) return;
    own_fields_.insert(offset);
    const auto bytes = static_cast<std::uint8_t>(op.size / 8);
    if (asks_ && gpr(op.mem.base) < kGprs && handed_[gpr(op.mem.base)]) {
        std::uint8_t& widest = fills_[current_][offset];
        widest = std::max(widest, bytes);
    }
    const bool copy = insn.mnemonic == ZYDIS_MNEMONIC_MOV;
    const auto [field, first] = fields_.try_emplace(offset);
    if (first) {
        field->second.origin = copy ? origin : Origin{};
    } else if (!copy || field->second.origin != origin) {
        field->second.origin = Origin{};
    }
    field->second.writers.insert(at);
    field->second.bytes = std::max(field->second.bytes, bytes);
}

void ValueFlow::follow_objects(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                               HandedObject& handed) {
    for (std::uint8_t i = 0; i < insn.operand_count; ++i) {
        const ZydisDecodedOperand& op = ops[i];
        if (op.type != ZYDIS_OPERAND_TYPE_REGISTER ||
            (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) == 0) {
            continue;
        }
        const std::size_t to = gpr(op.reg.value);
        if (to >= kGprs) continue;
        // A copy of the handed object's address still points at it.
        const bool copy = insn.mnemonic == ZYDIS_MNEMONIC_MOV && i == 0 && op.size == 64 &&
                          ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                          gpr(ops[1].reg.value) < kGprs && handed_[gpr(ops[1].reg.value)];
        handed_[to] = copy;
        if (to != gpr(ZYDIS_REGISTER_RDI)) continue;
        // `lea C(base), %rdi`, or `add $C, %rdi`: the object a callee fills starts C bytes
        // into the caller's.
        std::int32_t offset = 0;
        handed.known = insn.mnemonic == ZYDIS_MNEMONIC_LEA && field_offset(ops[1], offset);
        if (insn.mnemonic == ZYDIS_MNEMONIC_ADD && i == 0 && op.size == 64 &&
            ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && ops[1].imm.value.s > 0 &&
            ops[1].imm.value.s < kFarthestField) {
            handed.known = true;
            offset = static_cast<std::int32_t>(ops[1].imm.value.s);
        }
        handed.offset = offset;
    }
}

void ValueFlow::note_picked_table(const ZydisDecodedInstruction& insn,
                                  const ZydisDecodedOperand* ops, const State& state,
                                  std::uint64_t next) {
    if ((insn.meta.category != ZYDIS_CATEGORY_CALL &&
         insn.meta.category != ZYDIS_CATEGORY_UNCOND_BR) ||
        ops[0].type != ZYDIS_OPERAND_TYPE_MEMORY || ops[0].mem.index == ZYDIS_REGISTER_NONE ||
        !state.value[widest(ops[0].mem.index)]) {
        return;
    }
    const ZydisDecodedOperand& op = ops[0];
    const auto disp = static_cast<std::uint64_t>(op.mem.disp.value);
    const std::size_t base = gpr(op.mem.base);
    std::uint64_t table = 0;
    if (op.mem.base == ZYDIS_REGISTER_NONE) {
        table = disp;  // absolute, in a program not built position-independent
    } else if (op.mem.base == ZYDIS_REGISTER_RIP) {
        table = next + disp;
    } else if (base < kGprs && state.known[base] && state.addressed[base]) {
        table = state.constants[base] + disp;
    }
    if (table != 0) picked_tables[table].insert(current_);
}

void ValueFlow::fill_fields(std::uint64_t at, std::uint64_t target, std::int32_t offset) {
    const auto filled = fills_.find(target);
    if (filled == fills_.end()) return;
    for (const auto& [k, bytes] : filled->second) {
        const std::int64_t where = std::int64_t{offset} + k;
        if (k < 0 || k >= kFilledReach || where <= -kFarthestField || where >= kFarthestField) {
            continue;
        }
        // What it writes there is the processor's answer, by a writer no instruction of this
        // file is: the call, once for each field.
        Field& field = fields_[static_cast<std::int32_t>(where)];
        const std::uint64_t writer =
            (std::uint64_t{1} << 63U) | (at << 12U) | static_cast<std::uint64_t>(k);
        if (field.writers.insert(writer).second) field.origin = Origin{};
        field.bytes = std::max(field.bytes, bytes);
    }
}

bool ValueFlow::field_origin(const ZydisDecodedOperand& op, Origin& origin) const {
    std::int32_t offset = 0;
    if (!field_offset(op, offset)) return false;
    // A test of one bit reads the byte that holds it: GCC tests bit 15 of an int at 0x3a0
    // with `testb $0x80, 0x3a1(reg)`.
    const std::int32_t bytes = op.size / 8;
    for (std::int32_t k = 0; k < 8 && k + bytes <= 8; ++k) {
        if (!holds_capability(offset - k)) continue;
        const Field& field = fields_.at(offset - k);
        if (k > 0 && k + bytes > field.bytes) return false;
        origin = field.origin;
        origin.shift = static_cast<std::uint8_t>(origin.shift + 8 * k);
        origin.mask = (origin.mask >> (8 * k)) & width_mask(op.size);
        return true;
    }
    return false;
}

void ValueFlow::hand_on(std::uint64_t target, const State& state) {
    const std::bitset<kGprs> addresses = state.known & state.addressed;
    if (state.value.none() && state.pointer.none() && state.slot_count == 0 && addresses.none()) {
        return;
    }
    State& to = arguments_[target];
    // An address every caller seen hands in the same register; the first caller brings it.
    // What a value came from joins as two paths do.
    if (!to.reached) {
        to.addressed = addresses;
        to.constants = state.constants;
        to.reached = true;
    } else {
        for (std::size_t r = 0; r < kGprs; ++r) {
            if (to.addressed[r] && (!addresses[r] || to.constants[r] != state.constants[r])) {
                to.addressed[r] = false;
            }
        }
    }
    to.join_registers(state);
    for (std::uint8_t k = 0; k < state.slot_count; ++k) to.add_slot(state.slots[k]);
}

void ValueFlow::hand_slots(const State& from, std::int64_t above, State& to) {
    to.slot_count = 0;
    if (!from.depth_known) return;
    for (std::uint8_t k = 0; k < from.slot_count; ++k) {
        Slot s = from.slots[k];
        if (!from_entry(s.key)) continue;
        // A call hands on only the caller's own frame, where its stack arguments are; what
        // its own caller handed it stays there. Handed on, every callee's callees received
        // it again, a level a round: 110,000 slots in libxul after 24 rounds.
        if (above != 0 && slot_offset(s.key) >= 0) continue;
        s.key = slot_key(kFromEntry, slot_offset(s.key) + from.depth + above);
        to.add_slot(s);
    }
}

FunctionChecks ValueFlow::checks(const CodeFunction& f, const FunctionGraph& graph) {
    asks_ = std::binary_search(askers_.begin(), askers_.end(), f.start);
    own_writes_.clear();
    own_fields_.clear();
    current_ = f.start;
    handed_.reset();
    if (asks_) handed_[gpr(ZYDIS_REGISTER_RDI)] = true;
    std::vector<State> entry(graph.blocks.size());
    const auto handed = arguments_.find(f.start);
    const std::size_t first = graph.block_at(f.start);
    // Nothing is known of the registers a caller hands over.
    if (first < graph.blocks.size()) entry[first].reached = true;
    if (handed != arguments_.end() && first < graph.blocks.size()) {
        entry[first].value = handed->second.value;
        entry[first].pointer = handed->second.pointer;
        entry[first].known = handed->second.addressed;
        entry[first].addressed = handed->second.addressed;
        entry[first].constants = handed->second.constants;
        entry[first].origins = handed->second.origins;
        entry[first].slots = handed->second.slots;
        entry[first].slot_count = handed->second.slot_count;
    }
    FunctionChecks found;
    // Each block once, and again when what flows into it changed, at most four times.
    std::deque<std::size_t> work;
    std::vector<std::uint8_t> runs(graph.blocks.size(), 0);
    std::vector<std::uint8_t> waiting(graph.blocks.size(), 1);
    // A branch goes one way only where every state that reached it was run and said so.
    std::vector<std::uint8_t> undecided(graph.blocks.size(), 0);
    for (std::size_t i = 0; i < graph.blocks.size(); ++i) work.push_back(i);
    while (!work.empty()) {
        const std::size_t i = work.front();
        work.pop_front();
        waiting[i] = 0;
        ++runs[i];
        const CodeBlock& block = graph.blocks[i];
        State state = entry[i];
        bool returns_taint = false;
        bool passes_taint = false;
        const bool tests =
            run(block, state, returns_taint, passes_taint, found) && block.conditional;
        if (tests) {
            found.branches[i] = flags_.check;
            if (const auto side = passed_side(flags_.sense, last_)) {
                found.passed[i] = *side;
            } else {
                found.passed.erase(i);
            }
        } else {
            found.branches.erase(i);
            found.passed.erase(i);
        }
        if (block.conditional && block.successor_count == 2 && undecided[i] == 0) {
            const auto way = zero_ ? way_of(last_, *zero_) : std::nullopt;
            const auto seen = found.decided.find(i);
            if (way && (seen == found.decided.end() || seen->second == *way)) {
                found.decided[i] = *way;
            } else {
                undecided[i] = 1;
                found.decided.erase(i);
            }
        }
        // Only a test of the processor's answer itself: what follows a test of a derived
        // value would spread through every caller of every function that returns a flag.
        state.implicit = tests && flags_.sourced;
        if (returns_taint) returners.insert(f.start);
        if (passes_taint) passers.insert(f.start);
        for (std::uint32_t k = 0; k < block.successor_count; ++k) {
            const std::uint32_t to = graph.successors[block.first_successor + k];
            if (to >= graph.blocks.size()) {
                const std::uint64_t exit = graph.exits[to - graph.blocks.size()];
                State jumped = state;
                hand_slots(state, 0, jumped);
                hand_on(exit, jumped);
                // A tail call returns what the callee returns: a PLT entry its function's.
                if (returners.count(exit) != 0) returners.insert(f.start);
                if (passers.count(exit) != 0) {
                    const auto [taint, fresh] = handed_arguments(state);
                    if (fresh) {
                        returners.insert(f.start);
                    } else if (taint) {
                        passers.insert(f.start);
                    }
                }
                continue;
            }
            if (!entry[to].join(state)) continue;
            if (waiting[to] == 0 && runs[to] < 4) {
                waiting[to] = 1;
                work.push_back(to);
            } else if (waiting[to] == 0) {
                undecided[to] = 1;
                found.decided.erase(to);
            }
        }
    }
    std::sort(found.selects.begin(), found.selects.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    found.selects.erase(
        std::unique(found.selects.begin(), found.selects.end(),
                    [](const auto& a, const auto& b) { return a.first == b.first; }),
        found.selects.end());
    // A function that stores the processor's answer in a field, and elsewhere what its caller
    // asked for instead (libpostproc's cpuCaps, taken from av_get_cpu_flags() or from the
    // flags it is handed), makes the field a capability value by every write it makes there.
    for (const auto& [offset, at] : own_writes_) {
        if (own_fields_.count(offset) == 0) continue;
        Field& field = fields_[offset];
        if (field.writers.insert(at).second) field.origin = Origin{};
    }
    return found;
}

bool ValueFlow::memory_address(const ZydisDecodedOperand& op, const State& state,
                               std::uint64_t next, std::uint64_t& address, bool access) const {
    const auto disp = static_cast<std::uint64_t>(op.mem.disp.value);
    if (op.mem.index != ZYDIS_REGISTER_NONE) return false;
    // A thread's own block, at the same offsets in every thread and no address of the file.
    if (op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS) return false;
    if (op.mem.base == ZYDIS_REGISTER_RIP) {
        address = next + disp;
        return true;
    }
    if (op.mem.base == ZYDIS_REGISTER_NONE) {
        address = disp;  // absolute, in a program not built position-independent
        return true;
    }
    const std::size_t base = gpr(op.mem.base);
    if (base < kGprs && state.pointer[widest(op.mem.base)] &&
        kind_of(state.origins[base]) == Origin::Kind::Memory) {
        address = origin_of(state.origins[base]).address + disp;
        return true;
    }
    // Not for LEA: an offset from an address may point past its object, at the next (an
    // array's end at the variable after it).
    if (base < kGprs && state.known[base] && state.addressed[base] && access) {
        address = state.constants[base] + disp;
        return true;
    }
    return false;
}

Check ValueFlow::check_of(const Origin& origin, std::uint64_t bits) const {
    Check check;
    check.unproven = true;
    // A flag set behind checks, whichever of its bits the test reads.
    if (origin.kind == Origin::Kind::Memory && stores.count(origin.address) == 0 &&
        words_.source_at(origin.address).first == nullptr) {
        if (const Check* flag = words_.flag(origin.address); flag != nullptr) return *flag;
    }
    const int count = __builtin_popcountll(bits);
    if (origin.kind == Origin::Kind::None || origin.kind == Origin::Kind::Xcr0 ||
        origin.kind == Origin::Kind::Returned || count == 0 || count > kMostBitsOfOneCheck) {
        return check;
    }
    const auto [source, base] = origin.kind == Origin::Kind::Memory
                                    ? words_.source_at(origin.address)
                                    : std::pair<const CapabilitySource*, std::uint64_t>{};
    if (origin.kind == Origin::Kind::Memory && source == nullptr) return check;
    FeatureSet features;
    for (unsigned bit = 0; bit < 64; ++bit) {
        if (((bits >> bit) & 1U) == 0) continue;
        const IsaFeature* feature =
            origin.kind == Origin::Kind::Cpuid
                ? feature_of_cpuid_bit(origin.leaf, origin.subleaf, origin.reg, bit)
                : feature_of_bit(*source, origin.address - base + bit / 8, bit % 8);
        if (feature == nullptr) return check;
        features |= covered_by_check(*feature);
    }
    check.unproven = false;
    check.features = features;
    return check;
}

Check ValueFlow::test_of(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                         const State& state, std::uint64_t next, bool& sourced) const {
    sourced = false;
    Check unproven;
    unproven.unproven = true;
    const ZydisMnemonic m = insn.mnemonic;
    if (m != ZYDIS_MNEMONIC_TEST && m != ZYDIS_MNEMONIC_AND && m != ZYDIS_MNEMONIC_BT &&
        m != ZYDIS_MNEMONIC_CMP && m != ZYDIS_MNEMONIC_OR) {
        return unproven;
    }
    const ZydisDecodedOperand& subject = ops[0];
    Origin origin;
    if (subject.type == ZYDIS_OPERAND_TYPE_REGISTER) {
        const std::size_t r = gpr(subject.reg.value);
        if (r >= kGprs || !state.value[widest(subject.reg.value)]) return unproven;
        origin = origin_of(state.origins[r]);
    } else if (subject.type == ZYDIS_OPERAND_TYPE_MEMORY) {
        std::uint64_t address = 0;
        if (!memory_address(subject, state, next, address)) {
            if (!field_origin(subject, origin)) return unproven;
        } else if (const auto stored = stores.find(address);
                   stored != stores.end() && stored->second.origin.kind != Origin::Kind::None) {
            origin = stored->second.origin;
        } else if (words_.holds(address)) {
            origin.kind = Origin::Kind::Memory;
            origin.address = address;
        }
    }
    // A capability function's answer is a derived value here: its callers are everywhere.
    sourced = origin.kind != Origin::Kind::None && origin.kind != Origin::Kind::Returned;
    origin.mask &= width_mask(subject.size);
    const ZydisDecodedOperand* imm = immediate_of(insn, ops);
    std::uint64_t bits = 0;
    if (m == ZYDIS_MNEMONIC_BT && imm != nullptr) {
        bits = imm->imm.value.u < 64 ? std::uint64_t{1} << imm->imm.value.u : 0;
    } else if ((m == ZYDIS_MNEMONIC_TEST || m == ZYDIS_MNEMONIC_AND) && imm != nullptr) {
        bits = imm->imm.value.u;
    } else if ((m == ZYDIS_MNEMONIC_CMP && imm != nullptr) ||
               (insn.operand_count_visible == 2 && ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                subject.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                ops[1].reg.value == subject.reg.value)) {
        // A comparison, or a register tested against itself: whatever bits it still holds.
        bits = ~std::uint64_t{0};
    } else {
        return unproven;
    }
    return check_of(origin, (bits & origin.mask) << origin.shift);
}

bool ValueFlow::writes_constant(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                                const State& state) {
    if (insn.operand_count_visible < 2) return false;
    const ZydisDecodedOperand& from = ops[1];
    switch (insn.mnemonic) {
        case ZYDIS_MNEMONIC_MOV:
        case ZYDIS_MNEMONIC_MOVZX:
        case ZYDIS_MNEMONIC_MOVSX:
        case ZYDIS_MNEMONIC_MOVSXD: {
            if (from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) return true;
            const std::size_t g =
                from.type == ZYDIS_OPERAND_TYPE_REGISTER ? gpr(from.reg.value) : kGprs;
            return g < kGprs && state.known[g];
        }
        case ZYDIS_MNEMONIC_XOR:
        case ZYDIS_MNEMONIC_SUB:
            return ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                   from.type == ZYDIS_OPERAND_TYPE_REGISTER && ops[0].reg.value == from.reg.value;
        case ZYDIS_MNEMONIC_OR:
        case ZYDIS_MNEMONIC_BTS:
            // A constant bit set in what the register held: libjpeg-turbo's
            // `or $JSIMD_AVX2, %edi`, one bit a check at a time. Not a count moved on by a
            // constant, nor bits masked off: a loop's own counter is no flag, nor Go's memmove
            // aligning its destination with `and $-32, %rdi`.
            return ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                   from.type == ZYDIS_OPERAND_TYPE_IMMEDIATE;
        case ZYDIS_MNEMONIC_LEA:
            return from.mem.base == ZYDIS_REGISTER_RIP;
        default:
            return false;
    }
}

std::pair<bool, bool> ValueFlow::handed_arguments(const State& state) {
    bool taint = false;
    bool fresh = false;
    for (const ZydisRegister r : kArguments) {
        const bool held = state.value[r] || state.pointer[r];
        taint = taint || held;
        fresh = fresh || (held && state.fresh[r]);
    }
    return {taint, fresh};
}

ValueFlow::Sense ValueFlow::sense_of(const ZydisDecodedInstruction& insn,
                                     const ZydisDecodedOperand* ops) {
    const ZydisDecodedOperand* imm = immediate_of(insn, ops);
    switch (insn.mnemonic) {
        case ZYDIS_MNEMONIC_TEST:
        case ZYDIS_MNEMONIC_AND:
            return Sense::NonZero;
        case ZYDIS_MNEMONIC_BT:
            return imm != nullptr ? Sense::Carry : Sense::Unknown;
        case ZYDIS_MNEMONIC_CMP:
            // Against 0, whether anything is set; against another constant, whether the value
            // is that one: Go's `CMPB X86HasAVX2, $1`, zstd's `cmp $0x108, %ebx`.
            if (imm == nullptr) return Sense::Unknown;
            return imm->imm.value.u == 0 ? Sense::NonZero : Sense::Zero;
        default:
            return Sense::Unknown;
    }
}

std::optional<std::uint8_t> ValueFlow::passed_side(Sense sense, ZydisMnemonic jump) {
    constexpr std::uint8_t kJumped = 0;
    constexpr std::uint8_t kNext = 1;
    switch (sense) {
        case Sense::Zero:
            if (jump == ZYDIS_MNEMONIC_JZ) return kJumped;
            if (jump == ZYDIS_MNEMONIC_JNZ) return kNext;
            break;
        case Sense::NonZero:
            if (jump == ZYDIS_MNEMONIC_JNZ) return kJumped;
            if (jump == ZYDIS_MNEMONIC_JZ) return kNext;
            break;
        case Sense::Carry:
            if (jump == ZYDIS_MNEMONIC_JB) return kJumped;
            if (jump == ZYDIS_MNEMONIC_JNB) return kNext;
            break;
        case Sense::Unknown:
            break;
    }
    return std::nullopt;
}

void ValueFlow::move_rsp(State& state, std::int64_t down) {
    // A stack deeper than any real function's, in a loop that pushes or in bytes that only
    // look like code, is one whose depth is no longer known.
    constexpr std::int64_t kDeepest = std::int64_t{1} << 28;
    const std::int64_t depth = std::int64_t{state.depth} + down;
    if (!state.depth_known || depth > kDeepest || depth < -kDeepest) {
        state.depth_known = false;
        return;
    }
    state.depth = static_cast<std::int32_t>(depth);
}

bool ValueFlow::move_stack(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                           State& state) {
    const ZydisDecodedOperand& op = ops[0];
    if (insn.mnemonic == ZYDIS_MNEMONIC_PUSH) {
        // zstd hands its flags on the stack with `push %r9`.
        Slot pushed;
        bool held = false;
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && gpr(op.reg.value) < kGprs) {
            const std::size_t g = gpr(op.reg.value);
            held = state.value[widest(op.reg.value)];
            pushed.origin = state.origins[g];
        } else if (const std::int64_t key = stack_slot(op, state.depth, state.depth_known);
                   key != 0 && state.slot(key) != nullptr) {
            held = true;
            pushed = *state.slot(key);
        }
        move_rsp(state, 8);
        pushed.key = slot_key(kFromEntry, -std::int64_t{state.depth});
        if (held && state.depth_known) {
            state.add_slot(pushed);
        } else {
            state.drop_slot(pushed.key);
        }
        return true;
    }
    if (insn.mnemonic == ZYDIS_MNEMONIC_POP) {
        const Slot* popped = state.depth_known
                                 ? state.slot(slot_key(kFromEntry, -std::int64_t{state.depth}))
                                 : nullptr;
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && gpr(op.reg.value) < kGprs) {
            const std::size_t g = gpr(op.reg.value);
            const ZydisRegister r = widest(op.reg.value);
            state.value[r] = popped != nullptr;
            state.fresh[r] = popped != nullptr;
            state.origins[g] = popped != nullptr ? popped->origin : kNoOrigin;
            state.pointer[r] = false;
            state.known[g] = false;
            state.addressed[g] = false;
        }
        move_rsp(state, -8);
        return true;
    }
    if (insn.operand_count_visible > 0 && op.type == ZYDIS_OPERAND_TYPE_REGISTER &&
        op.reg.value == ZYDIS_REGISTER_RSP && (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0) {
        const ZydisDecodedOperand* imm = immediate_of(insn, ops);
        const bool by_constant =
            imm != nullptr && imm->imm.value.s > -(1 << 24) && imm->imm.value.s < (1 << 24);
        if (insn.mnemonic == ZYDIS_MNEMONIC_SUB && by_constant) {
            move_rsp(state, imm->imm.value.s);
        } else if (insn.mnemonic == ZYDIS_MNEMONIC_ADD && by_constant) {
            move_rsp(state, -imm->imm.value.s);
        } else if (insn.mnemonic == ZYDIS_MNEMONIC_LEA && ops[1].mem.base == ZYDIS_REGISTER_RSP &&
                   ops[1].mem.index == ZYDIS_REGISTER_NONE) {
            move_rsp(state, -ops[1].mem.disp.value);
        } else {
            state.depth_known = false;  // realigned, or restored from the frame
        }
    } else if (insn.mnemonic == ZYDIS_MNEMONIC_LEAVE || insn.mnemonic == ZYDIS_MNEMONIC_ENTER) {
        state.depth_known = false;
    }
    return false;
}

// Runs the block's instructions over `state`; returns whether the flags at its end come from
// a capability value, with what they test in flags_.
bool ValueFlow::run(const CodeBlock& block, State& state, bool& returns_taint, bool& passes_taint,
                    FunctionChecks& found) {
    flags_ = state.flags;
    const ImageSection* section = image_.code_section(block.start);
    if (section == nullptr) return false;
    HandedObject handed;
    zero_.reset();
    for (std::uint64_t ip = block.start; ip < block.end;) {
        const std::string_view rest = section->bytes.substr(ip - section->address);
        ZydisDecodedInstruction insn;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops{};
        if (!ZYAN_SUCCESS(
                ZydisDecoderDecodeFull(&decoder_, rest.data(), rest.size(), &insn, ops.data()))) {
            break;
        }
        const std::uint64_t at = ip;
        const std::uint64_t next = ip + insn.length;
        ip = next;
        last_ = insn.mnemonic;
        if (insn.meta.category == ZYDIS_CATEGORY_CALL) {
            zero_.reset();
        } else if (insn.cpu_flags != nullptr &&
                   (insn.cpu_flags->modified & ZYDIS_CPUFLAG_ZF) != 0) {
            zero_ = zero_of(insn, ops.data(), state);
        }
        if (FieldAccess access; field_access(insn, access) && access.writes) {
            own_writes_.emplace_back(access.offset, at);
        }
        follow_objects(insn, ops.data(), handed);
        if (insn.meta.category == ZYDIS_CATEGORY_RET && state.value[ZYDIS_REGISTER_RAX]) {
            (state.fresh[ZYDIS_REGISTER_RAX] ? returns_taint : passes_taint) = true;
        }
        note_picked_table(insn, ops.data(), state, next);
        if (move_stack(insn, ops.data(), state)) continue;
        if (insn.meta.category == ZYDIS_CATEGORY_CALL) {
            const bool relative = (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
            if (relative && handed.known) {
                fill_fields(at, next + static_cast<std::uint64_t>(insn.raw.imm[0].value.s),
                            handed.offset);
            }
            handed.known = false;
            // A call through a GOT slot (-fno-plt) is known by the slot.
            const bool through_slot = !relative && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                                      ops[0].mem.base == ZYDIS_REGISTER_RIP;
            // Or through a register that holds a function's address, loaded from data the
            // loader fills with it: libwebp calls its VP8GetCPUInfo hook so.
            const std::size_t held =
                ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER ? gpr(ops[0].reg.value) : kGprs;
            std::uint64_t hook = 0;
            const bool through_hook = !relative && !through_slot &&
                                      ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY &&
                                      memory_address(ops[0], state, next, hook);
            const std::uint64_t target =
                relative       ? next + static_cast<std::uint64_t>(insn.raw.imm[0].value.s)
                : through_slot ? next + static_cast<std::uint64_t>(ops[0].mem.disp.value)
                : through_hook ? image_.relocated(hook)
                : held < kGprs && state.known[held] ? state.constants[held]
                                                    : 0;
            if (relative) {
                State arguments;
                for (const ZydisRegister r : kArguments) {
                    arguments.value[r] = state.value[r];
                    arguments.pointer[r] = state.pointer[r];
                    // An object's address handed to what fills it: a C++ constructor's `this`.
                    const std::size_t g = gpr(r);
                    arguments.known[g] = state.known[g];
                    arguments.addressed[g] = state.addressed[g];
                    arguments.constants[g] = state.constants[g];
                    arguments.origins[g] = state.origins[g];
                }
                // Arguments past the registers' go on the stack, 8 bytes further from the
                // callee's RSP for the return address the call pushes.
                hand_slots(state, 8, arguments);
                hand_on(target, arguments);
            }
            const std::size_t di = gpr(ZYDIS_REGISTER_RDI);
            const bool tls =
                tls_getters.count(target) != 0 && state.known[di] && state.addressed[di];
            const std::uint64_t variable = state.constants[di];
            // What a function that passes its arguments back returns is what they were.
            const auto [handed_taint, handed_fresh] = handed_arguments(state);
            const bool passes = target != 0 && passers.count(target) != 0;
            for (const ZydisRegister r : kClobbered) {
                state.value[r] = false;
                state.fresh[r] = false;
                state.pointer[r] = false;
                state.origins[gpr(r)] = kNoOrigin;
                state.known[gpr(r)] = false;
            }
            if (tls) {
                // The variable stands at its GOT entry's address: each thread's copy alike.
                const std::size_t ax = gpr(ZYDIS_REGISTER_RAX);
                state.known[ax] = true;
                state.addressed[ax] = true;
                state.constants[ax] = variable;
            }
            if (const auto constant = target != 0 ? constant_return(target) : std::nullopt) {
                const std::size_t ax = gpr(ZYDIS_REGISTER_RAX);
                state.known[ax] = true;
                state.addressed[ax] = false;
                state.constants[ax] = *constant;
            }
            const bool returns = target != 0 && returners.count(target) != 0;
            state.value[ZYDIS_REGISTER_RAX] = returns || (passes && handed_taint);
            state.fresh[ZYDIS_REGISTER_RAX] = returns || (passes && handed_fresh);
            // The answer itself comes from a source the table names or from a function that
            // asks; what a function returns that only passes on another's is derived, and a
            // browser has thousands of those.
            if (state.value[ZYDIS_REGISTER_RAX] &&
                (answering.count(target) != 0 ||
                 std::binary_search(askers_.begin(), askers_.end(), target))) {
                state.origins[gpr(ZYDIS_REGISTER_RAX)] = kReturnedOrigin;
            }
            if (relative && std::binary_search(askers_.begin(), askers_.end(), target)) {
                state.stack_filled = true;
            }
            flags_ = Flags{};
            continue;
        }
        if (insn.mnemonic == ZYDIS_MNEMONIC_XGETBV) {
            // XCR0: which register state the system enabled, AVX's and AVX-512's among them.
            // Its bits name no feature of the table, so a test of them shows no bit.
            for (const ZydisRegister reg : {ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RDX}) {
                state.value[reg] = true;
                state.fresh[reg] = true;
                state.pointer[reg] = false;
                state.known[gpr(reg)] = false;
                state.origins[gpr(reg)] = kXcr0Origin;
            }
            flags_ = Flags{};
            continue;
        }
        if (insn.mnemonic == ZYDIS_MNEMONIC_CPUID) {
            // What leaf and subleaf it asks, where constants say so; EAX, EBX, ECX and EDX
            // then hold that leaf's registers.
            const std::size_t ax = gpr(ZYDIS_REGISTER_RAX);
            const std::size_t cx = gpr(ZYDIS_REGISTER_RCX);
            const bool leaf_known = state.known[ax];
            const auto leaf = static_cast<std::uint32_t>(state.constants[ax]);
            const auto subleaf =
                state.known[cx] ? static_cast<std::uint32_t>(state.constants[cx]) : 0U;
            const std::array<std::pair<ZydisRegister, CpuidRegister>, 4> outputs{
                {{ZYDIS_REGISTER_RAX, CpuidRegister::Eax},
                 {ZYDIS_REGISTER_RBX, CpuidRegister::Ebx},
                 {ZYDIS_REGISTER_RCX, CpuidRegister::Ecx},
                 {ZYDIS_REGISTER_RDX, CpuidRegister::Edx}}};
            for (const auto& [reg, which] : outputs) {
                state.value[reg] = true;
                state.fresh[reg] = true;
                state.pointer[reg] = false;
                state.known[gpr(reg)] = false;
                Origin o;
                if (leaf_known) {
                    o.kind = Origin::Kind::Cpuid;
                    o.leaf = leaf;
                    o.subleaf = subleaf;
                    o.reg = which;
                    o.mask = 0xFFFFFFFFU;
                }
                state.origins[gpr(reg)] = intern(o);
            }
            continue;
        }
        // What a tainted test selects (SETcc, CMOVcc, ADC) is tainted too.
        bool reads_taint =
            flags_.tainted && insn.cpu_flags != nullptr && insn.cpu_flags->tested != 0;
        if (reads_taint && insn.meta.category == ZYDIS_CATEGORY_CMOV) {
            found.selects.emplace_back(at, flags_.check);
        }
        // Capability bits, rather than a word's address, are what a store makes a word of.
        bool reads_value = reads_taint;
        // Loaded from memory, or from what the function found itself, not only handed over.
        bool reads_fresh = reads_taint && flags_.fresh;
        bool memory_is_word = false;
        bool loads_pointer = false;
        Origin loaded;  // what a load or a move brings into its destination
        std::uint64_t pointed = 0;
        std::uint64_t slot_address = 0;  // what a load from a GOT entry brings
        for (std::uint8_t i = 0; i < insn.operand_count_visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            const bool reads = (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ) != 0;
            if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && reads) {
                const ZydisRegister r = widest(op.reg.value);
                reads_taint = reads_taint || state.value[r] || state.pointer[r];
                reads_value = reads_value || state.value[r];
                reads_fresh =
                    reads_fresh || ((state.value[r] || state.pointer[r]) && state.fresh[r]);
                if (i > 0 && gpr(r) < kGprs) loaded = origin_of(state.origins[gpr(r)]);
            } else if (const std::int64_t key = stack_slot(op, state.depth, state.depth_known);
                       key != 0) {
                // A local variable: what was stored there comes back.
                const Slot* held = state.slot(key);
                if (reads && insn.mnemonic != ZYDIS_MNEMONIC_LEA &&
                    (state.stack_filled || held != nullptr)) {
                    reads_taint = true;
                    reads_value = true;
                    reads_fresh = true;
                    if (held != nullptr) loaded = origin_of(held->origin);
                }
            } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                       (op.mem.base == ZYDIS_REGISTER_RSP || op.mem.base == ZYDIS_REGISTER_RBP) &&
                       op.mem.index == ZYDIS_REGISTER_NONE) {
                // The stack, where RSP's distance from its entry value is lost: no slot known.
                if (reads && insn.mnemonic != ZYDIS_MNEMONIC_LEA && state.stack_filled) {
                    reads_taint = true;
                    reads_value = true;
                    reads_fresh = true;
                }
            } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                std::uint64_t address = 0;
                const bool fixed =
                    memory_address(op, state, next, address, insn.mnemonic != ZYDIS_MNEMONIC_LEA);
                const bool rip = op.mem.base == ZYDIS_REGISTER_RIP;
                if (rip && words_.points(address) && insn.mnemonic == ZYDIS_MNEMONIC_MOV) {
                    loads_pointer = true;
                    pointed = words_.target(address);
                    if (pointed != 0) continue;
                }
                // A GOT entry that the loader fills with a word's address; or a slot it fills
                // with another address of this file, which the register then holds.
                const std::uint64_t slot_value = fixed ? image_.relocated(address) : 0;
                if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && rip && slot_value != 0 &&
                    words_.holds(slot_value)) {
                    loads_pointer = true;
                    pointed = slot_value;
                    continue;
                }
                if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && slot_value != 0) {
                    slot_address = slot_value;
                }
                const bool word = (fixed && words_.holds(address)) ||
                                  (!rip && op.mem.base != ZYDIS_REGISTER_NONE &&
                                   state.pointer[widest(op.mem.base)]);
                memory_is_word = memory_is_word || word;
                // A field that holds capability values, through whatever object it is in.
                Origin field;
                if (!fixed && !word && reads && insn.mnemonic != ZYDIS_MNEMONIC_LEA &&
                    field_origin(op, field)) {
                    reads_taint = true;
                    reads_value = true;
                    reads_fresh = true;
                    loaded = field;
                }
                if (insn.mnemonic != ZYDIS_MNEMONIC_LEA) {
                    reads_taint = reads_taint || word;
                    // Through a pointer the caller handed over, what it points at is the
                    // caller's as much as the pointer.
                    const bool through_handed = !fixed && op.mem.base != ZYDIS_REGISTER_NONE &&
                                                !state.fresh[widest(op.mem.base)];
                    reads_fresh = reads_fresh || (word && !through_handed);
                    if (fixed && reads) {
                        const auto stored = stores.find(address);
                        if (stored != stores.end() &&
                            stored->second.origin.kind != Origin::Kind::None) {
                            loaded = stored->second.origin;
                        } else if (word) {
                            loaded.kind = Origin::Kind::Memory;
                            loaded.address = address;
                            loaded.mask = width_mask(op.size);
                        }
                    }
                } else if (fixed) {
                    pointed = address;
                }
            } else if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
                       insn.mnemonic == ZYDIS_MNEMONIC_MOV && words_.holds(op.imm.value.u)) {
                // A word's absolute address, in a program not built position-independent.
                memory_is_word = true;
                pointed = op.imm.value.u;
            }
        }
        if (insn.cpu_flags != nullptr && insn.cpu_flags->modified != 0) {
            flags_.tainted = reads_taint;
            flags_.check =
                reads_taint ? test_of(insn, ops.data(), state, next, flags_.sourced) : Check{};
            if (!reads_taint) flags_.sourced = false;
            flags_.fresh = reads_taint && reads_fresh;
            flags_.sense = flags_.sourced ? sense_of(insn, ops.data()) : Sense::Unknown;
        }
        for (std::uint8_t i = 0; i < insn.operand_count_visible && reads_value; ++i) {
            const std::int64_t key = stack_slot(ops[i], state.depth, state.depth_known);
            if (key != 0 && (ops[i].actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0) {
                state.add_slot(Slot{key, intern(loaded)});
            }
        }
        // One side of a capability test sets what it writes as a constant (`x = 1`, `x |= 4`)
        // by the check; what it computes or copies it would compute on either side, and taken
        // for the check, a copy made there carried it into every caller of Go's memmove.
        const bool sets = state.implicit && writes_constant(insn, ops.data(), state);
        // A constant stored on one side of a capability test is a flag too: through RIP the
        // gates find it (a Set event); through an object's address, here (CPUInfo's bAES).
        if (reads_value || sets) {
            for (std::uint8_t i = 0; i < insn.operand_count_visible; ++i) {
                const ZydisDecodedOperand& op = ops[i];
                std::uint64_t unused = 0;
                if (op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                    (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0 &&
                    !memory_address(op, state, next, unused)) {
                    note_field_write(at, insn, op, loaded);
                }
                std::uint64_t address = 0;
                // Through RIP, or through an address a register holds: Rust's std reaches its
                // statics through GOT entries, std_detect's cache among them, and libraries
                // their thread-local variables through __tls_get_addr.
                const std::size_t base =
                    op.type == ZYDIS_OPERAND_TYPE_MEMORY ? gpr(op.mem.base) : kGprs;
                const bool through_address =
                    base < kGprs && state.known[base] && state.addressed[base];
                if (op.type == ZYDIS_OPERAND_TYPE_MEMORY &&
                    (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0 &&
                    ((op.mem.base == ZYDIS_REGISTER_RIP && reads_value) || through_address) &&
                    memory_address(op, state, next, address)) {
                    // The address itself is made a word too, since the code that reaches the
                    // variable takes that one.
                    if (through_address) stores.try_emplace(state.constants[base]);
                    // A copy of a CPUID register keeps saying which bits it holds.
                    const bool copy = insn.mnemonic == ZYDIS_MNEMONIC_MOV &&
                                      loaded.kind == Origin::Kind::Cpuid && loaded.shift == 0;
                    // Only the bytes it writes, through RIP: Go's flags stand a byte apart
                    // among the runtime's others. An object's answers stand side by side
                    // (CPUInfo's bools), and are taken a word at a time.
                    const std::uint32_t width =
                        through_address ? 8 : std::max<std::uint32_t>(1, op.size / 8U);
                    const auto [stored, added] = stores.try_emplace(address, Stored{{}, width});
                    if (!added) stored->second.width = std::max(stored->second.width, width);
                    stored->second.origin = copy ? loaded : Origin{};
                }
            }
        }
        const bool moves =
            insn.mnemonic == ZYDIS_MNEMONIC_MOV || insn.mnemonic == ZYDIS_MNEMONIC_MOVZX ||
            insn.mnemonic == ZYDIS_MNEMONIC_MOVSX || insn.mnemonic == ZYDIS_MNEMONIC_MOVSXD;
        const ZydisDecodedOperand* imm = immediate_of(insn, ops.data());
        for (std::uint8_t i = 0; i < insn.operand_count; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            if (op.type != ZYDIS_OPERAND_TYPE_REGISTER ||
                (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) == 0) {
                continue;
            }
            const ZydisRegister r = widest(op.reg.value);
            if (r == ZYDIS_REGISTER_RSP || r == ZYDIS_REGISTER_RFLAGS || r == ZYDIS_REGISTER_RIP) {
                continue;
            }
            // A conditional write (CMOVcc) may keep what was there.
            const bool keeps = (op.actions & ZYDIS_OPERAND_ACTION_WRITE) == 0;
            const bool now_pointer = (keeps && state.pointer[r]) || loads_pointer ||
                                     (insn.mnemonic == ZYDIS_MNEMONIC_LEA && memory_is_word) ||
                                     (insn.mnemonic == ZYDIS_MNEMONIC_MOV && pointed != 0);
            state.pointer[r] = now_pointer;
            state.value[r] = (keeps && state.value[r]) || sets ||
                             (insn.mnemonic != ZYDIS_MNEMONIC_LEA && reads_taint);
            state.fresh[r] = (keeps && state.fresh[r]) || sets || reads_fresh ||
                             (now_pointer && !keeps && (memory_is_word || loads_pointer));
            const std::size_t g = gpr(r);
            if (g >= kGprs) continue;
            // What is known of the value: a copy keeps it, AND narrows it, SHR moves it.
            OriginId& id = state.origins[g];
            // Only the first operand's unconditional write is the instruction's result.
            const bool result = i == 0 && !keeps;
            if (result && pointed != 0 && now_pointer) {
                Origin o;
                o.kind = Origin::Kind::Memory;
                o.address = pointed;
                id = intern(o);
            } else if (result && moves) {
                id = intern(loaded);
            } else if (result && insn.mnemonic == ZYDIS_MNEMONIC_AND && imm != nullptr) {
                if (id != kNoOrigin) {
                    Origin o = origin_of(id);
                    o.mask &= imm->imm.value.u;
                    id = intern(o);
                }
            } else if (result && insn.mnemonic == ZYDIS_MNEMONIC_SHR && imm != nullptr &&
                       imm->imm.value.u < 64 && id != kNoOrigin) {
                Origin o = origin_of(id);
                o.shift = static_cast<std::uint8_t>(o.shift + imm->imm.value.u);
                o.mask >>= imm->imm.value.u;
                id = intern(o);
            } else {
                id = kNoOrigin;
            }
            // Constants, for the leaf and subleaf that CPUID is asked and the branches they
            // decide.
            const std::optional<std::uint64_t> written =
                i == 0 ? constant_written(insn, ops.data()) : std::nullopt;
            // A 64-bit copy keeps what is known; LEA of a fixed address, or a load from a GOT
            // entry, gives an address.
            const std::size_t from = result && insn.mnemonic == ZYDIS_MNEMONIC_MOV &&
                                             ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                                             op.reg.value == r &&
                                             ops[1].reg.value == widest(ops[1].reg.value)
                                         ? gpr(ops[1].reg.value)
                                         : kGprs;
            if (from < kGprs) {
                state.known[g] = state.known[from];
                state.addressed[g] = state.addressed[from];
                state.constants[g] = state.constants[from];
                continue;
            }
            const bool lea = result && insn.mnemonic == ZYDIS_MNEMONIC_LEA && pointed != 0;
            const std::uint64_t address = lea ? pointed : result ? slot_address : 0;
            // In a program at a fixed address, an immediate that points into its data is one.
            const bool absolute = result && insn.mnemonic == ZYDIS_MNEMONIC_MOV && imm != nullptr &&
                                  imm->size >= 32 && points_into_data(image_, imm->imm.value.u);
            state.addressed[g] = address != 0 || absolute;
            state.known[g] = written || address != 0;
            state.constants[g] = written ? *written : address;
        }
    }
    state.flags = flags_;
    return flags_.tainted;
}

std::optional<bool> ValueFlow::zero_of(const ZydisDecodedInstruction& insn,
                                       const ZydisDecodedOperand* ops, const State& state) {
    if ((insn.mnemonic != ZYDIS_MNEMONIC_TEST && insn.mnemonic != ZYDIS_MNEMONIC_CMP) ||
        insn.operand_count_visible != 2 || ops[0].type != ZYDIS_OPERAND_TYPE_REGISTER) {
        return std::nullopt;
    }
    const auto constant = [&](const ZydisDecodedOperand& op) -> std::optional<std::uint64_t> {
        if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) return op.imm.value.u;
        if (op.type != ZYDIS_OPERAND_TYPE_REGISTER) return std::nullopt;
        // AH and its kind are the second byte of their register, not its low one.
        const ZydisRegister r = op.reg.value;
        if (r == ZYDIS_REGISTER_AH || r == ZYDIS_REGISTER_BH || r == ZYDIS_REGISTER_CH ||
            r == ZYDIS_REGISTER_DH) {
            return std::nullopt;
        }
        const std::size_t g = gpr(r);
        if (g >= kGprs || !state.known[g]) return std::nullopt;
        return state.constants[g];
    };
    const auto a = constant(ops[0]);
    const auto b = constant(ops[1]);
    if (!a || !b || ops[0].size == 0 || ops[0].size > 64) return std::nullopt;
    const std::uint64_t mask =
        ops[0].size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << ops[0].size) - 1;
    const std::uint64_t result = insn.mnemonic == ZYDIS_MNEMONIC_TEST ? *a & *b : *a - *b;
    return (result & mask) == 0;
}

std::optional<std::uint64_t> ValueFlow::constant_return(std::uint64_t function) {
    const auto [kept, added] = constant_returns_.try_emplace(function);
    if (!added) return kept->second;
    const ImageSection* section = image_.code_section(function);
    if (section == nullptr) return std::nullopt;
    // A few moves of constants and the return, with nothing between that could branch.
    std::optional<std::uint64_t> rax;
    std::uint64_t ip = function;
    for (int count = 0; count < 6 && ip - section->address < section->bytes.size(); ++count) {
        const std::string_view rest = section->bytes.substr(ip - section->address);
        ZydisDecodedInstruction insn;
        std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops{};
        if (!ZYAN_SUCCESS(
                ZydisDecoderDecodeFull(&decoder_, rest.data(), rest.size(), &insn, ops.data()))) {
            return std::nullopt;
        }
        ip += insn.length;
        if (insn.meta.category == ZYDIS_CATEGORY_RET) {
            kept->second = rax;
            return rax;
        }
        if (insn.mnemonic == ZYDIS_MNEMONIC_ENDBR64 || insn.mnemonic == ZYDIS_MNEMONIC_NOP)
            continue;
        const std::optional<std::uint64_t> written = constant_written(insn, ops.data());
        if (!written || gpr(ops[0].reg.value) >= kGprs) return std::nullopt;
        if (gpr(ops[0].reg.value) == gpr(ZYDIS_REGISTER_RAX)) rax = written;
    }
    return std::nullopt;
}

}  // namespace qvl
