// SPDX-License-Identifier: MIT
#include "dispatch_analysis.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <set>
#include <string_view>

namespace qvl {
namespace {

using Function = const CodeFunction*;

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

  private:
    std::map<std::uint64_t, std::uint64_t> ranges_;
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
    for (const ImageSymbol& s : image.symbols) {
        if (!s.function && std::find(kCapabilitySymbols.begin(), kCapabilitySymbols.end(),
                                     s.name) != kCapabilitySymbols.end()) {
            words.add(s.address, s.size);
        }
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
                    words.add(w, 8);
                }
            }
        }
    };
    for (const auto& [start, f] : code.functions) {
        const bool calls_asker = std::any_of(f.blocks.begin(), f.blocks.end(), [&](const auto& b) {
            return std::any_of(b.second.calls.begin(), b.second.calls.end(),
                               [&](std::uint64_t c) { return askers.count(c) != 0; });
        });
        if (askers.count(start) != 0 || calls_asker) add_writes(f);
    }

    // In each function, the blocks that only one side of a capability branch reaches: a
    // branch on a capability word, or any branch after CPUID or XGETBV in the function that
    // runs it, which tests what the instruction returned.
    std::map<Function, std::set<std::uint64_t>> gated_blocks;
    for (const auto& [start, f] : code.functions) {
        std::set<std::uint64_t> after_query;
        for (const auto& [at, b] : f.blocks) {
            if (!b.queries_processor) continue;
            const std::set<std::uint64_t> reached = reach(f, at);
            after_query.insert(reached.begin(), reached.end());
        }
        for (const auto& [at, b] : f.blocks) {
            if (!b.conditional || b.successors.size() < 2) continue;
            const bool capability = after_query.count(at) != 0 ||
                                    std::any_of(b.reads.begin(), b.reads.end(),
                                                [&](std::uint64_t r) { return words.holds(r); });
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
