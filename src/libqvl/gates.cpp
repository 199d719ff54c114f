// SPDX-License-Identifier: MIT
#include "gates.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <optional>

namespace qvl {
namespace {

// Which of up to 64 walks reach each node: walk c starts at node from[c] and does not go on
// from block stops[c]. A bit each, so that one pass over the graph serves 64 branches, where a
// walk of its own for each branch of a giant function cost its whole graph each time. The
// blocks are swept in address order, which most edges follow: only a loop's way back makes
// another sweep, from where it leads.
std::vector<std::uint64_t> reach_each(const FunctionGraph& graph,
                                      const std::vector<std::size_t>& from,
                                      const std::vector<std::size_t>& stops) {
    const std::size_t blocks = graph.blocks.size();
    std::vector<std::uint64_t> seen(graph.nodes(), 0);
    std::vector<std::uint64_t> stop(blocks, 0);
    std::vector<std::uint8_t> pending(blocks, 0);
    std::size_t low = blocks;
    for (std::size_t c = 0; c < from.size(); ++c) {
        stop[stops[c]] |= std::uint64_t{1} << c;
        seen[from[c]] |= std::uint64_t{1} << c;
        if (from[c] < blocks) {  // not an exit
            pending[from[c]] = 1;
            low = std::min(low, from[c]);
        }
    }
    while (low < blocks) {
        std::size_t again = blocks;
        for (std::size_t at = low; at < blocks; ++at) {
            if (pending[at] == 0) continue;
            pending[at] = 0;
            const std::uint64_t on = seen[at] & ~stop[at];
            if (on == 0) continue;
            const CodeBlock& block = graph.blocks[at];
            for (std::uint32_t k = 0; k < block.successor_count; ++k) {
                const std::uint32_t to = graph.successors[block.first_successor + k];
                if ((on & ~seen[to]) == 0) continue;
                seen[to] |= on;
                if (to >= blocks) continue;
                pending[to] = 1;
                if (to <= at) again = std::min<std::size_t>(again, to);
            }
        }
        low = again;
    }
    return seen;
}

// What every path from the entry to each node has passed: the checks on whose passing side it
// went, where the branch says which side that is; nullopt where no path leads. Code that
// either of two checks of AVX2 leads to, as Go's memclr's non-temporal loop, runs behind
// AVX2, though neither check alone stands before it on every path.
std::vector<std::optional<Check>> passed_on_every_path(const FunctionGraph& graph,
                                                       std::size_t entry,
                                                       const FunctionChecks& checks,
                                                       const std::vector<Check>& check_of) {
    std::vector<std::optional<Check>> passed(graph.nodes());
    if (entry >= graph.blocks.size()) return passed;
    passed[entry] = Check{};
    std::vector<std::uint8_t> queued(graph.blocks.size(), 0);
    std::deque<std::size_t> work{entry};
    queued[entry] = 1;
    while (!work.empty()) {
        const std::size_t at = work.front();
        work.pop_front();
        queued[at] = 0;
        const CodeBlock& block = graph.blocks[at];
        const auto side = checks.passed.find(at);
        for (std::uint32_t k = 0; k < block.successor_count; ++k) {
            const std::uint32_t to = graph.successors[block.first_successor + k];
            Check out = *passed[at];
            if (side != checks.passed.end() && side->second == k) out.add(check_of[at]);
            std::optional<Check>& there = passed[to];
            if (there) {
                const Check met = meet(*there, out);
                if (met == *there) continue;
                there = met;
            } else {
                there = out;
            }
            if (to < graph.blocks.size() && queued[to] == 0) {
                queued[to] = 1;
                work.push_back(to);
            }
        }
    }
    return passed;
}

template <typename Ranges>
auto range_holding(const Ranges& ranges, std::uint64_t address) {
    auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                  [](std::uint64_t a, const auto& r) { return a < r.from; });
    if (after == ranges.begin()) return ranges.end();
    --after;
    return address < after->to ? after : ranges.end();
}

}  // namespace

