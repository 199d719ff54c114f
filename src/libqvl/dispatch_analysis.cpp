// SPDX-License-Identifier: MIT
#include "dispatch_analysis.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <deque>
#include <iterator>
#include <set>
#include <string_view>

namespace qvl {
namespace {

using Function = const CodeFunction*;

// How much is taken to belong to a capability word whose size no symbol gives: enough for
// OpenSSL's four words and libgcc's structure.
constexpr std::uint64_t kUnknownWordSize = 64;

// Names that hold processor capabilities by convention: libgcc's (__builtin_cpu_supports)
// and glibc's.
constexpr std::array<std::string_view, 4> kCapabilitySymbols{
    "__cpu_model", "__cpu_features2", "_dl_x86_cpu_features", "_rtld_global_ro"};

// Where capability values live: address ranges.
class CapabilityWords {
  public:
    void add(std::uint64_t from, std::uint64_t size) {
        ranges_[from] = std::max(ranges_[from], from + std::max<std::uint64_t>(size, 1));
    }

    [[nodiscard]] bool holds(std::uint64_t address) const {
        auto after = ranges_.upper_bound(address);
        if (after == ranges_.begin()) return false;
        return address < std::prev(after)->second;
    }

    // A slot that holds a capability word's address (a GOT entry, a .refptr variable).
    void add_pointer(std::uint64_t slot) { pointers_.insert(slot); }
    [[nodiscard]] bool points(std::uint64_t slot) const { return pointers_.count(slot) != 0; }
    [[nodiscard]] bool touches(std::uint64_t address) const {
        return holds(address) || points(address);
    }

  private:
    std::map<std::uint64_t, std::uint64_t> ranges_;
    std::set<std::uint64_t> pointers_;
};

// Capability values followed through registers within a function: a load from a
// capability word taints its register, LEA of one makes a register point at it, moves and
// bit operations carry the taint on, a call to a function that returns a capability value
// taints RAX, and any other write clears it. A conditional branch whose flags come from a
// tainted value is a capability branch.
class CapabilityTaint {
  public:
    CapabilityTaint(const BinaryImage& image, const CapabilityWords& words)
        : image_(image), words_(words) {
        ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    }

    // Functions that return a capability value in RAX, as FFmpeg's av_get_cpu_flags() does.
    std::set<std::uint64_t> returners;

    // The conditional blocks of `f` whose branch tests a capability value; notes whether `f`
    // returns one.
    std::set<std::uint64_t> branches(const CodeFunction& f) {
        std::map<std::uint64_t, State> entry;
        std::set<std::uint64_t> found;
        for (int pass = 0; pass < 4; ++pass) {
            bool changed = false;
            for (const auto& [at, block] : f.blocks) {
                State state = entry[at];
                bool returns_taint = false;
                if (run(block, state, returns_taint) && block.conditional) found.insert(at);
                if (returns_taint) returners.insert(f.start);
                for (const std::uint64_t next : block.successors) {
                    State& in = entry[next];
                    const State merged{in.value | state.value, in.pointer | state.pointer};
                    if (merged.value != in.value || merged.pointer != in.pointer) {
                        in = merged;
                        changed = true;
                    }
                }
            }
            if (!changed) break;
        }
        return found;
    }

  private:
    using Registers = std::bitset<ZYDIS_REGISTER_MAX_VALUE + 1>;
    struct State {
        Registers value;    // holds capability bits
        Registers pointer;  // holds a capability word's address
    };

    static ZydisRegister widest(ZydisRegister reg) {
        const ZydisRegister wide =
            ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, reg);
        return wide == ZYDIS_REGISTER_NONE ? reg : wide;
    }

