// SPDX-License-Identifier: MIT
#include "flag_arguments.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>

namespace qvl {
namespace {

constexpr std::size_t kGprs = 16;
constexpr int kRsp = 4;  // RAX, RCX, RDX, RBX, RSP, ...
// The System V ABI's argument registers, in order: RDI, RSI, RDX, RCX, R8, R9.
constexpr std::array<int, 6> kArgumentRegisters{7, 6, 2, 1, 8, 9};
// What a call leaves undefined: RAX, RCX, RDX, RSI, RDI, R8 to R11.
constexpr std::array<int, 9> kCallerSaved{0, 1, 2, 6, 7, 8, 9, 10, 11};
// How many stack arguments are followed.
constexpr std::size_t kStackArguments = 16;

// The general-purpose register that `reg` is part of, or -1.
int enclosing(ZydisRegister reg) {
    const ZydisRegister big = ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
    if (big < ZYDIS_REGISTER_RAX || big > ZYDIS_REGISTER_R15) return -1;
    return static_cast<int>(big - ZYDIS_REGISTER_RAX);
}

// The same, where `reg` holds its low bits: AH..DH hold none.
int gpr(ZydisRegister reg) {
    if (reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_BH || reg == ZYDIS_REGISTER_CH ||
        reg == ZYDIS_REGISTER_DH) {
        return -1;
    }
    return enclosing(reg);
}

std::uint64_t low_bits(unsigned bits) {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// [RSP + displacement], without index or segment: a slot of the stack.
bool stack_operand(const ZydisDecodedOperand& op) {
    return op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == ZYDIS_REGISTER_RSP &&
           op.mem.index == ZYDIS_REGISTER_NONE && op.mem.segment != ZYDIS_REGISTER_FS &&
           op.mem.segment != ZYDIS_REGISTER_GS;
}

bool writes(const ZydisDecodedOperand& op) {
    return (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
}

std::uint64_t immediate(const ZydisDecodedOperand& op) {
    return op.imm.is_signed ? static_cast<std::uint64_t>(op.imm.value.s) : op.imm.value.u;
}

// Calls `reg(r)` for each general-purpose register the instruction writes but `spared` (a
// copy already set it), and `stack(displacement, bytes)` for each stack slot it writes.
template <typename Register, typename Stack>
void for_each_write(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops, int spared,
                    Register&& reg, Stack&& stack) {
    for (std::uint8_t k = 0; k < insn.operand_count; ++k) {
        const ZydisDecodedOperand& op = ops[k];
        if (!writes(op)) continue;
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
            const int r = enclosing(op.reg.value);
            // A write to AH..DH changes what the copy set.
            if (r >= 0 && (r != spared || gpr(op.reg.value) < 0)) reg(r);
        } else if (stack_operand(op)) {
            stack(op.mem.disp.value, std::max<std::int64_t>(op.size / 8, 1));
        }
    }
}

// Calls `visit(insn, ops, address)` for each instruction in [from, to); false where bytes
// there do not decode.
template <typename Visit>
bool for_each_instruction(const BinaryImage& image, std::uint64_t from, std::uint64_t to,
                          Visit&& visit) {
    const ImageSection* section = image.code_section(from);
    if (section == nullptr) return false;
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction insn;
    std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops{};
    for (std::uint64_t at = from; at < to;) {
        const std::uint64_t offset = at - section->address;
        if (offset >= section->bytes.size() ||
            !ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, section->bytes.data() + offset,
                                                 section->bytes.size() - offset, &insn,
                                                 ops.data()))) {
            return false;
        }
        if (!visit(insn, ops.data(), at)) return true;
        at += insn.length;
    }
    return true;
}

// What a register or slot holds of an argument's entry value: its low `bits` bits, of which
// only those of `mask` may be set (`flags & 1`), and above them zeros where `zero_above`.
struct Held {
    std::int8_t argument = -1;
    std::uint8_t bits = 0;
    bool zero_above = false;
    std::uint64_t mask = ~std::uint64_t{0};

