// SPDX-License-Identifier: MIT
#include "dispatch_analysis.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "caller_flags.h"
#include "capability_sources.h"
#include "code_classes.h"
#include "declarations.h"
#include "gates.h"
#include "object_fields.h"
#include "platform.h"
#include "value_flow.h"

namespace qvl {
namespace {

using Function = const CodeFunction*;

// How much is taken to belong to a capability word whose size no symbol gives: enough for
// OpenSSL's four words and libgcc's structure.
constexpr std::uint64_t kUnknownWordSize = 64;

// An instruction the decoder does not know, as a feature index no proven check covers.
constexpr std::size_t kUnknownInstruction = kIsaFeatureCount;

// A read, write or address of RIP-relative memory.
bool touches_memory(CodeEventKind kind) {
    return kind == CodeEventKind::Read || kind == CodeEventKind::Refer ||
           kind == CodeEventKind::Write || kind == CodeEventKind::Set;
}

// The instruction at `at`, with its operands.
bool decode_at(const BinaryImage& image, std::uint64_t at, ZydisDecodedInstruction& insn,
               std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT>& ops) {
    const ImageSection* section = image.code_section(at);
    if (section == nullptr) return false;
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    const std::string_view rest = std::string_view(section->bytes).substr(at - section->address);
    return ZYAN_SUCCESS(
        ZydisDecoderDecodeFull(&decoder, rest.data(), rest.size(), &insn, ops.data()));
}

// Whether the instruction at `at` loads an address into a register that carries a call's
// argument, in either convention (LEA into RDI, RSI, RDX, RCX, R8 or R9).
bool loads_argument(const BinaryImage& image, std::uint64_t at) {
    ZydisDecodedInstruction insn;
    std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops{};
    if (!decode_at(image, at, insn, ops) || insn.mnemonic != ZYDIS_MNEMONIC_LEA ||
        ops[0].type != ZYDIS_OPERAND_TYPE_REGISTER) {
        return false;
    }
    const ZydisRegister reg =
        ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LONG_64, ops[0].reg.value);
    return reg == ZYDIS_REGISTER_RDI || reg == ZYDIS_REGISTER_RSI || reg == ZYDIS_REGISTER_RDX ||
           reg == ZYDIS_REGISTER_RCX || reg == ZYDIS_REGISTER_R8 || reg == ZYDIS_REGISTER_R9;
}

// How many bytes the store at `at` writes, or kUnknownWordSize where it cannot be read.
std::uint64_t stored_width(const BinaryImage& image, std::uint64_t at) {
    ZydisDecodedInstruction insn;
    std::array<ZydisDecodedOperand, ZYDIS_MAX_OPERAND_COUNT> ops{};
    if (!decode_at(image, at, insn, ops) || ops[0].type != ZYDIS_OPERAND_TYPE_MEMORY ||
        ops[0].size == 0) {
        return kUnknownWordSize;
    }
    return ops[0].size / 8;
}

std::uint64_t key(std::uint64_t address) {
    return address;
}
std::uint64_t key(const std::pair<std::uint64_t, std::size_t>& entry) {
    return entry.first;
}

// The code map with what the analysis asks of it, and the graphs it rebuilt.
class Program {
  public:
    Program(const BinaryImage& image, const CodeMap& code) : image(image), code(code) {}

    const BinaryImage& image;
    const CodeMap& code;

