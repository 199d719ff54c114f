// SPDX-License-Identifier: MIT
#include "caller_flags.h"

#include <algorithm>
#include <iterator>
#include <set>

namespace qvl {
namespace {

// How far callers are looked for above code that needs more than the baseline.
constexpr int kLevels = 2;

// What only one side of a flag branch reaches before coming back to it.
CallerFlags::Side side_of(const FunctionGraph& graph, const FlagBranch& branch, bool nonzero) {
    const CodeBlock& block = graph.blocks[branch.block];
    const std::uint32_t way = nonzero ? branch.nonzero_way : 1U - branch.nonzero_way;
    std::vector<std::uint8_t> stop(graph.nodes(), 0);
    stop[branch.block] = 1;
    const std::vector<std::uint8_t> mine =
        reachable(graph, graph.successors[block.first_successor + way], stop);
    const std::vector<std::uint8_t> other =
        reachable(graph, graph.successors[block.first_successor + 1 - way], stop);
    CallerFlags::Side side;
    for (std::size_t k = 0; k < graph.nodes(); ++k) {
        if (mine[k] == 0 || other[k] != 0 || k == branch.block) continue;
        if (k >= graph.blocks.size()) {
            side.exits.push_back(graph.exits[k - graph.blocks.size()]);
        } else if (!side.ranges.empty() && side.ranges.back().second == graph.blocks[k].start) {
            side.ranges.back().second = graph.blocks[k].end;
        } else {
            side.ranges.emplace_back(graph.blocks[k].start, graph.blocks[k].end);
        }
    }
    return side;
}

bool in_side(const CallerFlags::Side& side, const CodeEvent& e, std::uint64_t at) {
    if (e.kind == CodeEventKind::Exit) {
        return std::binary_search(side.exits.begin(), side.exits.end(), e.target);
    }
    return std::any_of(side.ranges.begin(), side.ranges.end(),
                       [&](const auto& r) { return r.first <= at && at < r.second; });
}

}  // namespace

std::optional<Check> CallerFlags::borne_out(const Guard& guard,
                                            const std::vector<FunctionGates>& gates,
                                            const Classes& classes) const {
    const auto sites = sites_.find(guard.function);
    if (sites == sites_.end()) return std::nullopt;
    std::optional<Check> met;
    std::map<std::size_t, FunctionGraph> graphs;
    for (const auto& [g, e] : sites->second) {
        const CodeFunction& caller = code_.functions[g];
        const std::uint64_t at = e->at(caller);
        const bool call = e->kind == CodeEventKind::Call;
        auto graph = graphs.find(g);
        if (graph == graphs.end()) {
            graph = graphs.emplace(g, function_graph(image_, code_, caller)).first;
        }
        // A constant whose known bits decide the test turns it one way; any other value may
        // turn it either.
        const std::optional<bool> sets =
            handed_constant(image_, graph->second, at, guard.branch.argument, call)
                .sets_any(guard.branch.mask);
        if (sets && *sets != guard.nonzero) continue;
        const Check* local = call ? gates[g].at(at) : gates[g].exit(e->target);
        Check context;
        if (classes.gated[g] != 0) {
            context = classes.coverage[g];
            if (local != nullptr) context.add(*local);
        } else if (classes.always[g] != 0 || classes.unexplained[g] != 0) {
            if (local == nullptr) return std::nullopt;
            context = *local;
        } else {
            continue;  // never runs
        }
        met = met ? meet(*met, context) : context;
    }
    // Where every caller turns the branch away, its side never runs from here: as a check
    // that lets anything, it narrows nothing that other ways in bring.
    if (!met && !sites->second.empty()) {
        Check never;
        never.unproven = true;
        return never;
    }
    return met;
}

void CallerFlags::apply(std::vector<FunctionGates>& gates) const {
    for (const auto& [f, original] : original_) gates[f] = original;
    for (const Guard& g : guards_)
        gates[g.function].guard_also(g.side.ranges, g.side.exits, g.check);
}

std::vector<CallerFlags::Edge> CallerFlags::edges_up(const std::vector<FunctionGates>& gates,
                                                     const Classes& classes,
                                                     std::vector<std::uint8_t>& known) const {
    const std::size_t none = code_.functions.size();
    std::vector<std::uint8_t> level(none, 0);
    bool any = false;
    for (std::size_t i = 0; i < none; ++i) {
        if (classes.always[i] == 0) continue;
        const CodeFunction& f = code_.functions[i];
        for (const CodeEvent* e = code_.events_begin(f); e != code_.events_end(f); ++e) {
            if (e->kind == CodeEventKind::Need &&
                gates[i].split(e->at(f), e->target, e->feature).first) {
                level[i] = 1;
                any = true;
                break;
            }
        }
    }
    known.assign(none, 0);
    std::vector<Edge> edges;
    if (!any) return edges;
    for (int depth = 0; depth < kLevels; ++depth) {
        std::vector<std::pair<std::uint64_t, std::size_t>> starts;
        for (std::size_t i = 0; i < none; ++i) {
            if (level[i] == 0) continue;
            starts.emplace_back(code_.functions[i].start, i);
            known[i] = static_cast<std::uint8_t>(depth + 1);
        }
        if (starts.empty()) break;
        std::vector<std::uint8_t> next(none, 0);
        for (std::size_t i = 0; i < none; ++i) {
            if (classes.always[i] == 0) continue;
            const CodeFunction& f = code_.functions[i];
            for (const CodeEvent* e = code_.events_begin(f); e != code_.events_end(f); ++e) {
                if (!goes_to_code(e->kind)) continue;
                // Only the few functions of this level are looked for.
                const auto after =
                    std::upper_bound(starts.begin(), starts.end(), e->target,
                                     [](std::uint64_t a, const auto& s) { return a < s.first; });
                if (after == starts.begin()) continue;
                const std::size_t to = std::prev(after)->second;
                if (e->target >= code_.functions[to].limit) continue;
                const Check* local = e->kind == CodeEventKind::Call ? gates[i].at(e->at(f))
                                                                    : gates[i].exit(e->target);
                if (local != nullptr) continue;
                edges.push_back({i, e, to});
                if (known[i] == 0) next[i] = 1;
            }
        }
        level.swap(next);
    }
    return edges;
}

std::set<std::size_t> CallerFlags::find_sites(const std::set<std::size_t>& functions) {
    std::map<std::uint64_t, std::size_t> wanted;
    for (const std::size_t f : functions) {
        wanted.emplace(code_.functions[f].start, f);
        sites_[f].clear();
    }
    std::set<std::size_t> taken;
    for (std::size_t i = 0; i < code_.functions.size(); ++i) {
        const CodeFunction& f = code_.functions[i];
        for (const CodeEvent* e = code_.events_begin(f); e != code_.events_end(f); ++e) {
            auto w = wanted.upper_bound(e->target);
            if (w == wanted.begin()) continue;
            --w;
            if (e->target >= code_.functions[w->second].limit) continue;
            // Other code that leads into the middle passes by the function's own tests.
            if (goes_to_code(e->kind) && e->target == w->first) {
                sites_[w->second].emplace_back(i, e);
            } else if (i != w->second || e->target == w->first) {
                taken.insert(w->second);
            }
        }
    }
    const auto not_only_called = [&](std::uint64_t address) {
        const auto w = wanted.find(address);
        if (w != wanted.end()) taken.insert(w->second);
    };
    for (const std::uint64_t a : image_.data_pointers) not_only_called(a);
    for (const EntryPoint& e : image_.entries) not_only_called(e.address);
    for (const std::uint64_t a : image_.resolvers) not_only_called(a);
    for (const auto& slot : image_.relocated_slots) not_only_called(slot.second);
    for (const ImageSymbol& s : image_.symbols) {
        if (s.exported) not_only_called(s.address);
    }
    return taken;
}

namespace {

// Which of the `known` functions every way in that runs always may leave, where the edges
// `covered` are guarded.
std::vector<std::uint8_t> droppable(const std::vector<CallerFlags::Edge>& edges,
                                    const std::vector<std::uint8_t>& covered,
                                    const std::vector<std::uint8_t>& known,
                                    const std::set<std::size_t>& taken) {
    std::vector<std::uint8_t> drops(known.size(), 0);
    for (bool changed = true; changed;) {
        changed = false;
        std::vector<std::uint8_t> held(known.size(), 0);  // some way in stays
        for (std::size_t k = 0; k < edges.size(); ++k) {
            if (covered[k] == 0 && drops[edges[k].from] == 0) held[edges[k].to] = 1;
        }
        for (std::size_t t = 0; t < known.size(); ++t) {
            if (known[t] != 0 && held[t] == 0 && drops[t] == 0 && taken.count(t) == 0) {
                drops[t] = 1;
                changed = true;
            }
        }
    }
    return drops;
}

}  // namespace

bool CallerFlags::narrow(std::vector<FunctionGates>& gates, const Classes& classes) {
    std::vector<std::uint8_t> known;
    const std::vector<Edge> edges = edges_up(gates, classes, known);
    if (edges.empty()) return false;
    std::set<std::size_t> functions;
    for (std::size_t t = 0; t < known.size(); ++t) {
        if (known[t] != 0) functions.insert(t);
    }
    for (const Edge& e : edges) functions.insert(e.from);
    const std::set<std::size_t> taken = find_sites(functions);
    // Guarding an edge helps only where it may take away the last way in that runs always:
    // first as though every edge from a function only called were guarded, then by the
    // sides of flag branches each leaves from.
    std::vector<std::uint8_t> covered(edges.size(), 0);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        covered[k] = taken.count(edges[k].from) == 0 ? 1 : 0;
    }
    std::vector<std::uint8_t> drops = droppable(edges, covered, known, taken);
    std::vector<Guard> candidates;
    std::vector<std::vector<std::size_t>> covers;  // the edges each candidate's side holds
    for (std::size_t k = 0; k < edges.size(); ++k) {
        covered[k] = 0;
        const Edge& edge = edges[k];
        if (taken.count(edge.from) != 0 || drops[edge.to] == 0) continue;
        const CodeFunction& f = code_.functions[edge.from];
        auto found = branches_.find(edge.from);
        std::optional<FunctionGraph> graph;
        if (found == branches_.end()) {
            graph = function_graph(image_, code_, f);
            found = branches_.emplace(edge.from, flag_branches(image_, *graph, f.start)).first;
        }
        const std::uint64_t at = edge.event->at(f);
        for (const FlagBranch& branch : found->second) {
            for (const bool nonzero : {true, false}) {
                const auto same = [&](const Guard& g) {
                    return g.function == edge.from && g.branch.block == branch.block &&
                           g.nonzero == nonzero;
                };
                if (std::any_of(guards_.begin(), guards_.end(), same)) continue;
                const auto seen = std::find_if(candidates.begin(), candidates.end(), same);
                if (seen != candidates.end()) {
                    if (in_side(seen->side, *edge.event, at)) {
                        covers[static_cast<std::size_t>(seen - candidates.begin())].push_back(k);
                        covered[k] = 1;
                    }
                    continue;
                }
                if (!graph) graph = function_graph(image_, code_, f);
                Side side = side_of(*graph, branch, nonzero);
                if (!in_side(side, *edge.event, at)) continue;
                candidates.push_back({edge.from, branch, nonzero, std::move(side), Check{}});
                covers.push_back({k});
                covered[k] = 1;
            }
        }
    }
    drops = droppable(edges, covered, known, taken);
    std::vector<Guard> justified;
    std::vector<std::uint8_t> guarded(edges.size(), 0);
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        Guard& g = candidates[c];
        const bool helps = std::any_of(covers[c].begin(), covers[c].end(),
                                       [&](std::size_t k) { return drops[edges[k].to] != 0; });
        if (!helps) continue;
        const std::optional<Check> check = borne_out(g, gates, classes);
        if (!check) continue;
        g.check = *check;
        for (const std::size_t k : covers[c]) guarded[k] = 1;
        justified.push_back(std::move(g));
    }
    // Finding the classes again costs as much as the first time: only where the guards may
    // take code that needs more than the baseline out of what runs always.
    drops = droppable(edges, guarded, known, taken);
    bool helps = false;
    for (std::size_t t = 0; t < known.size() && !helps; ++t) helps = known[t] == 1 && drops[t] != 0;
    if (!helps) return false;
    for (Guard& g : justified) {
        original_.try_emplace(g.function, gates[g.function]);
        guards_.push_back(std::move(g));
    }
    apply(gates);
    return true;
}

bool CallerFlags::confirm(std::vector<FunctionGates>& gates, const Classes& classes) {
    bool changed = false;
    for (auto it = guards_.begin(); it != guards_.end();) {
        const std::optional<Check> check = borne_out(*it, gates, classes);
        if (!check) {
            it = guards_.erase(it);
            changed = true;
            continue;
        }
        if (!(*check == it->check)) {
            it->check = *check;
            changed = true;
        }
        ++it;
    }
    if (changed) apply(gates);
    return changed;
}

void CallerFlags::drop_all(std::vector<FunctionGates>& gates) {
    guards_.clear();
    apply(gates);
}

}  // namespace qvl