    bool operator==(const Held& o) const {
        return argument == o.argument && bits == o.bits && zero_above == o.zero_above &&
               mask == o.mask;
    }
    bool operator!=(const Held& o) const { return !(*this == o); }
    // As an operand `width` bits wide.
    [[nodiscard]] Held as_width(unsigned width) const {
        if (argument < 0) return {};
        if (bits >= width) return {argument, static_cast<std::uint8_t>(width), true, mask};
        return *this;
    }
    // Written to a register `width` bits wide: a 32-bit write clears the upper half, a
    // narrower one keeps what was there.
    [[nodiscard]] Held written(unsigned width) const {
        if (argument < 0) return {};
        if (width == 32) return {argument, bits, zero_above || bits >= 32, mask};
        if (width < 32) {
            return {argument, static_cast<std::uint8_t>(std::min<unsigned>(bits, width)), false,
                    mask};
        }
        return *this;
    }
    // The argument's bits that a test of `tested` bits, `width` wide, sees; 0 where bits
    // of something else take part.
    [[nodiscard]] std::uint64_t seen(std::uint64_t tested, unsigned width) const {
        if (argument < 0) return 0;
        std::uint64_t m = tested & mask & low_bits(width);
        if (bits < width) {
            if (!zero_above) return 0;
            m &= low_bits(bits);
        }
        return m;
    }
};

// Where a function stands as it runs: which registers and stack slots still hold what its
// arguments were on entry.
struct FlagState {
    std::array<Held, kGprs> regs{};
    std::vector<std::pair<std::int32_t, Held>> spills;  // by offset from the entry's RSP
    std::uint16_t stack_written = 0;                    // stack arguments the function wrote over
    std::int32_t depth = 0;                             // how far RSP is below the entry's
    bool depth_known = true;
    bool reached = false;

    [[nodiscard]] Held spill(std::int32_t offset) const {
        for (const auto& [at, held] : spills) {
            if (at == offset) return held;
        }
        return {};
    }
    void forget(std::int64_t from, std::int64_t size) {
        spills.erase(std::remove_if(spills.begin(), spills.end(),
                                    [&](const auto& s) {
                                        return s.first < from + size && from < s.first + 8;
                                    }),
                     spills.end());
        for (std::int64_t k = 0; k < static_cast<std::int64_t>(kStackArguments); ++k) {
            const std::int64_t slot = 8 + 8 * k;
            if (slot < from + size && from < slot + 8) stack_written |= 1U << k;
        }
    }
    void keep(std::int32_t offset, const Held& held) {
        forget(offset, 8);
        if (held.argument >= 0) spills.emplace_back(offset, held);
    }
    bool join(const FlagState& o) {
        if (!reached) {
            *this = o;
            return true;
        }
        bool changed = false;
        for (std::size_t r = 0; r < kGprs; ++r) {
            if (regs[r] != o.regs[r] && regs[r].argument >= 0) {
                regs[r] = {};
                changed = true;
            }
        }
        const std::size_t before = spills.size();
        spills.erase(std::remove_if(spills.begin(), spills.end(),
                                    [&](const auto& s) { return o.spill(s.first) != s.second; }),
                     spills.end());
        changed = changed || spills.size() != before;
        if ((stack_written | o.stack_written) != stack_written) {
            stack_written |= o.stack_written;
            changed = true;
        }
        if (depth_known && (!o.depth_known || o.depth != depth)) {
            depth_known = false;
            changed = true;
        }
        return changed;
    }
};

// What an operand reads of the arguments, in `state`.
Held held_by(const ZydisDecodedOperand& op, const FlagState& state) {
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
        const int r = gpr(op.reg.value);
        return r < 0 ? Held{} : state.regs[static_cast<std::size_t>(r)].as_width(op.size);
    }
    if (!stack_operand(op) || !state.depth_known) return {};
    const std::int64_t offset = op.mem.disp.value - state.depth;
    if (offset >= 8 && (offset - 8) % 8 == 0) {
        const std::int64_t k = (offset - 8) / 8;
        if (k < static_cast<std::int64_t>(kStackArguments) &&
            ((state.stack_written >> k) & 1U) == 0) {
            return Held{static_cast<std::int8_t>(6 + k), 64, true}.as_width(op.size);
        }
        return {};
    }
    return state.spill(static_cast<std::int32_t>(offset)).as_width(op.size);
}

// What a branch tests of an argument: the flags of TEST or CMP with 0 on what it holds.
struct Tested {
    std::int8_t argument = -1;
    std::uint64_t mask = 0;
};

Tested tested_by(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops,
                 const FlagState& state) {
    if (insn.operand_count_visible < 2) return {};
    const ZydisDecodedOperand& a = ops[0];
    const ZydisDecodedOperand& b = ops[1];
    std::uint64_t mask = low_bits(a.size);
    if (insn.mnemonic == ZYDIS_MNEMONIC_TEST) {
        if (b.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
            mask &= immediate(b);
        } else if (!(a.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                     b.type == ZYDIS_OPERAND_TYPE_REGISTER && a.reg.value == b.reg.value)) {
            return {};
        }
    } else if (insn.mnemonic != ZYDIS_MNEMONIC_CMP || b.type != ZYDIS_OPERAND_TYPE_IMMEDIATE ||
               immediate(b) != 0) {
        return {};
    }
    const Held held = held_by(a, state);
    mask = held.seen(mask, a.size);
    if (mask == 0) return {};
    return {held.argument, mask};
}