    [[nodiscard]] std::size_t size() const { return code.functions.size(); }
    [[nodiscard]] const CodeFunction& function(std::size_t i) const { return code.functions[i]; }
    // The index of the function starting at `address`, or size().
    [[nodiscard]] std::size_t index_at(std::uint64_t address) const {
        const CodeFunction* f = code.function(address);
        return f == nullptr ? size() : static_cast<std::size_t>(f - code.functions.data());
    }
    [[nodiscard]] std::pair<const CodeEvent*, const CodeEvent*> events(std::size_t i) const {
        return {code.events_begin(code.functions[i]), code.events_end(code.functions[i])};
    }
    // Blocks are rebuilt only for the functions whose branches matter. A graph that is not
    // kept lives until the next one is asked for: kept, every analysed function's graph was
    // a third of a browser's peak, and most are never asked for again.
    const FunctionGraph& graph(std::size_t i) {
        const auto found = graphs_.find(i);
        if (found != graphs_.end()) return found->second;
        if (scratch_index_ != i) {
            scratch_ = function_graph(image, code, code.functions[i]);
            scratch_index_ = i;
        }
        return scratch_;
    }
    // Keeps the graph of a function whose branches test the processor: its gates are built
    // from it, and it is analysed again as capability values spread.
    void keep_graph(std::size_t i) {
        if (graphs_.count(i) != 0) return;
        if (scratch_index_ == i) {
            graphs_.emplace(i, std::move(scratch_));
            scratch_index_ = kNoFunction;
        } else {
            graphs_.emplace(i, function_graph(image, code, code.functions[i]));
        }
    }
    // Once the gates are built no graph is asked for again.
    void forget_graphs() {
        graphs_.clear();
        scratch_ = FunctionGraph{};
        scratch_index_ = kNoFunction;
    }

  private:
    static constexpr std::size_t kNoFunction = ~std::size_t{0};
    std::map<std::size_t, FunctionGraph> graphs_;
    FunctionGraph scratch_;
    std::size_t scratch_index_ = kNoFunction;
};

// Functions that run CPUID or XGETBV, by start.
std::vector<std::uint64_t> askers_of(const Program& p) {
    std::vector<std::uint64_t> askers;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto [first, last] = p.events(i);
        if (std::any_of(first, last,
                        [](const CodeEvent& e) { return e.kind == CodeEventKind::Query; })) {
            askers.push_back(p.function(i).start);
        }
    }
    // And the PLT entries of those a library exports, through which it calls them itself:
    // SLEEF's dispatchers call Sleef_x86CpuID@plt with a buffer on the stack to fill.
    std::vector<std::uint64_t> entries;
    for (const std::uint64_t stub : p.image.stubs) {
        const std::size_t i = p.index_at(stub);
        if (i == p.size()) continue;
        const auto [first, last] = p.events(i);
        if (std::any_of(first, last, [&](const CodeEvent& e) {
                return e.kind == CodeEventKind::Exit &&
                       std::binary_search(askers.begin(), askers.end(), e.target);
            })) {
            entries.push_back(stub);
        }
    }
    askers.insert(askers.end(), entries.begin(), entries.end());
    std::sort(askers.begin(), askers.end());
    return askers;
}

// What calls an import through `slots`: its PLT entries, each a jump through its slot at the
// entry's start (after ENDBR64), and the slots themselves, which -fno-plt code calls through.
std::set<std::uint64_t> plt_entries(const Program& p, const std::set<std::uint64_t>& slots) {
    constexpr std::uint64_t kPltEntryReach = 8;
    std::set<std::uint64_t> entries(slots);
    for (std::size_t i = 0; i < p.size() && !slots.empty(); ++i) {
        const auto [first, last] = p.events(i);
        for (const CodeEvent* e = first; e != last; ++e) {
            if (e->kind == CodeEventKind::Read && e->offset < kPltEntryReach &&
                slots.count(e->target) != 0) {
                entries.insert(p.function(i).start);
            }
        }
    }
    return entries;
}

// Where a thread-local variable's address comes from in a library (the general dynamic
// model): __tls_get_addr, called with its GOT entry's address.
std::set<std::uint64_t> tls_getters(const Program& p) {
    std::set<std::uint64_t> slots;
    for (const auto& [slot, name] : p.image.pointer_slots) {
        if (name == "__tls_get_addr") slots.insert(slot);
    }
    return plt_entries(p, slots);
}