FunctionGates::FunctionGates(const FunctionGraph& whole, std::uint64_t entry,
                             const FunctionChecks& checks,
                             const std::vector<std::uint64_t>& questions) {
    // A branch that always goes one way reaches nothing by its other: arm_aes_support()'s
    // answer on x86 leads nowhere near the AES code behind the check before it.
    FunctionGraph live;
    if (!checks.decided.empty()) {
        live = whole;
        for (const auto& [b, way] : checks.decided) {
            CodeBlock& block = live.blocks[b];
            block.first_successor += way;
            block.successor_count = 1;
            block.conditional = false;
        }
    }
    const FunctionGraph& graph = checks.decided.empty() ? whole : live;
    Lists built;
    const std::vector<std::uint8_t> nowhere(graph.nodes(), 0);
    std::vector<std::uint8_t> after_question(graph.nodes(), 0);
    for (const std::uint64_t q : questions) {
        const std::size_t b = graph.block_at(q);
        if (b == graph.blocks.size()) continue;
        const std::vector<std::uint8_t> reached = reachable(graph, b, nowhere);
        for (std::size_t k = 0; k < reached.size(); ++k) after_question[k] |= reached[k];
    }
    // The capability branches, with what each checks.
    std::vector<std::uint8_t> is_check(graph.nodes(), 0);
    std::vector<Check> check_of(graph.blocks.size());
    for (std::size_t b = 0; b < graph.blocks.size(); ++b) {
        const CodeBlock& block = graph.blocks[b];
        if (!block.conditional || block.successor_count < 2) continue;
        const auto tested = checks.branches.find(b);
        if (tested != checks.branches.end()) {
            check_of[b] = tested->second;
        } else if (after_question[b] != 0) {
            check_of[b].unproven = true;
        } else {
            continue;
        }
        is_check[b] = 1;
    }
    // Guarded: what only one side of a check reaches, before coming back to it (a check in a
    // loop guards the loop's own side).
    std::vector<Check> guard(graph.nodes());
    std::vector<std::uint8_t> guarded(graph.nodes(), 0);
    std::vector<std::size_t> checked;
    for (std::size_t b = 0; b < graph.blocks.size(); ++b) {
        if (is_check[b] != 0) checked.push_back(b);
    }
    for (std::size_t first = 0; first < checked.size(); first += 64) {
        const std::vector<std::size_t> stops(
            checked.begin() + static_cast<std::ptrdiff_t>(first),
            checked.begin() + static_cast<std::ptrdiff_t>(std::min(checked.size(), first + 64)));
        std::vector<std::size_t> one_side;
        std::vector<std::size_t> other_side;
        for (const std::size_t b : stops) {
            one_side.push_back(graph.successors[graph.blocks[b].first_successor]);
            other_side.push_back(graph.successors[graph.blocks[b].first_successor + 1]);
        }
        const std::vector<std::uint64_t> one = reach_each(graph, one_side, stops);
        const std::vector<std::uint64_t> other = reach_each(graph, other_side, stops);
        // Where a check names its features and the way it passes is known, the other way runs
        // where it failed: only what the passing side alone reaches is behind it. A v3 build's
        // fallback, reached where AVX2 is missing, is itself AVX2 code. A check whose bits are
        // not seen guards both ways: which of them has more is not known.
        std::uint64_t jump_passes = 0;
        std::uint64_t next_passes = 0;
        for (std::size_t c = 0; c < stops.size(); ++c) {
            const auto way = checks.passed.find(stops[c]);
            const bool known = way != checks.passed.end() && !check_of[stops[c]].unproven;
            if (!known || way->second == 0) jump_passes |= std::uint64_t{1} << c;
            if (!known || way->second == 1) next_passes |= std::uint64_t{1} << c;
        }
        for (std::size_t k = 0; k < guard.size(); ++k) {
            const std::uint64_t differ =
                (one[k] & ~other[k] & jump_passes) | (other[k] & ~one[k] & next_passes);
            for (std::size_t c = 0; differ != 0 && c < stops.size(); ++c) {
                if (((differ >> c) & 1U) == 0) continue;
                guard[k].add(check_of[stops[c]]);
                guarded[k] = 1;
            }
        }
    }
    if (!checks.passed.empty()) {
        const std::vector<std::optional<Check>> passed =
            passed_on_every_path(graph, graph.block_at(entry), checks, check_of);
        for (std::size_t k = 0; k < passed.size(); ++k) {
            if (!passed[k] || (!passed[k]->unproven && passed[k]->features.none())) continue;
            guard[k].add(*passed[k]);
            guarded[k] = 1;
        }
    }
    // Blocks next to each other behind the same check make one range: a large binary's gates
    // held a range for every block behind a check.
    for (std::size_t b = 0; b < graph.blocks.size(); ++b) {
        if (guarded[b] == 0) continue;
        const CodeBlock& block = graph.blocks[b];
        if (!built.ranges.empty() && built.ranges.back().to == block.start &&
            built.ranges.back().check == guard[b]) {
            built.ranges.back().to = block.end;
        } else {
            built.ranges.push_back({block.start, block.end, guard[b]});
        }
    }
    built.ranges.shrink_to_fit();
    for (std::size_t k = 0; k < graph.exits.size(); ++k) {
        const std::size_t node = graph.blocks.size() + k;
        if (guarded[node] != 0) built.exits.emplace_back(graph.exits[k], guard[node]);
    }
    for (const auto& [where, check] : checks.selects) {
        const std::size_t b = graph.block_at(where);
        if (b < graph.blocks.size()) {
            built.selected.push_back({graph.blocks[b].start, where, check});
        }
    }
    // A code address loaded in the block that ends in a capability branch is picked by that
    // branch, as by a conditional move: `fn = x; if (cpu & AVX2) fn = y;` loads x before the
    // test, and only one side keeps it.
    for (const auto& [b, check] : checks.branches) {
        if (b < graph.blocks.size() && graph.blocks[b].conditional) {
            built.selected.push_back({graph.blocks[b].start, graph.blocks[b].end, check});
        }
    }
    std::sort(built.selected.begin(), built.selected.end(),
              [](const Range& a, const Range& b) { return a.from < b.from; });
    if (!built.ranges.empty() || !built.exits.empty() || !built.selected.empty()) {
        lists_ = std::make_unique<const Lists>(std::move(built));
    }
}