// Runs one instruction over `state`; returns the flags' test, where it sets them.
void step(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops, FlagState& state,
          Tested& flags) {
    const ZydisMnemonic m = insn.mnemonic;
    const bool sets_flags = insn.cpu_flags != nullptr && insn.cpu_flags->modified != 0;
    if (m == ZYDIS_MNEMONIC_TEST || m == ZYDIS_MNEMONIC_CMP) {
        flags = tested_by(insn, ops, state);
        return;
    }
    if (sets_flags) flags = {};
    int copied = -1;  // the register a copy wrote, which the clobbering below spares
    if (m == ZYDIS_MNEMONIC_PUSH) {
        if (state.depth_known) {
            const Held pushed = held_by(ops[0], state).written(64);
            state.depth += 8;
            state.keep(-state.depth, pushed);
        }
        return;
    }
    // A stack address in a register lets code write the slots above it unseen.
    if ((m == ZYDIS_MNEMONIC_LEA && ops[1].mem.base == ZYDIS_REGISTER_RSP) ||
        (m == ZYDIS_MNEMONIC_MOV && ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
         ops[1].reg.value == ZYDIS_REGISTER_RSP)) {
        const std::int64_t from =
            m == ZYDIS_MNEMONIC_LEA ? ops[1].mem.disp.value - state.depth : -state.depth;
        if (!state.depth_known) {
            state.spills.clear();
            state.stack_written = 0xFFFF;
        } else {
            state.forget(from, std::int64_t{1} << 32);
        }
    }
    if (m == ZYDIS_MNEMONIC_POP && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER) {
        const int r = gpr(ops[0].reg.value);
        if (r >= 0) {
            state.regs[static_cast<std::size_t>(r)] =
                state.depth_known ? state.spill(-state.depth) : Held{};
        }
        if (state.depth_known) state.depth -= 8;
        return;
    }
    if (m == ZYDIS_MNEMONIC_CALL) {
        for (const int r : kCallerSaved) state.regs[static_cast<std::size_t>(r)] = {};
        flags = {};
        return;
    }
    const bool moves = m == ZYDIS_MNEMONIC_MOV || m == ZYDIS_MNEMONIC_MOVZX;
    if (moves && insn.operand_count_visible >= 2) {
        const ZydisDecodedOperand& to = ops[0];
        const Held from = held_by(ops[1], state);
        if (to.type == ZYDIS_OPERAND_TYPE_REGISTER) {
            const int r = gpr(to.reg.value);
            if (r >= 0 && r != kRsp) {
                Held value = from;
                // MOVZX fills what is above its source with zeros.
                if (m == ZYDIS_MNEMONIC_MOVZX && value.argument >= 0) value.zero_above = true;
                state.regs[static_cast<std::size_t>(r)] = value.written(to.size);
                copied = r;
            }
        } else if (stack_operand(to) && state.depth_known) {
            const auto offset = static_cast<std::int32_t>(to.mem.disp.value - state.depth);
            state.forget(offset, static_cast<std::int32_t>(to.size / 8));
            if (from.argument >= 0) {
                const auto bits = static_cast<std::uint8_t>(std::min<unsigned>(from.bits, to.size));
                state.keep(offset,
                           {from.argument, bits, to.size == 64 && from.zero_above, from.mask});
            }
            return;
        }
    }
    // `flags & 1`: what is left of the argument, which the flags test.
    if (m == ZYDIS_MNEMONIC_AND && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
        ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        const int r = gpr(ops[0].reg.value);
        if (r >= 0 && r != kRsp) {
            Held& held = state.regs[static_cast<std::size_t>(r)];
            const unsigned width = ops[0].size;
            const std::uint64_t kept = immediate(ops[1]) & low_bits(width);
            Held now = held.as_width(width);
            if (now.argument >= 0) {
                now.mask &= kept;
                // Nothing above what the argument fills is left.
                if ((kept & ~low_bits(now.bits)) == 0) now.zero_above = true;
            }
            held = now.written(width);
            const std::uint64_t seen = now.seen(low_bits(width), width);
            flags = seen == 0 ? Tested{} : Tested{now.argument, seen};
            return;
        }
    }
    // RSP moved by a constant keeps the slots in view; moved any other way, loses them.
    if ((m == ZYDIS_MNEMONIC_SUB || m == ZYDIS_MNEMONIC_ADD) &&
        ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER && ops[0].reg.value == ZYDIS_REGISTER_RSP &&
        ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
        if (state.depth_known) {
            const auto by = static_cast<std::int32_t>(immediate(ops[1]));
            state.depth += m == ZYDIS_MNEMONIC_SUB ? by : -by;
        }
        return;
    }
    for_each_write(
        insn, ops, copied,
        [&](int r) {
            if (r == kRsp) {
                state.depth_known = false;
            } else {
                state.regs[static_cast<std::size_t>(r)] = {};
            }
        },
        [&](std::int64_t disp, std::int64_t bytes) {
            if (state.depth_known) state.forget(disp - state.depth, bytes);
        });
}

}  // namespace