// Capability words: the table's sources by name, whether defined here or reached through a
// slot the loader fills; memory written by code that asks the processor; and what its callers
// hand it to fill. What a caller stores of the answer the value flow finds; the caller's other
// writes (a flag that it has set up, cc1plus's) are no answer, and a test of them no check.
CapabilityWords find_words(Program& p, const std::vector<std::uint64_t>& askers,
                           std::set<std::uint64_t>& returners) {
    CapabilityWords words;
    for (const ImageSymbol& s : p.image.symbols) {
        const CapabilitySource* source = capability_source(s.name);
        if (source == nullptr) continue;
        if (source->kind == SourceKind::Returner) {
            if (s.function) returners.insert(s.address);
        } else if (!s.function) {
            // PE's COFF symbols carry no size.
            words.add(s.address, s.size != 0 ? s.size : kUnknownWordSize, source);
        }
    }
    std::map<std::string_view, std::uint64_t> defined;  // the table's words this file holds
    for (const ImageSymbol& s : p.image.symbols) {
        if (!s.function && capability_source(s.name) != nullptr) defined.emplace(s.name, s.address);
    }
    std::set<std::uint64_t> returner_slots;
    for (const auto& [slot, name] : p.image.pointer_slots) {
        const CapabilitySource* source = capability_source(name);
        if (source == nullptr) continue;
        if (source->kind == SourceKind::Word) {
            words.add_pointer(slot, defined.count(name) != 0 ? defined.at(name) : 0);
        } else {
            returner_slots.insert(slot);
        }
    }
    const std::set<std::uint64_t> entries = plt_entries(p, returner_slots);
    returners.insert(entries.begin(), entries.end());
    const auto is_asker = [&](std::uint64_t start) {
        return std::binary_search(askers.begin(), askers.end(), start);
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        const auto [first, last] = p.events(i);
        for (const CodeEvent* e = first; e != last; ++e) {
            if (!goes_to_code(e->kind) || e->variable || !is_asker(e->target)) continue;
            // The words it hands the asker to fill, as OpenSSL's OPENSSL_ia32_cpuid is.
            const FunctionGraph& graph = p.graph(i);
            const CodeFunction& f = p.function(i);
            const std::size_t b = graph.block_at(e->at(f));
            if (b == graph.blocks.size()) continue;
            for (const CodeEvent* r = first; r != last; ++r) {
                // Memory it can fill: a constant handed over is no word, nor an address
                // the caller keeps for itself (an array it goes on to fill).
                if (r->kind == CodeEventKind::Refer && r->at(f) >= graph.blocks[b].start &&
                    r->offset < e->offset && p.image.writable(r->target) &&
                    loads_argument(p.image, r->at(f))) {
                    words.add(r->target, kUnknownWordSize);
                }
            }
        }
        if (!is_asker(p.function(i).start)) continue;
        for (const CodeEvent* e = first; e != last; ++e) {
            if (e->kind != CodeEventKind::Write && e->kind != CodeEventKind::Set) continue;
            const ImageSymbol* s = p.image.data_at(e->target);
            if (s != nullptr) {
                words.add(s->address, s->size);
            } else {
                // Without a symbol, only what it stores: Go's runtime sets isIntel, and the
                // bytes after it are other flags of the runtime's own.
                words.add(e->target, stored_width(p.image, e->at(p.function(i))));
            }
        }
    }
    return words;
}

// Follows capability values until they stop spreading, and gates each function by what its
// branches test. A capability value stored, or a constant stored only where a check led, makes
// a word of its own, as glibc's elision settings are: a few rounds let such words beget others.
struct Reporter {
    AnalysisProgress progress = nullptr;
    void* context = nullptr;

    void operator()(std::string_view stage, double fraction) const {
        if (progress != nullptr) progress(stage, fraction, context);
    }
};

