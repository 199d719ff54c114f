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
    // Returns whether that made the words grow.
    bool add(std::uint64_t from, std::uint64_t size) {
        std::uint64_t& end = ranges_[from];
        const std::uint64_t before = end;
        end = std::max(end, from + std::max<std::uint64_t>(size, 1));
        return end != before;
    }

    [[nodiscard]] bool holds(std::uint64_t address) const {
        auto after = ranges_.upper_bound(address);
        if (after == ranges_.begin()) return false;
        return address < std::prev(after)->second;
    }

    // Calls `visit(from, to)` for each range of words, and for each slot below.
    template <typename Visit>
    void for_each(Visit&& visit) const {
        for (const auto& [from, to] : ranges_) visit(from, to);
        for (const std::uint64_t slot : pointers_) visit(slot, slot + 1);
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
// tainted value is a capability branch. Tainted arguments of a call, and every tainted
// register at a jump into another function, taint that function's entry.
class CapabilityTaint {
  public:
    CapabilityTaint(const BinaryImage& image, const CapabilityWords& words)
        : image_(image), words_(words) {
        ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    }

    // Functions that return a capability value in RAX, as FFmpeg's av_get_cpu_flags() does.
    std::set<std::uint64_t> returners;
    // RIP-relative memory that a capability value is stored in.
    std::set<std::uint64_t> stores;

    // Calls `visit(start, registers)` for each function that calls or jumps hand a capability
    // value or a word's address, with how many registers hold one.
    template <typename Visit>
    void for_each_received(Visit&& visit) const {
        for (const auto& [start, state] : arguments_) {
            visit(start, state.value.count() + state.pointer.count());
        }
    }

    // How many functions receive one, and in how many registers: grows as taint spreads.
    [[nodiscard]] std::size_t spread() const {
        std::size_t n = 0;
        for (const auto& [start, state] : arguments_)
            n += state.value.count() + state.pointer.count();
        return n;
    }

    // The conditional blocks of `f` whose branch tests a capability value; notes whether `f`
    // returns one, and what it hands on.
    std::set<std::size_t> branches(const CodeFunction& f, const FunctionGraph& graph) {
        std::vector<State> entry(graph.nodes());
        const auto handed = arguments_.find(f.start);
        const std::size_t first = graph.block_at(f.start);
        if (handed != arguments_.end() && first < graph.blocks.size())
            entry[first] = handed->second;
        std::set<std::size_t> found;
        // Each block once, and again when what flows into it grew, at most four times.
        std::deque<std::size_t> work;
        std::vector<std::uint8_t> runs(graph.blocks.size(), 0);
        std::vector<std::uint8_t> waiting(graph.blocks.size(), 1);
        for (std::size_t i = 0; i < graph.blocks.size(); ++i) work.push_back(i);
        while (!work.empty()) {
            const std::size_t i = work.front();
            work.pop_front();
            waiting[i] = 0;
            ++runs[i];
            const CodeBlock& block = graph.blocks[i];
            State state = entry[i];
            bool returns_taint = false;
            if (run(block, state, returns_taint) && block.conditional) found.insert(i);
            if (returns_taint) returners.insert(f.start);
            for (std::uint32_t k = 0; k < block.successor_count; ++k) {
                const std::uint32_t to = graph.successors[block.first_successor + k];
                if (to >= graph.blocks.size()) {
                    hand_on(graph.exits[to - graph.blocks.size()], state);
                    continue;
                }
                State& in = entry[to];
                const State merged{in.value | state.value, in.pointer | state.pointer};
                if (merged.value == in.value && merged.pointer == in.pointer) continue;
                in = merged;
                if (waiting[to] == 0 && runs[to] < 4) {
                    waiting[to] = 1;
                    work.push_back(to);
                }
            }
        }
        return found;
    }

  private:
    using Registers = std::bitset<ZYDIS_REGISTER_MAX_VALUE + 1>;
    struct State {
        Registers value;    // holds capability bits
        Registers pointer;  // holds a capability word's address
    };
    // Where arguments travel: the System V and the Windows conventions together.
    static constexpr std::array<ZydisRegister, 6> kArguments{ZYDIS_REGISTER_RDI, ZYDIS_REGISTER_RSI,
                                                             ZYDIS_REGISTER_RDX, ZYDIS_REGISTER_RCX,
                                                             ZYDIS_REGISTER_R8,  ZYDIS_REGISTER_R9};

    void hand_on(std::uint64_t target, const State& state) {
        if (state.value.none() && state.pointer.none()) return;
        State& to = arguments_[target];
        to.value |= state.value;
        to.pointer |= state.pointer;
    }

    std::map<std::uint64_t, State> arguments_;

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
                if (relative) {
                    State arguments;
                    for (const ZydisRegister r : kArguments) {
                        arguments.value[r] = state.value[r];
                        arguments.pointer[r] = state.pointer[r];
                    }
                    hand_on(target, arguments);
                }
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
            // What a tainted test selects (SETcc, CMOVcc, ADC) is tainted too.
            bool reads_taint =
                flags_tainted && insn.cpu_flags != nullptr && insn.cpu_flags->tested != 0;
            // Capability bits, rather than a word's address, are what a store makes a word of.
            bool reads_value = reads_taint;
            bool memory_is_word = false;
            bool loads_pointer = false;
            for (std::uint8_t i = 0; i < insn.operand_count_visible; ++i) {
                const ZydisDecodedOperand& op = ops[i];
                if (op.type == ZYDIS_OPERAND_TYPE_REGISTER &&
                    (op.actions & ZYDIS_OPERAND_ACTION_MASK_READ) != 0) {
                    const ZydisRegister r = widest(op.reg.value);
                    reads_taint = reads_taint || state.value[r] || state.pointer[r];
                    reads_value = reads_value || state.value[r];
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
            if (reads_value) {
                for (std::uint8_t i = 0; i < insn.operand_count_visible; ++i) {
                    const ZydisDecodedOperand& op = ops[i];
                    if (op.type == ZYDIS_OPERAND_TYPE_MEMORY && op.mem.base == ZYDIS_REGISTER_RIP &&
                        (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0) {
                        stores.insert(next + static_cast<std::uint64_t>(op.mem.disp.value));
                    }
                }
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
                // A conditional write (CMOVcc) may keep what was there.
                const bool keeps = (op.actions & ZYDIS_OPERAND_ACTION_WRITE) == 0;
                state.pointer[r] = (keeps && state.pointer[r]) ||
                                   (insn.mnemonic == ZYDIS_MNEMONIC_LEA && memory_is_word) ||
                                   loads_pointer;
                state.value[r] = (keeps && state.value[r]) ||
                                 (insn.mnemonic != ZYDIS_MNEMONIC_LEA && reads_taint);
            }
        }
        return flags_tainted;
    }

    const BinaryImage& image_;
    const CapabilityWords& words_;
    ZydisDecoder decoder_{};
};

// A call, or a jump into another function.
bool goes_to_code(CodeEventKind kind) {
    return kind == CodeEventKind::Call || kind == CodeEventKind::Exit;
}

// A read, write or address of RIP-relative memory.
bool touches_memory(CodeEventKind kind) {
    return kind == CodeEventKind::Read || kind == CodeEventKind::Refer ||
           kind == CodeEventKind::Write || kind == CodeEventKind::Set;
}

std::uint64_t key(std::uint64_t address) {
    return address;
}
std::uint64_t key(const std::pair<std::uint64_t, std::size_t>& entry) {
    return entry.first;
}

// Nodes reachable from node `from` within the function.
std::vector<std::uint8_t> reach(const FunctionGraph& graph, std::size_t from) {
    std::vector<std::uint8_t> seen(graph.nodes(), 0);
    std::vector<std::size_t> todo{from};
    while (!todo.empty()) {
        const std::size_t at = todo.back();
        todo.pop_back();
        if (seen[at] != 0) continue;
        seen[at] = 1;
        if (at >= graph.blocks.size()) continue;  // an exit
        const CodeBlock& block = graph.blocks[at];
        for (std::uint32_t k = 0; k < block.successor_count; ++k) {
            todo.push_back(graph.successors[block.first_successor + k]);
        }
    }
    return seen;
}

// Address ranges of a function's code that only one side of a capability branch reaches.
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Whether any of [from, to) lies outside `ranges`, and whether any lies inside.
std::pair<bool, bool> cover(const Ranges& ranges, std::uint64_t from, std::uint64_t to) {
    bool outside = false;
    bool inside = false;
    std::uint64_t at = from;
    auto it =
        std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(from, ~std::uint64_t{0}));
    if (it != ranges.begin()) --it;
    for (; it != ranges.end() && it->first < to && at < to; ++it) {
        if (it->second <= at) continue;
        if (it->first > at) outside = true;
        inside = true;
        at = it->second;
    }
    if (at < to) outside = true;
    return {outside, inside};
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
    const std::vector<CodeFunction>& functions = code.functions;
    const std::size_t none = functions.size();
    const auto index_at = [&](std::uint64_t address) -> std::size_t {
        const CodeFunction* f = code.function(address);
        return f == nullptr ? none : static_cast<std::size_t>(f - functions.data());
    };
    const auto events = [&](std::size_t i) {
        return std::make_pair(code.events_begin(functions[i]), code.events_end(functions[i]));
    };
    // Blocks are rebuilt only for the functions whose branches matter.
    std::map<std::size_t, FunctionGraph> graphs;
    const auto graph_of = [&](std::size_t i) -> const FunctionGraph& {
        auto found = graphs.find(i);
        if (found == graphs.end()) {
            found = graphs.emplace(i, function_graph(image, code, functions[i])).first;
        }
        return found->second;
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
    std::vector<std::uint64_t> askers;  // by address
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const auto [first, last] = events(i);
        if (std::any_of(first, last,
                        [](const CodeEvent& e) { return e.kind == CodeEventKind::Query; })) {
            askers.push_back(functions[i].start);
        }
    }
    const auto is_asker = [&](std::uint64_t start) {
        return std::binary_search(askers.begin(), askers.end(), start);
    };
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const auto [first, last] = events(i);
        bool calls_asker = false;
        for (const CodeEvent* e = first; e != last; ++e) {
            if (!goes_to_code(e->kind) || !is_asker(e->target)) {
                continue;
            }
            calls_asker = true;
            // The words it hands the asker to fill, as OpenSSL's OPENSSL_ia32_cpuid is.
            const FunctionGraph& graph = graph_of(i);
            const std::size_t b = graph.block_at(e->at);
            if (b == graph.blocks.size()) continue;
            for (const CodeEvent* r = first; r != last; ++r) {
                // Memory it can fill: a constant handed over is no word.
                if (r->kind == CodeEventKind::Refer && r->at >= graph.blocks[b].start &&
                    r->at < graph.blocks[b].end && image.writable(r->target)) {
                    words.add(r->target, kUnknownWordSize);
                }
            }
        }
        if (!calls_asker && !is_asker(functions[i].start)) continue;
        for (const CodeEvent* e = first; e != last; ++e) {
            if (e->kind != CodeEventKind::Write && e->kind != CodeEventKind::Set) continue;
            const ImageSymbol* s = image.data_at(e->target);
            if (s != nullptr) {
                words.add(s->address, s->size);
            } else {
                words.add(e->target, kUnknownWordSize);
            }
        }
    }

    // In each function, the blocks that only one side of a capability branch reaches: a
    // branch on a capability word, or any branch after CPUID or XGETBV in the function that
    // runs it, which tests what the instruction returned.
    // Only functions that touch a capability word, call one that returns a capability value or
    // are handed one can test one; a few rounds let values travel along the call graph.
    CapabilityTaint taint(image, words);
    std::map<std::size_t, std::set<std::size_t>> tested_branches;
    std::map<std::size_t, std::array<std::size_t, 3>> analysed_with;
    // Which functions touch which memory, and call or jump where: by address.
    std::vector<std::pair<std::uint64_t, std::size_t>> memory_users;
    std::vector<std::pair<std::uint64_t, std::size_t>> callers;
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const auto [first, last] = events(i);
        for (const CodeEvent* e = first; e != last; ++e) {
            if (touches_memory(e->kind)) {
                memory_users.emplace_back(e->target, i);
            } else if (goes_to_code(e->kind)) {
                callers.emplace_back(e->target, i);
            }
        }
    }
    std::sort(memory_users.begin(), memory_users.end());
    std::sort(callers.begin(), callers.end());
    std::vector<Ranges> gated_ranges(functions.size());
    // Per function, the targets outside it that only one side of a check jumps to.
    std::vector<std::vector<std::uint64_t>> gated_exits(functions.size());
    // A capability value stored, or a constant stored only where a check led, makes a word of
    // its own, as glibc's elision settings are: a few rounds let such words beget others.
    for (int outer = 0; outer < 3; ++outer) {
        for (int round = 0; round < 8; ++round) {
            const std::size_t returners = taint.returners.size();
            const std::size_t spread = taint.spread();
            // What each function's answer depends on: it is analysed again only when that
            // changed.
            std::map<std::size_t, std::array<std::size_t, 3>> inputs_of;
            words.for_each([&](std::uint64_t from, std::uint64_t to) {
                for (auto it = std::lower_bound(memory_users.begin(), memory_users.end(),
                                                std::make_pair(from, std::size_t{0}));
                     it != memory_users.end() && it->first < to; ++it) {
                    ++inputs_of[it->second][0];
                }
            });
            for (const std::uint64_t r : taint.returners) {
                const auto [from, to] =
                    std::equal_range(callers.begin(), callers.end(), r,
                                     [](const auto& a, const auto& b) { return key(a) < key(b); });
                for (auto it = from; it != to; ++it) ++inputs_of[it->second][1];
            }
            taint.for_each_received([&](std::uint64_t start, std::size_t registers) {
                const std::size_t i = index_at(start);
                if (i != none) inputs_of[i][2] = registers;
            });
            for (const auto& [i, inputs] : inputs_of) {
                const auto [known, fresh] = analysed_with.try_emplace(i, inputs);
                if (!fresh && known->second == inputs) continue;
                known->second = inputs;
                tested_branches[i] = taint.branches(functions[i], graph_of(i));
            }
            if (taint.returners.size() == returners && taint.spread() == spread) break;
        }
        const auto mark_gated = [&](std::size_t i) {
            const FunctionGraph& graph = graph_of(i);
            const auto tested = tested_branches.find(i);
            std::vector<std::uint8_t> after_query(graph.nodes(), 0);
            const auto [first, last] = events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                if (e->kind != CodeEventKind::Query) continue;
                const std::size_t b = graph.block_at(e->at);
                if (b == graph.blocks.size()) continue;
                const std::vector<std::uint8_t> reached = reach(graph, b);
                for (std::size_t k = 0; k < reached.size(); ++k) after_query[k] |= reached[k];
            }
            std::vector<std::uint8_t> gated(graph.nodes(), 0);
            for (std::size_t b = 0; b < graph.blocks.size(); ++b) {
                const CodeBlock& block = graph.blocks[b];
                if (!block.conditional || block.successor_count < 2) continue;
                const bool capability = after_query[b] != 0 || (tested != tested_branches.end() &&
                                                                tested->second.count(b) != 0);
                if (!capability) continue;
                const std::vector<std::uint8_t> one =
                    reach(graph, graph.successors[block.first_successor]);
                const std::vector<std::uint8_t> other =
                    reach(graph, graph.successors[block.first_successor + 1]);
                for (std::size_t k = 0; k < gated.size(); ++k) gated[k] |= one[k] ^ other[k];
            }
            for (std::size_t b = 0; b < graph.blocks.size(); ++b) {
                if (gated[b] != 0)
                    gated_ranges[i].emplace_back(graph.blocks[b].start, graph.blocks[b].end);
            }
            for (std::size_t k = 0; k < graph.exits.size(); ++k) {
                if (gated[graph.blocks.size() + k] != 0) gated_exits[i].push_back(graph.exits[k]);
            }
        };
        for (Ranges& r : gated_ranges) r.clear();
        for (std::vector<std::uint64_t>& e : gated_exits) e.clear();
        for (const std::uint64_t a : askers) mark_gated(index_at(a));
        for (const auto& [i, tested] : tested_branches) {
            if (!tested.empty() && !is_asker(functions[i].start)) mark_gated(i);
        }
        bool grew = false;
        const auto add_word = [&](std::uint64_t address) {
            const ImageSymbol* s = image.data_at(address);
            grew = (s != nullptr ? words.add(s->address, s->size) : words.add(address, 8)) || grew;
        };
        for (const std::uint64_t address : taint.stores) add_word(address);
        for (std::size_t i = 0; i < functions.size(); ++i) {
            if (gated_ranges[i].empty()) continue;
            const auto [first, last] = events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                if (e->kind == CodeEventKind::Set &&
                    cover(gated_ranges[i], e->at, e->at + 1).second) {
                    add_word(e->target);
                }
            }
        }
        if (!grew) break;
    }
    const auto is_gated = [&](std::size_t i, const CodeEvent& e) {
        if (e.kind == CodeEventKind::Exit) {
            return std::binary_search(gated_exits[i].begin(), gated_exits[i].end(), e.target);
        }
        return cover(gated_ranges[i], e.at, e.at + 1).second;
    };

    // Always-run: from the entry points and the resolvers (the loader runs them), through
    // calls from blocks that no check guards.
    std::vector<std::uint8_t> always(none, 0);
    std::vector<std::uint8_t> gated_roots(none, 0);
    std::vector<std::uint8_t> unexplained_roots(none, 0);
    std::deque<std::size_t> todo;
    const std::set<std::uint64_t> resolvers(image.resolvers.begin(), image.resolvers.end());
    const auto visit_always = [&](std::size_t i) {
        if (i != none && always[i] == 0) {
            always[i] = 1;
            todo.push_back(i);
        }
    };
    const auto root = [&](std::vector<std::uint8_t>& roots, std::size_t i) {
        if (i != none) roots[i] = 1;
    };
    // The entry point is the C runtime's start-up code: it hands `main`, and in older
    // runtimes the initializers, to the function that runs them, in a register. In a stripped
    // file no symbol names them, so every code address it loads runs.
    std::set<std::uint64_t> start_up;
    for (const EntryPoint& e : image.entries) {
        if (e.kind == EntryKind::Entry) start_up.insert(e.address);
    }
    for (const EntryPoint& e : image.entries) visit_always(index_at(e.address));
    for (const std::uint64_t r : image.resolvers) visit_always(index_at(r));
    while (!todo.empty()) {
        const std::size_t i = todo.front();
        todo.pop_front();
        const bool resolver = resolvers.count(functions[i].start) != 0;
        const bool hands_on = start_up.count(functions[i].start) != 0;
        const auto [first, last] = events(i);
        for (const CodeEvent* e = first; e != last; ++e) {
            if (goes_to_code(e->kind)) {
                if (is_gated(i, *e)) {
                    root(gated_roots, index_at(e->target));
                } else {
                    visit_always(index_at(e->target));
                }
            }
            // What a resolver returns, or what a guarded block stores, runs where it was
            // chosen; a pointer taken elsewhere may be called from anywhere.
            if (e->kind == CodeEventKind::Taken) {
                if (hands_on && !is_gated(i, *e)) {
                    visit_always(index_at(e->target));
                } else {
                    root(resolver || is_gated(i, *e) ? gated_roots : unexplained_roots,
                         index_at(e->target));
                }
            }
        }
    }
    const auto spread = [&](const std::vector<std::uint8_t>& roots,
                            const std::vector<std::uint8_t>& before) {
        std::vector<std::uint8_t> reached(none, 0);
        std::vector<std::size_t> stack;
        for (std::size_t i = 0; i < none; ++i) {
            if (roots[i] != 0) stack.push_back(i);
        }
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            if (i == none || before[i] != 0 || reached[i] != 0) continue;
            reached[i] = 1;
            const auto [first, last] = events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                if (goes_to_code(e->kind) || e->kind == CodeEventKind::Taken) {
                    stack.push_back(index_at(e->target));
                }
            }
        }
        return reached;
    };
    const std::vector<std::uint8_t> gated = spread(gated_roots, always);
    for (const std::uint64_t p : image.data_pointers) root(unexplained_roots, index_at(p));
    std::vector<std::uint8_t> before = always;
    for (std::size_t i = 0; i < none; ++i) before[i] |= gated[i];
    const std::vector<std::uint8_t> unexplained = spread(unexplained_roots, before);

    // Features by kind.
    std::set<std::uint16_t> always_needs;
    std::set<std::uint16_t> used;
    std::map<std::uint16_t, std::set<Function>> gated_users;
    for (std::size_t i = 0; i < none; ++i) {
        const bool is_always = always[i] != 0;
        const bool in_gated = gated[i] != 0;
        const bool is_unexplained = unexplained[i] != 0;
        if (!is_always && !in_gated && !is_unexplained) continue;
        const CodeFunction* f = &functions[i];
        std::set<std::uint16_t> mine;
        std::set<std::uint16_t> mine_gated;
        const auto [first, last] = events(i);
        for (const CodeEvent* e = first; e != last; ++e) {
            if (e->kind == CodeEventKind::Use) used.insert(e->feature);
            if (e->kind == CodeEventKind::Undecoded) {
                const bool ungated =
                    is_always ? cover(gated_ranges[i], e->at, e->target).first : !in_gated;
                if (ungated) result.undecoded.push_back(e->at);
            }
            if (e->kind == CodeEventKind::Granted) mine_gated.insert(e->feature);
            if (e->kind != CodeEventKind::Need) continue;
            const auto [outside, inside] =
                is_always ? cover(gated_ranges[i], e->at, e->target) : std::make_pair(true, false);
            if (outside) mine.insert(e->feature);
            if (inside) mine_gated.insert(e->feature);
        }
        CodeKind kind = is_always  ? CodeKind::Always
                        : in_gated ? CodeKind::Gated
                                   : CodeKind::Unexplained;
        for (const std::uint16_t n : mine_gated) gated_users[n].insert(f);
        if (is_always) {
            always_needs.insert(mine.begin(), mine.end());
        } else if (in_gated) {
            for (const std::uint16_t n : mine) gated_users[n].insert(f);
        } else {
            for (const std::uint16_t n : mine) result.unexplained[n].push_back(f);
        }
        std::set<std::uint16_t> all = mine;
        all.insert(mine_gated.begin(), mine_gated.end());
        if (!all.empty()) {
            if (is_always && mine.empty()) kind = CodeKind::Gated;
            result.functions.push_back({f, kind, {all.begin(), all.end()}});
        }
    }
    std::sort(result.undecoded.begin(), result.undecoded.end());
    result.undecoded.erase(std::unique(result.undecoded.begin(), result.undecoded.end()),
                           result.undecoded.end());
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