    // Runs the block's instructions over `state`; returns whether the flags at its end come
    // from a capability value.
    bool run(const CodeBlock& block, State& state, bool& returns_taint) {
        const ImageSection* section = image_.code_section(block.start);
        if (section == nullptr) return false;
        bool flags_tainted = false;
        for (std::uint64_t ip = block.start; ip < block.end;) {
            const std::string_view rest = section->bytes.substr(ip - section->address);
            ZydisDecodedInstruction insn;
            std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops{};
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, rest.data(), rest.size(), &insn,
                                                     ops.data()))) {
                break;
            }
            const std::uint64_t next = ip + insn.length;
            ip = next;
            if (insn.meta.category == ZYDIS_CATEGORY_RET && state.value[ZYDIS_REGISTER_RAX]) {
                returns_taint = true;
            }
            if (insn.meta.category == ZYDIS_CATEGORY_CALL) {
                const bool relative = (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0;
                const std::uint64_t target =
                    relative ? next + static_cast<std::uint64_t>(insn.raw.imm[0].value.s) : 0;
                for (const ZydisRegister r :
                     {ZYDIS_REGISTER_RAX, ZYDIS_REGISTER_RCX, ZYDIS_REGISTER_RDX,
                      ZYDIS_REGISTER_RSI, ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_R8, ZYDIS_REGISTER_R9,
                      ZYDIS_REGISTER_R10, ZYDIS_REGISTER_R11}) {
                    state.value[r] = false;
                    state.pointer[r] = false;
                }
                state.value[ZYDIS_REGISTER_RAX] = relative && returners.count(target) != 0;
                flags_tainted = false;
                continue;
            }
            bool reads_taint = false;
            bool memory_is_word = false;
            bool loads_pointer = false;
            for (std::uint8_t i = 0; i < insn.operand_count_visible; ++i) {
                const ZydisDecodedOperand& op = ops[i];
                if (op.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                    (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ) != 0) {
                    const ZydisRegister r = widest(op.reg.value);
                    reads_taint = reads_taint || state.value[r] || state.pointer[r];
                } else if (op.type == ZYDIS_OPERAND_TYPE_MEMORY) {
                    const bool rip = op.mem.base == ZYDIS_REGISTER_RIP;
                    const std::uint64_t address =
                        next + static_cast<std::uint64_t>(op.mem.disp.value);
                    loads_pointer = loads_pointer || (rip && words_.points(address));
                    const bool word = (rip && words_.holds(address)) ||
                                      (!rip && op.mem.base != ZYDIS_REGISTER_NONE &&
                                       state.pointer[widest(op.mem.base)]);
                    memory_is_word = memory_is_word || word;
                    if (insn.mnemonic != ZYDIS_MNEMONIC_LEA) reads_taint = reads_taint || word;
                }
            }
            if (insn.cpu_flags != nullptr && insn.cpu_flags->modified != 0) {
                flags_tainted = reads_taint;
            }
            for (std::uint8_t i = 0; i < insn.operand_count; ++i) {
                const ZydisDecodedOperand& op = ops[i];
                if (op.type != ZYDIS_OPERAND_TYPE_REGISTER ||
                    (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) == 0) {
                    continue;
                }
                const ZydisRegister r = widest(op.reg.value);
                if (r == ZYDIS_REGISTER_RSP || r == ZYDIS_REGISTER_RFLAGS ||
                    r == ZYDIS_REGISTER_RIP) {
                    continue;
                }
                state.pointer[r] =
                    (insn.mnemonic == ZYDIS_MNEMONIC_LEA && memory_is_word) || loads_pointer;
                state.value[r] = insn.mnemonic != ZYDIS_MNEMONIC_LEA && reads_taint;
            }
        }
        return flags_tainted;
    }

    const BinaryImage& image_;
    const CapabilityWords& words_;
    ZydisDecoder decoder_{};
};

bool queries_processor(const CodeFunction& f) {
    return std::any_of(f.blocks.begin(), f.blocks.end(),
                       [](const auto& b) { return b.second.queries_processor; });
}

// Blocks reachable from `from` within the function.
std::set<std::uint64_t> reach(const CodeFunction& f, std::uint64_t from) {
    std::set<std::uint64_t> seen;
    std::vector<std::uint64_t> todo{from};
    while (!todo.empty()) {
        const std::uint64_t at = todo.back();
        todo.pop_back();
        if (!seen.insert(at).second) continue;
        const auto block = f.blocks.find(at);
        if (block == f.blocks.end()) continue;
        todo.insert(todo.end(), block->second.successors.begin(), block->second.successors.end());
    }
    return seen;
}

}  // namespace

Requirement requirement_of(const std::vector<std::uint16_t>& features, IsaLevel declared) {
    Requirement r;
    std::set<const IsaFeature*> have;
    for (const std::uint16_t i : features) have.insert(&FEATURE_TABLE[i]);
    // The baseline's features need no instruction of their own to count as present.
    IsaLevel level = IsaLevel::X86_64;
    for (const IsaLevel candidate : {IsaLevel::V2, IsaLevel::V3, IsaLevel::V4}) {
        const bool complete =
            std::all_of(LEVEL_TABLE.begin(), LEVEL_TABLE.end(), [&](const LevelRequirement& row) {
                return row.level != candidate || row.feature == nullptr ||
                       have.count(row.feature) != 0 || row.feature == feature_named("osxsave");
            });
        if (!complete) break;
        level = candidate;
    }
    r.level = std::max(level, declared);
    for (const std::uint16_t i : features) {
        const IsaFeature* f = &FEATURE_TABLE[i];
        const bool in_level = std::any_of(
            LEVEL_TABLE.begin(), LEVEL_TABLE.end(),
            [&](const LevelRequirement& row) { return row.feature == f && row.level <= r.level; });
        if (!in_level) r.features.push_back(f);
    }
    return r;
}