std::vector<FunctionGates> find_gates(Program& p, CapabilityWords& words,
                                      const std::vector<std::uint64_t>& askers,
                                      const std::set<std::uint64_t>& named_returners,
                                      const Reporter& report, PickedTables& picked) {
    const std::size_t none = p.size();
    ValueFlow flow(p.image, words, askers, p.code.field_writes);
    flow.returners = named_returners;
    flow.answering = named_returners;
    flow.tls_getters = tls_getters(p);
    std::map<std::size_t, FunctionChecks> checks;
    // What each function's answer depends on, now and when it was last analysed, by index:
    // maps of them were most of a round's own time on a large binary.
    using Inputs = std::array<std::uint32_t, 4>;
    std::vector<Inputs> inputs_of(none);
    std::vector<std::uint8_t> has_inputs(none, 0);
    std::vector<Inputs> analysed_with(none);
    std::vector<std::uint8_t> analysed(none, 0);
    // Which functions touch which memory, and call or jump where: by address.
    std::vector<std::pair<std::uint64_t, std::size_t>> memory_users;
    std::vector<std::pair<std::uint64_t, std::size_t>> callers;
    // Sized first: grown by doubling, the two took a browser's peak up by a tenth.
    std::size_t users = 0;
    std::size_t calls = 0;
    p.code.events.for_each([&](const CodeEvent& e) {
        users += touches_memory(e.kind) ? 1 : 0;
        calls += goes_to_code(e.kind) && !e.variable ? 1 : 0;
    });
    memory_users.reserve(users);
    callers.reserve(calls);
    for (std::size_t i = 0; i < none; ++i) {
        const auto [first, last] = p.events(i);
        for (const CodeEvent* e = first; e != last; ++e) {
            if (touches_memory(e->kind)) {
                memory_users.emplace_back(e->target, i);
            } else if (goes_to_code(e->kind) && !e->variable) {
                callers.emplace_back(e->target, i);
            }
        }
    }
    std::sort(memory_users.begin(), memory_users.end());
    std::sort(callers.begin(), callers.end());
    // Callers of askers, and their callers: what hands an asker the object it fills (a
    // static initializer handing a global object to its constructor, which asks).
    std::vector<std::size_t> near_askers;
    for (int depth = 0; depth < 2; ++depth) {
        std::vector<std::uint64_t> called(askers);
        std::transform(near_askers.begin(), near_askers.end(), std::back_inserter(called),
                       [&](std::size_t i) { return p.function(i).start; });
        std::vector<std::size_t> found;
        for (const std::uint64_t a : called) {
            const auto [from, to] =
                std::equal_range(callers.begin(), callers.end(), a,
                                 [](const auto& x, const auto& y) { return key(x) < key(y); });
            for (auto it = from; it != to; ++it) found.push_back(it->second);
        }
        near_askers.insert(near_askers.end(), found.begin(), found.end());
        std::sort(near_askers.begin(), near_askers.end());
        near_askers.erase(std::unique(near_askers.begin(), near_askers.end()), near_askers.end());
    }
    // The loader's slots by the address it puts there.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slots_by_value;
    slots_by_value.reserve(p.image.relocated_slots.size());
    for (const auto& [slot, value] : p.image.relocated_slots)
        slots_by_value.emplace_back(value, slot);
    std::sort(slots_by_value.begin(), slots_by_value.end());
    std::vector<FunctionGates> gates(none);
    // How many fields that hold capability values each function touches, for these fields.
    std::vector<std::int32_t> counted_fields;
    std::vector<std::uint32_t> field_hits(none, 0);
    // A function's gates follow from its checks alone: they are built again only where those
    // changed, as a giant function's take long to build.
    std::vector<std::uint8_t> regate(none, 1);
    for (int outer = 0; outer < 3; ++outer) {
        // GOT entries that hold a word's address reach it as its name's slot does.
        for (const auto& [slot, value] : p.image.relocated_slots) {
            if (words.holds(value)) words.add_pointer(slot, value);
        }
        for (int round = 0; round < 8; ++round) {
            const std::string stage = "round " + std::to_string(outer * 8 + round + 1);
            report(stage, 0);
            const std::size_t returners = flow.returners.size() + flow.passers.size();
            const std::size_t spread = flow.spread();
            // What each function's answer depends on: it is analysed again only when that
            // changed.
            std::fill(inputs_of.begin(), inputs_of.end(), Inputs{});
            std::fill(has_inputs.begin(), has_inputs.end(), 0);
            const auto input = [&](std::size_t i) -> Inputs& {
                has_inputs[i] = 1;
                return inputs_of[i];
            };
            words.for_each([&](std::uint64_t from, std::uint64_t to) {
                for (auto it = std::lower_bound(memory_users.begin(), memory_users.end(),
                                                std::make_pair(from, std::size_t{0}));
                     it != memory_users.end() && it->first < to; ++it) {
                    ++input(it->second)[0];
                }
            });
            for (const auto* answers : {&flow.returners, &flow.passers}) {
                for (const std::uint64_t r : *answers) {
                    const auto [from, to] = std::equal_range(
                        callers.begin(), callers.end(), r,
                        [](const auto& a, const auto& b) { return key(a) < key(b); });
                    for (auto it = from; it != to; ++it) ++input(it->second)[1];
                }
            }
            // Code that loads a returner's address from data to call it, through a hook
            // variable and the GOT entry that points at it.
            std::set<std::uint64_t> returner_slots;
            const auto slots_holding = [&](std::uint64_t value, std::vector<std::uint64_t>& to) {
                const auto [from, upto] = std::equal_range(
                    slots_by_value.begin(), slots_by_value.end(), std::make_pair(value, 0),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
                for (auto it = from; it != upto; ++it) to.push_back(it->second);
            };
            for (const std::uint64_t r : flow.returners) {
                std::vector<std::uint64_t> hooks;
                slots_holding(r, hooks);
                std::vector<std::uint64_t> entries;
                for (const std::uint64_t hook : hooks) slots_holding(hook, entries);
                returner_slots.insert(hooks.begin(), hooks.end());
                returner_slots.insert(entries.begin(), entries.end());
            }
            for (const std::uint64_t slot : returner_slots) {
                for (auto it = std::lower_bound(memory_users.begin(), memory_users.end(),
                                                std::make_pair(slot, std::size_t{0}));
                     it != memory_users.end() && it->first == slot; ++it) {
                    ++input(it->second)[1];
                }
            }
            flow.for_each_received([&](std::uint64_t start, std::size_t registers) {
                const std::size_t i = p.index_at(start);
                if (i != none) input(i)[2] = static_cast<std::uint32_t>(registers);
            });
            // Fields that hold capability values, in every function that touches one.
            std::vector<std::int32_t> fields;
            flow.for_each_field([&fields](std::int32_t offset) { fields.push_back(offset); });
            std::sort(fields.begin(), fields.end());
            fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
            if (fields != counted_fields) {
                counted_fields = fields;
                for (std::size_t i = 0; i < none; ++i) {
                    field_hits[i] = fields_touched(p.code, p.function(i), fields);
                }
            }
            for (std::size_t i = 0; i < none; ++i) {
                if (field_hits[i] != 0) input(i)[3] = field_hits[i];
            }
            for (const std::uint64_t a : askers) {
                const std::size_t i = p.index_at(a);
                if (i != none) input(i);
            }
            // Again once more is known of what askers fill in the objects they are handed.
            for (const std::size_t i : near_askers) {
                input(i)[1] += static_cast<std::uint32_t>(flow.fills());
            }
            for (std::size_t i = 0; i < none; ++i) {
                if (i % 1024 == 0)
                    report(stage, static_cast<double>(i) / static_cast<double>(none));
                if (has_inputs[i] == 0 || (analysed[i] != 0 && analysed_with[i] == inputs_of[i])) {
                    continue;
                }
                analysed[i] = 1;
                analysed_with[i] = inputs_of[i];
                FunctionChecks found = flow.checks(p.function(i), p.graph(i));
                // Only checks that test something are kept: no entry gates as an empty one.
                const bool none_found = found.branches.empty() && found.selects.empty();
                if (!none_found) p.keep_graph(i);
                const auto kept = checks.find(i);
                if (kept == checks.end() ? none_found : found == kept->second) {
                    continue;
                }
                regate[i] = 1;
                if (none_found) {
                    checks.erase(kept);
                } else {
                    checks[i] = std::move(found);
                }
            }
            // A PLT entry of a function of this file returns what the function returns: FFTW
            // calls its own exported fftw_have_simd_avx() through one.
            for (std::size_t i = 0; i < none; ++i) {
                const auto [first, last] = p.events(i);
                for (const CodeEvent* e = first; e != last && e->offset < 8; ++e) {
                    if (e->kind == CodeEventKind::Exit && flow.returners.count(e->target) != 0) {
                        flow.returners.insert(p.function(i).start);
                    }
                }
            }
            if (flow.returners.size() + flow.passers.size() == returners &&
                flow.spread() == spread) {
                break;
            }
        }
        for (std::size_t i = 0; i < none; ++i) {
            if (regate[i] == 0) continue;
            regate[i] = 0;
            const auto found = checks.find(i);
            const bool asks = std::binary_search(askers.begin(), askers.end(), p.function(i).start);
            if (!asks && (found == checks.end() ||
                          (found->second.branches.empty() && found->second.selects.empty()))) {
                gates[i] = FunctionGates();
                continue;
            }
            std::vector<std::uint64_t> questions;
            const auto [first, last] = p.events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                if (e->kind == CodeEventKind::Query) questions.push_back(e->at(p.function(i)));
            }
            gates[i] =
                FunctionGates(p.graph(i), p.function(i).start,
                              found == checks.end() ? FunctionChecks{} : found->second, questions);
        }
        bool grew = false;
        const auto add_word = [&](std::uint64_t address, std::uint64_t width) {
            const ImageSymbol* s = p.image.data_at(address);
            grew =
                (s != nullptr ? words.add(s->address, s->size) : words.add(address, width)) || grew;
        };
        for (const auto& [address, stored] : flow.stores) add_word(address, stored.width);
        // Constants stored behind a check, or by a function called only from there (Go's
        // initAlgAES, which turns its AES hash on), with what the checks guarding them prove.
        std::map<std::uint64_t, Check> flags;
        std::vector<std::uint8_t> set_behind(none, 0);  // functions called only behind a check
        const auto add_set_words = [&](std::size_t i, const Check* behind) {
            const auto [first, last] = p.events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                if (e->kind != CodeEventKind::Set) continue;
                const std::uint64_t at = e->at(p.function(i));
                const Check* guard = behind != nullptr ? behind : gates[i].at(at);
                if (guard == nullptr) continue;
                add_word(e->target, stored_width(p.image, at));
                const auto [kept, added] = flags.try_emplace(e->target, *guard);
                if (!added) kept->second = meet(kept->second, *guard);
            }
        };
        for (std::size_t i = 0; i < none; ++i) {
            if (gates[i].empty()) continue;
            add_set_words(i, nullptr);
            const auto [first, last] = p.events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                const Check* guard =
                    e->kind == CodeEventKind::Call ? gates[i].at(e->at(p.function(i))) : nullptr;
                if (guard == nullptr) continue;
                const auto [from, to] =
                    std::equal_range(callers.begin(), callers.end(), e->target,
                                     [](const auto& a, const auto& b) { return key(a) < key(b); });
                const std::size_t callee = p.index_at(e->target);
                if (callee != none && to - from == 1) {
                    set_behind[callee] = 1;
                    add_set_words(callee, guard);
                }
            }
        }
        // A flag that any code writes where no check guards it proves nothing that is seen.
        for (std::size_t i = 0; i < none && !flags.empty(); ++i) {
            const auto [first, last] = p.events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                if (e->kind != CodeEventKind::Set && e->kind != CodeEventKind::Write) continue;
                const bool guarded =
                    e->kind == CodeEventKind::Set &&
                    (set_behind[i] != 0 || gates[i].at(e->at(p.function(i))) != nullptr);
                if (!guarded) flags.erase(e->target);
            }
        }
        words.set_flags(std::move(flags));
        if (!grew) break;
    }
    picked = flow.picked_tables;
    return gates;
}