void FunctionGates::guard_also(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                               const std::vector<std::uint64_t>& exits, const Check& check) {
    Lists built = lists();
    // Cut both lists at every edge of either, and guard each piece by all that covers it.
    std::vector<std::uint64_t> edges;
    for (const Range& r : built.ranges) edges.insert(edges.end(), {r.from, r.to});
    for (const auto& [from, to] : ranges) edges.insert(edges.end(), {from, to});
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    const auto added = [&](std::uint64_t address) {
        const auto after =
            std::upper_bound(ranges.begin(), ranges.end(), address,
                             [](std::uint64_t a, const auto& r) { return a < r.first; });
        return after != ranges.begin() && address < std::prev(after)->second;
    };
    std::vector<Range> merged;
    for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
        const std::uint64_t from = edges[k];
        const auto old = range_holding(built.ranges, from);
        const bool had = old != built.ranges.end();
        const bool adds = added(from);
        if (!had && !adds) continue;
        Check guard = had ? old->check : check;
        if (had && adds) guard.add(check);
        if (!merged.empty() && merged.back().to == from && merged.back().check == guard) {
            merged.back().to = edges[k + 1];
        } else {
            merged.push_back({from, edges[k + 1], guard});
        }
    }
    built.ranges = std::move(merged);
    for (const std::uint64_t target : exits) {
        const auto found =
            std::lower_bound(built.exits.begin(), built.exits.end(), target,
                             [](const auto& e, std::uint64_t t) { return e.first < t; });
        if (found != built.exits.end() && found->first == target) {
            found->second.add(check);
        } else {
            built.exits.emplace(found, target, check);
        }
    }
    lists_ = std::make_unique<const Lists>(std::move(built));
}

const FunctionGates::Lists& FunctionGates::lists() const {
    static const Lists none{};
    return lists_ != nullptr ? *lists_ : none;
}

const Check* FunctionGates::at(std::uint64_t address) const {
    const std::vector<Range>& ranges = lists().ranges;
    const auto found = range_holding(ranges, address);
    return found == ranges.end() ? nullptr : &found->check;
}

const Check* FunctionGates::exit(std::uint64_t target) const {
    const auto& exits = lists().exits;
    const auto found = std::lower_bound(exits.begin(), exits.end(), target,
                                        [](const auto& e, std::uint64_t t) { return e.first < t; });
    return found != exits.end() && found->first == target ? &found->second : nullptr;
}

const Check* FunctionGates::selected(std::uint64_t address) const {
    // Selects in one block share its start; the nearest one after the address decides.
    const Check* found = nullptr;
    std::uint64_t nearest = ~std::uint64_t{0};
    for (const Range& r : lists().selected) {
        if (r.from <= address && address < r.to && r.to < nearest) {
            nearest = r.to;
            found = &r.check;
        }
    }
    return found;
}

std::pair<bool, bool> FunctionGates::split(std::uint64_t from, std::uint64_t to,
                                           std::size_t feature) const {
    const std::vector<Range>& ranges = lists().ranges;
    bool outside = false;
    bool inside = false;
    for (std::uint64_t cursor = from; cursor < to;) {
        const auto found = range_holding(ranges, cursor);
        if (found == ranges.end()) {
            outside = true;
            const auto later =
                std::upper_bound(ranges.begin(), ranges.end(), cursor,
                                 [](std::uint64_t a, const Range& r) { return a < r.from; });
            cursor = later == ranges.end() ? to : later->from;
            continue;
        }
        (found->check.covers(feature) ? inside : outside) = true;
        cursor = found->to;
    }
    return {outside, inside};
}

}  // namespace qvl