// The branches of a function on the flags its callers hand it, with what the flags hold of
// the arguments followed from the entry through every path.
std::vector<FlagBranch> flag_branches(const BinaryImage& image, const FunctionGraph& graph,
                                      std::uint64_t entry) {
    const std::size_t blocks = graph.blocks.size();
    const std::size_t first = graph.block_at(entry);
    if (first >= blocks || graph.blocks[first].start != entry) return {};
    std::vector<FlagState> in(blocks);
    in[first].reached = true;
    for (std::size_t k = 0; k < kArgumentRegisters.size(); ++k) {
        in[first].regs[static_cast<std::size_t>(kArgumentRegisters[k])] = {
            static_cast<std::int8_t>(k), 64, true};
    }
    std::map<std::size_t, FlagBranch> found;
    std::vector<std::uint8_t> queued(blocks, 0);
    std::vector<std::uint8_t> runs(blocks, 0);
    std::vector<std::uint8_t> poisoned(blocks, 0);
    std::deque<std::size_t> work{first};
    queued[first] = 1;
    while (!work.empty()) {
        const std::size_t b = work.front();
        work.pop_front();
        queued[b] = 0;
        // What flows in only ever loses arguments; a block run this often is left undecided.
        if (++runs[b] > 32) {
            poisoned[b] = 1;
            found.erase(b);
            continue;
        }
        const CodeBlock& block = graph.blocks[b];
        FlagState state = in[b];
        Tested flags;
        ZydisMnemonic last = ZYDIS_MNEMONIC_INVALID;
        const bool decoded =
            for_each_instruction(image, block.start, block.end,
                                 [&](const ZydisDecodedInstruction& insn,
                                     const ZydisDecodedOperand* ops, std::uint64_t) {
                                     last = insn.mnemonic;
                                     step(insn, ops, state, flags);
                                     return true;
                                 });
        if (!decoded) continue;
        const bool on_flag =
            block.conditional && block.successor_count == 2 &&
            (last == ZYDIS_MNEMONIC_JZ || last == ZYDIS_MNEMONIC_JNZ) && flags.argument >= 0 &&
            graph.successors[block.first_successor] != graph.successors[block.first_successor + 1];
        if (on_flag && poisoned[b] == 0) {
            // The jump goes where the bits are set for JNZ, and on for JZ.
            found[b] = {b, static_cast<std::uint8_t>(flags.argument),
                        static_cast<std::uint8_t>(last == ZYDIS_MNEMONIC_JNZ ? 0 : 1), flags.mask};
        } else {
            found.erase(b);
        }
        for (std::uint32_t k = 0; k < block.successor_count; ++k) {
            const std::uint32_t to = graph.successors[block.first_successor + k];
            if (to >= blocks) continue;
            if (in[to].join(state) && queued[to] == 0) {
                queued[to] = 1;
                work.push_back(to);
            }
        }
    }
    std::vector<FlagBranch> branches;
    branches.reserve(found.size());
    for (const auto& [b, branch] : found) branches.push_back(branch);
    return branches;
}

namespace {

HandedConstant written_constant(const HandedConstant& c, unsigned width) {
    if (c.bits == 0) return {};
    if (width >= 64) return c;
    const std::uint64_t value = c.value & low_bits(width);
    // A 32-bit write clears the upper half.
    if (width == 32) return {value, static_cast<std::uint8_t>(c.bits >= 32 ? 64 : c.bits)};
    return {value, static_cast<std::uint8_t>(std::min<unsigned>(c.bits, width))};
}

}  // namespace