DispatchResult analyse_dispatch(const BinaryImage& image, const CodeMap& code) {
    DispatchResult result;
    const auto function_at = [&](std::uint64_t address) -> Function {
        const auto found = code.functions.find(address);
        return found == code.functions.end() ? nullptr : &found->second;
    };

    // Capability words: named ones, and memory written by code that asks the processor, or
    // by its direct callers, which often store what it returned.
    CapabilityWords words;
    const auto named = [](std::string_view name) {
        return std::find(kCapabilitySymbols.begin(), kCapabilitySymbols.end(), name) !=
               kCapabilitySymbols.end();
    };
    for (const ImageSymbol& s : image.symbols) {
        if (!s.function && named(s.name)) words.add(s.address, s.size);
    }
    for (const auto& [slot, name] : image.pointer_slots) {
        if (named(name)) words.add_pointer(slot);
    }
    std::set<std::uint64_t> askers;
    for (const auto& [start, f] : code.functions) {
        if (queries_processor(f)) askers.insert(start);
    }
    const auto add_writes = [&](const CodeFunction& f) {
        for (const auto& [at, b] : f.blocks) {
            for (const std::uint64_t w : b.writes) {
                const ImageSymbol* s = image.data_at(w);
                if (s != nullptr) {
                    words.add(s->address, s->size);
                } else {
                    words.add(w, kUnknownWordSize);
                }
            }
        }
    };
    for (const auto& [start, f] : code.functions) {
        bool calls_asker = false;
        for (const auto& [at, b] : f.blocks) {
            if (std::none_of(b.calls.begin(), b.calls.end(),
                             [&](std::uint64_t c) { return askers.count(c) != 0; })) {
                continue;
            }
            calls_asker = true;
            // The words it hands the asker to fill, as OpenSSL's OPENSSL_ia32_cpuid is.
            for (const std::uint64_t r : b.reads) words.add(r, kUnknownWordSize);
        }
        if (askers.count(start) != 0 || calls_asker) add_writes(f);
    }

    // In each function, the blocks that only one side of a capability branch reaches: a
    // branch on a capability word, or any branch after CPUID or XGETBV in the function that
    // runs it, which tests what the instruction returned.
    // Only functions that touch a capability word, or call one that returns a capability
    // value, can test one; a few rounds let returned values travel up the call graph.
    CapabilityTaint taint(image, words);
    std::map<Function, std::set<std::uint64_t>> tested_branches;
    for (int round = 0; round < 3; ++round) {
        const std::size_t returners = taint.returners.size();
        for (const auto& [start, f] : code.functions) {
            const bool candidate =
                std::any_of(f.blocks.begin(), f.blocks.end(), [&](const auto& b) {
                    return std::any_of(b.second.reads.begin(), b.second.reads.end(),
                                       [&](std::uint64_t r) { return words.touches(r); }) ||
                           std::any_of(
                               b.second.calls.begin(), b.second.calls.end(),
                               [&](std::uint64_t c) { return taint.returners.count(c) != 0; });
                });
            if (candidate) tested_branches[&f] = taint.branches(f);
        }
        if (taint.returners.size() == returners) break;
    }
    std::map<Function, std::set<std::uint64_t>> gated_blocks;
    for (const auto& [start, f] : code.functions) {
        const auto tested = tested_branches.find(&f);
        std::set<std::uint64_t> after_query;
        for (const auto& [at, b] : f.blocks) {
            if (!b.queries_processor) continue;
            const std::set<std::uint64_t> reached = reach(f, at);
            after_query.insert(reached.begin(), reached.end());
        }
        for (const auto& [at, b] : f.blocks) {
            if (!b.conditional || b.successors.size() < 2) continue;
            const bool capability =
                after_query.count(at) != 0 ||
                (tested != tested_branches.end() && tested->second.count(at) != 0);
            if (!capability) continue;
            const std::set<std::uint64_t> one = reach(f, b.successors[0]);
            const std::set<std::uint64_t> other = reach(f, b.successors[1]);
            std::set<std::uint64_t>& gated = gated_blocks[&f];
            std::set_symmetric_difference(one.begin(), one.end(), other.begin(), other.end(),
                                          std::inserter(gated, gated.end()));
        }
    }
    const auto is_gated = [&](Function f, std::uint64_t block) {
        const auto found = gated_blocks.find(f);
        return found != gated_blocks.end() && found->second.count(block) != 0;
    };

    // Always-run: from the entry points and the resolvers (the loader runs them), through
    // calls from blocks that no check guards.
    std::set<Function> always;
    std::set<Function> gated_roots;
    std::set<Function> unexplained_roots;
    std::deque<Function> todo;
    const std::set<std::uint64_t> resolvers(image.resolvers.begin(), image.resolvers.end());
    const auto visit = [&](std::set<Function>& set, Function f) {
        if (f != nullptr && set.insert(f).second) todo.push_back(f);
    };
    for (const EntryPoint& e : image.entries) visit(always, function_at(e.address));
    for (const std::uint64_t r : image.resolvers) visit(always, function_at(r));
    while (!todo.empty()) {
        Function f = todo.front();
        todo.pop_front();
        const bool resolver = resolvers.count(f->start) != 0;
        for (const auto& [at, b] : f->blocks) {
            const bool guarded = is_gated(f, at);
            for (const std::uint64_t c : b.calls) {
                if (guarded) {
                    gated_roots.insert(function_at(c));
                } else {
                    visit(always, function_at(c));
                }
            }
            // What a resolver returns, or what a guarded block stores, runs where it was chosen;
            // a pointer taken elsewhere may be called from anywhere.
            for (const std::uint64_t t : b.taken) {
                (resolver || guarded ? gated_roots : unexplained_roots).insert(function_at(t));
            }
        }
    }
    const auto spread = [&](const std::set<Function>& roots, const std::set<Function>& before) {
        std::set<Function> reached;
        std::vector<Function> stack(roots.begin(), roots.end());
        while (!stack.empty()) {
            Function f = stack.back();
            stack.pop_back();
            if (f == nullptr || before.count(f) != 0 || !reached.insert(f).second) continue;
            for (const auto& [at, b] : f->blocks) {
                std::transform(b.calls.begin(), b.calls.end(), std::back_inserter(stack),
                               function_at);
                std::transform(b.taken.begin(), b.taken.end(), std::back_inserter(stack),
                               function_at);
            }
        }
        return reached;
    };
    const std::set<Function> gated = spread(gated_roots, always);
    for (const std::uint64_t p : image.data_pointers) unexplained_roots.insert(function_at(p));
    std::set<Function> before = always;
    before.insert(gated.begin(), gated.end());
    const std::set<Function> unexplained = spread(unexplained_roots, before);

    // Features by kind.
    std::set<std::uint16_t> always_needs;
    std::set<std::uint16_t> used;
    std::map<std::uint16_t, std::set<Function>> gated_users;
    for (const auto& [start, f] : code.functions) {
        const bool is_always = always.count(&f) != 0;
        const bool in_gated = gated.count(&f) != 0;
        const bool is_unexplained = unexplained.count(&f) != 0;
        if (!is_always && !in_gated && !is_unexplained) continue;
        std::set<std::uint16_t> mine;
        std::set<std::uint16_t> mine_gated;
        for (const auto& [at, b] : f.blocks) {
            const bool guarded = is_always && is_gated(&f, at);
            for (const std::uint16_t n : b.needs) (guarded ? mine_gated : mine).insert(n);
            used.insert(b.uses.begin(), b.uses.end());
        }
        CodeKind kind = is_always  ? CodeKind::Always
                        : in_gated ? CodeKind::Gated
                                   : CodeKind::Unexplained;
        if (is_always) {
            always_needs.insert(mine.begin(), mine.end());
            for (const std::uint16_t n : mine_gated) gated_users[n].insert(&f);
        } else if (in_gated) {
            for (const std::uint16_t n : mine) gated_users[n].insert(&f);
        } else {
            for (const std::uint16_t n : mine) result.unexplained[n].push_back(&f);
        }
        std::set<std::uint16_t> all = mine;
        all.insert(mine_gated.begin(), mine_gated.end());
        if (!all.empty()) {
            if (is_always && mine.empty()) kind = CodeKind::Gated;
            result.functions.push_back({&f, kind, {all.begin(), all.end()}});
        }
    }
    for (const auto& [feature, users] : gated_users) result.gated[feature] = users.size();
    result.always.assign(always_needs.begin(), always_needs.end());
    for (const std::uint16_t n : always_needs) used.erase(n);
    result.used.assign(used.begin(), used.end());

    IsaLevel declared = IsaLevel::None;
    if (image.isa_needed) {
        for (const IsaLevel level : kIsaLevels) {
            const unsigned bit = static_cast<unsigned>(level) - 1;
            if ((*image.isa_needed >> bit) & 1U) declared = level;
        }
        if (declared != IsaLevel::None) result.marker = declared;
    }
    result.requirement = requirement_of(result.always, declared);
    return result;
}

}  // namespace qvl