// What each class of code needs: a need that no check covering it guards is the program's.
void collect_features(const Program& p, const std::vector<FunctionGates>& gates, const Classes& c,
                      DispatchResult& result) {
    std::set<std::uint16_t> always_needs;
    std::set<std::pair<std::uint8_t, std::uint16_t>> used;  // instruction, feature
    std::map<std::uint16_t, std::set<Function>> gated_users;
    // Functions that code calls or jumps to. One that only an address leads to, that no symbol
    // or unwind entry describes, and whose first byte is no instruction, is data the address
    // points at (MinGW keeps its constructor lists in .text): nothing runs there. Nor where
    // its first block runs into bytes that are none: BoringSSL keeps its shuffle masks in
    // .text, which LEA reaches in a file whose unwind tables describe too little to tell.
    std::vector<std::uint8_t> called(p.size(), 0);
    p.code.events.for_each([&](const CodeEvent& e) {
        const std::size_t t = goes_to_code(e.kind) ? p.index_at(e.target) : p.size();
        if (t != p.size()) called[t] = 1;
    });
    const auto described = [&](const CodeFunction& f) {
        const ImageSymbol* s = p.image.function_at(f.start);
        return (s != nullptr && s->address == f.start) ||
               p.image.unwind_range_at(f.start) != nullptr;
    };
    const auto data_in_first_block = [&](std::size_t i) {
        const auto [first, last] = p.events(i);
        const bool undecoded = std::any_of(
            first, last, [](const CodeEvent& e) { return e.kind == CodeEventKind::Undecoded; });
        if (!undecoded) return false;
        const CodeFunction& f = p.function(i);
        const FunctionGraph graph = function_graph(p.image, p.code, f);
        const std::size_t b = graph.block_at(f.start);
        if (b == graph.blocks.size()) return true;
        return std::any_of(first, last, [&](const CodeEvent& e) {
            return e.kind == CodeEventKind::Undecoded && e.at(f) <= graph.blocks[b].end;
        });
    };
    for (std::size_t i = 0; i < p.size(); ++i) {
        const bool is_always = c.always[i] != 0;
        const bool in_gated = c.gated[i] != 0;
        if (!is_always && !in_gated && c.unexplained[i] == 0) continue;
        const CodeFunction* f = &p.function(i);
        if (called[i] == 0 && !described(*f) && data_in_first_block(i)) continue;
        // Whether an instruction's need at [from, to) is met only behind a check.
        const auto guarded = [&](std::uint64_t from, std::uint64_t to, std::size_t feature) {
            if (in_gated && c.coverage[i].covers(feature)) return std::make_pair(false, true);
            return gates[i].split(from, to, feature);
        };
        std::set<std::uint16_t> mine;
        std::set<std::uint16_t> mine_gated;
        const auto [first, last] = p.events(i);
        for (const CodeEvent* e = first; e != last; ++e) {
            if (e->kind == CodeEventKind::Use) used.emplace(e->instruction, e->feature);
            if (e->kind == CodeEventKind::Granted ||
                (e->kind == CodeEventKind::AfterTest && p.code.osxsave_tests != 0)) {
                mine_gated.insert(e->feature);
            }
            const std::uint64_t at = e->at(*f);
            const bool data_at_start = at == f->start && called[i] == 0 && !described(*f);
            if (e->kind == CodeEventKind::Undecoded && !data_at_start &&
                guarded(at, e->target, kUnknownInstruction).first) {
                result.undecoded.push_back(at);
            }
            if (e->kind != CodeEventKind::Need &&
                !(e->kind == CodeEventKind::AfterTest && p.code.osxsave_tests == 0)) {
                continue;
            }
            const auto [outside, inside] = guarded(at, e->target, e->feature);
            if (outside) mine.insert(e->feature);
            if (inside) mine_gated.insert(e->feature);
        }
        // Code behind a check that does not cover what it needs runs as if unguarded.
        const bool runs_always = is_always || (in_gated && !mine.empty());
        CodeKind kind = runs_always ? CodeKind::Always
                        : in_gated  ? CodeKind::Gated
                                    : CodeKind::Unexplained;
        for (const std::uint16_t n : mine_gated) gated_users[n].insert(f);
        if (runs_always) {
            always_needs.insert(mine.begin(), mine.end());
        } else {
            for (const std::uint16_t n : mine) result.unexplained[n].push_back(f);
        }
        std::set<std::uint16_t> all = mine;
        all.insert(mine_gated.begin(), mine_gated.end());
        if (!all.empty()) {
            if (runs_always && mine.empty()) kind = CodeKind::Gated;
            result.functions.push_back({f, kind, {all.begin(), all.end()}});
        }
    }
    std::sort(result.undecoded.begin(), result.undecoded.end());
    result.undecoded.erase(std::unique(result.undecoded.begin(), result.undecoded.end()),
                           result.undecoded.end());
    for (const auto& [feature, users] : gated_users) result.gated[feature] = users.size();
    result.always.assign(always_needs.begin(), always_needs.end());
    for (const auto& [instruction, feature] : used) {
        if (always_needs.count(feature) == 0) {
            result.used.push_back(quiet_instruction_name(instruction));
        }
    }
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

DispatchResult analyse_dispatch(const BinaryImage& image, const CodeMap& code,
                                AnalysisProgress progress, void* context) {
    const Reporter report{progress, context};
    Program program(image, code);
    const std::vector<std::uint64_t> askers = askers_of(program);
    std::set<std::uint64_t> returners;
    CapabilityWords words = find_words(program, askers, returners);
    PickedTables picked;
    std::vector<FunctionGates> gates =
        find_gates(program, words, askers, returners, report, picked);
    program.forget_graphs();
    platform::give_back_free_memory();
    report("the functions' classes", 0);
    Classes classes = classify(image, code, gates, picked);
    // Each guard a flag's callers bear out may bear out the next, one level down; each is
    // then held to the classes it led to, until they agree.
    CallerFlags flags(image, code);
    bool narrowed = false;
    for (int round = 0; round < 8 && flags.narrow(gates, classes); ++round) {
        classes = classify(image, code, gates, picked);
        narrowed = true;
    }
    if (narrowed) {
        bool settled = false;
        for (int round = 0; round < 8 && !settled; ++round) {
            settled = !flags.confirm(gates, classes);
            if (!settled) classes = classify(image, code, gates, picked);
        }
        if (!settled) {
            flags.drop_all(gates);
            classes = classify(image, code, gates, picked);
        }
    }
    report("the features", 0);
    DispatchResult result;
    collect_features(program, gates, classes, result);

    IsaLevel declared = IsaLevel::None;
    if (image.isa_needed) {
        for (const IsaLevel level : kIsaLevels) {
            const unsigned bit = static_cast<unsigned>(level) - 1;
            if ((*image.isa_needed >> bit) & 1U) declared = level;
        }
        if (declared != IsaLevel::None) result.marker = declared;
    }
    // A Go program built for a level above v1 refuses to start below it: its runtime checks
    // at start-up, as the loader checks a marker.
    for (const ImageSection& section : image.sections) {
        if (section.executable) continue;
        const std::string setting = go_amd64_of(section.bytes);
        if (setting.empty()) continue;
        for (const IsaLevel level : kIsaLevels) {
            if (setting == "v" + std::to_string(static_cast<int>(level))) {
                result.go_level = level;
                declared = std::max(declared, level);
            }
        }
        break;
    }
    result.requirement = requirement_of(result.always, declared);
    return result;
}

}  // namespace qvl