// What the call or jump at `at` hands a callee in `argument`, from what the instructions
// before it in its block set: nothing known where they do not say.
HandedConstant handed_constant(const BinaryImage& image, const FunctionGraph& graph,
                               std::uint64_t at, std::uint8_t argument, bool call) {
    const std::size_t b = graph.block_at(at);
    if (b >= graph.blocks.size()) return {};
    std::array<HandedConstant, kGprs> regs{};
    std::vector<std::pair<std::int32_t, HandedConstant>> slots;  // from the block's first RSP
    std::int32_t depth = 0;
    bool depth_known = true;
    const auto forget = [&](std::int64_t from, std::int64_t size) {
        slots.erase(std::remove_if(
                        slots.begin(), slots.end(),
                        [&](const auto& s) { return s.first < from + size && from < s.first + 8; }),
                    slots.end());
    };
    const auto value_of = [&](const ZydisDecodedOperand& op) -> HandedConstant {
        if (op.type == ZYDIS_OPERAND_TYPE_IMMEDIATE) return {immediate(op), 64};
        if (op.type == ZYDIS_OPERAND_TYPE_REGISTER) {
            const int r = gpr(op.reg.value);
            return r < 0 ? HandedConstant{}
                         : written_constant(regs[static_cast<std::size_t>(r)], op.size);
        }
        return {};
    };
    const bool decoded = for_each_instruction(
        image, graph.blocks[b].start, at,
        [&](const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* ops, std::uint64_t) {
            const ZydisMnemonic m = insn.mnemonic;
            if (m == ZYDIS_MNEMONIC_PUSH) {
                if (depth_known) {
                    depth += 8;
                    forget(-depth, 8);
                    const HandedConstant pushed = value_of(ops[0]);
                    if (pushed.bits != 0) slots.emplace_back(-depth, pushed);
                }
                return true;
            }
            // A callee may write over the stack arguments it is handed.
            if (m == ZYDIS_MNEMONIC_CALL) {
                for (const int r : kCallerSaved) regs[static_cast<std::size_t>(r)] = {};
                slots.clear();
                return true;
            }
            if ((m == ZYDIS_MNEMONIC_SUB || m == ZYDIS_MNEMONIC_ADD) &&
                ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                ops[0].reg.value == ZYDIS_REGISTER_RSP &&
                ops[1].type == ZYDIS_OPERAND_TYPE_IMMEDIATE) {
                const auto by = static_cast<std::int32_t>(immediate(ops[1]));
                depth += m == ZYDIS_MNEMONIC_SUB ? by : -by;
                return true;
            }
            int set = -1;
            if (m == ZYDIS_MNEMONIC_MOV && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER) {
                set = gpr(ops[0].reg.value);
                if (set >= 0 && set != kRsp) {
                    regs[static_cast<std::size_t>(set)] =
                        written_constant(value_of(ops[1]), ops[0].size);
                }
            } else if (m == ZYDIS_MNEMONIC_XOR && ops[0].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                       ops[1].type == ZYDIS_OPERAND_TYPE_REGISTER &&
                       ops[0].reg.value == ops[1].reg.value) {
                set = gpr(ops[0].reg.value);
                if (set >= 0 && set != kRsp) {
                    regs[static_cast<std::size_t>(set)] = written_constant({0, 64}, ops[0].size);
                }
            } else if (m == ZYDIS_MNEMONIC_MOV && stack_operand(ops[0]) && depth_known) {
                const auto offset = static_cast<std::int32_t>(ops[0].mem.disp.value - depth);
                forget(offset, static_cast<std::int32_t>(ops[0].size / 8));
                const HandedConstant stored = written_constant(value_of(ops[1]), ops[0].size);
                if (stored.bits != 0) {
                    slots.emplace_back(
                        offset,
                        HandedConstant{stored.value, static_cast<std::uint8_t>(std::min<unsigned>(
                                                         stored.bits, ops[0].size))});
                }
                return true;
            }
            for_each_write(
                insn, ops, set,
                [&](int r) {
                    if (r == kRsp) {
                        depth_known = false;
                    } else {
                        regs[static_cast<std::size_t>(r)] = {};
                    }
                },
                [&](std::int64_t disp, std::int64_t bytes) {
                    if (depth_known) forget(disp - depth, bytes);
                });
            return true;
        });
    if (!decoded) return {};
    if (argument < kArgumentRegisters.size()) {
        return regs[static_cast<std::size_t>(kArgumentRegisters[argument])];
    }
    // A jump hands on its own caller's stack, not one it filled.
    if (!call || !depth_known) return {};
    const std::int32_t slot = -depth + 8 * (argument - 6);
    for (const auto& [offset, value] : slots) {
        if (offset == slot) return value;
    }
    return {};
}

}  // namespace qvl
