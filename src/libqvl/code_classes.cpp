// SPDX-License-Identifier: MIT
#include "code_classes.h"

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "declared_variants.h"
#include "pointer_tables.h"

namespace qvl {
namespace {

class Classifier {
  public:
    Classifier(const BinaryImage& image, const CodeMap& code,
               const std::vector<FunctionGates>& gates, const PickedTables& picked)
        : image_(image),
          code_(code),
          gates_(gates),
          picked_(picked),
          none_(code.functions.size()),
          resolvers_(image.resolvers.begin(), image.resolvers.end()),
          unexplained_roots_(none_, 0) {
        c_.always.assign(none_, 0);
        c_.gated.assign(none_, 0);
        c_.coverage.assign(none_, Check{});
        anything_.unproven = true;
        // The entry point is the C runtime's start-up code: it hands `main`, and in older
        // runtimes the initializers, to the function that runs them, in a register. In a
        // stripped file no symbol names them, so every code address it loads runs.
        for (const EntryPoint& e : image.entries) {
            if (e.kind == EntryKind::Entry) start_up_.insert(e.address);
        }
    }

    Classes run() {
        const std::vector<PointerTable> tables = pointer_tables(image_, code_);
        walk_entries(tables);
        spread_unexplained();
        static_cast<void>(settle(tables));
        return std::move(c_);
    }

  private:
    // How far deciding tables may go: only tables whose users are all known, then also those
    // some of whose users wait, then all that are left.
    enum class Leeway { Known, Waiting, Rest };
    enum class Outcome : std::uint8_t { Undecided, Gated, Unexplained, Unused };

    [[nodiscard]] std::size_t index_at(std::uint64_t address) const {
        const CodeFunction* f = code_.function(address);
        return f == nullptr ? none_ : static_cast<std::size_t>(f - code_.functions.data());
    }
    [[nodiscard]] std::pair<const CodeEvent*, const CodeEvent*> events(std::size_t i) const {
        return {code_.events_begin(code_.functions[i]), code_.events_end(code_.functions[i])};
    }

    // The check that guards an edge out of function i, if any.
    [[nodiscard]] std::optional<Check> edge_gate(std::size_t i, const CodeEvent& e) const {
        if (e.kind == CodeEventKind::Exit) {
            const Check* gate = gates_[i].exit(e.target);
            return gate == nullptr ? std::nullopt : std::optional<Check>(*gate);
        }
        const std::uint64_t at = e.at(code_.functions[i]);
        const Check* range = gates_[i].at(at);
        const Check* select = e.kind == CodeEventKind::Taken ? gates_[i].selected(at) : nullptr;
        std::optional<Check> both;
        for (const Check* gate : {range, select}) {
            if (gate == nullptr) continue;
            if (both) {
                both->add(*gate);
            } else {
                both = *gate;
            }
        }
        return both;
    }

    void visit_always(std::size_t i) {
        if (i != none_ && c_.always[i] == 0) {
            c_.always[i] = 1;
            todo_.push_back(i);
        }
    }

    void walk_always() {
        while (!todo_.empty()) {
            const std::size_t i = todo_.front();
            todo_.pop_front();
            const bool resolver = resolvers_.count(code_.functions[i].start) != 0;
            const bool hands_on = start_up_.count(code_.functions[i].start) != 0;
            const auto [first, last] = events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                const std::size_t target = index_at(e->target);
                const std::optional<Check> gate = edge_gate(i, *e);
                if (goes_to_code(e->kind)) {
                    if (gate) {
                        gated_roots_.emplace_back(target, *gate);
                    } else {
                        visit_always(target);
                    }
                }
                if (e->kind != CodeEventKind::Taken) continue;
                // What a resolver returns, or what a guarded block stores or selects, runs
                // where it was chosen; a pointer taken elsewhere may be called from anywhere.
                if (gate) {
                    gated_roots_.emplace_back(target, *gate);
                } else if (resolver) {
                    gated_roots_.emplace_back(target, anything_);
                } else if (hands_on) {
                    visit_always(target);
                } else if (target != none_) {
                    unexplained_roots_[target] = 1;
                }
            }
        }
    }

    // Entries first, and a library's exports after: an export the library itself reaches
    // only behind a check is gated like any other code.
    void walk_entries(const std::vector<PointerTable>& tables) {
        for (const EntryPoint& e : image_.entries) {
            if (e.kind != EntryKind::Export) visit_always(index_at(e.address));
        }
        for (const std::uint64_t r : image_.resolvers) visit_always(index_at(r));
        walk_always();
        const std::map<std::uint64_t, Check> declared = declared_exports();
        // Which exports some code, an export's included, reaches behind a check: those are
        // left out of the library's entries.
        const std::vector<std::uint8_t> always_of_entries = c_.always;
        const auto gated_roots_of_entries = gated_roots_;
        const std::vector<std::uint8_t> unexplained_of_entries = unexplained_roots_;
        std::vector<std::size_t> exports;
        for (const EntryPoint& e : image_.entries) {
            const std::size_t i = index_at(e.address);
            if (e.kind == EntryKind::Export && i != none_ && declared.count(e.address) == 0) {
                exports.push_back(i);
            }
        }
        for (const std::size_t i : exports) visit_always(i);
        walk_always();
        // Through tables too, with every export running: FFTW exports each codelet's
        // registration, which only its instruction set's table of them leads to. A program,
        // which has no exports, is spared deciding its tables twice.
        std::vector<std::uint8_t> in_gated_tables(none_, 0);
        if (!exports.empty()) {
            const auto gated_roots_of_exports = gated_roots_;
            const std::vector<std::uint8_t> unexplained_of_exports = unexplained_roots_;
            spread_gated();
            spread_unexplained();
            in_gated_tables = settle(tables);
            gated_roots_ = gated_roots_of_exports;
            unexplained_roots_ = unexplained_of_exports;
        }
        c_.always = always_of_entries;
        spread_gated();
        std::vector<std::uint8_t> gated_somewhere = c_.gated;
        for (std::size_t i = 0; i < none_; ++i) gated_somewhere[i] |= in_gated_tables[i];
        gated_roots_ = gated_roots_of_entries;
        unexplained_roots_ = unexplained_of_entries;
        for (const std::size_t i : exports) {
            if (gated_somewhere[i] == 0) visit_always(i);
        }
        walk_always();
        spread_gated();
        // An export one of whose names declares an extension, and that the library does not
        // reach itself, runs where its callers checked for that extension. Where the library
        // does reach it, its own checks say more than the name.
        for (const auto& [address, check] : declared) {
            const std::size_t i = index_at(address);
            if (c_.always[i] == 0 && gated_somewhere[i] == 0) gated_roots_.emplace_back(i, check);
        }
        spread_gated(false);
    }

    // The exported functions one of whose exported names declares an extension, with what
    // the names that declare let them use: where they differ, only what all of them declare.
    // Another name at the same address is an alias of that same variant: SLEEF exports its
    // only 512-bit sine both as Sleef_sinf16_u10avx512f and as Sleef_sinf16_u10, whose
    // arguments are 512-bit vectors a caller can only have after checking.
    [[nodiscard]] std::map<std::uint64_t, Check> declared_exports() const {
        std::map<std::uint64_t, Check> declared;
        for (const ImageSymbol& s : image_.symbols) {
            if (!s.function || !s.exported || index_at(s.address) == none_) continue;
            const std::optional<FeatureSet> features = declared_by_name(s.name);
            if (!features) continue;
            Check check;
            check.features = *features;
            const auto [it, first] = declared.try_emplace(s.address, check);
            if (!first) it->second = meet(it->second, check);
        }
        // Else by its arguments: one that takes 256-bit vectors is for callers with AVX.
        for (const ImageSymbol& s : image_.symbols) {
            if (!s.function || !s.exported || index_at(s.address) == none_ ||
                declared.count(s.address) != 0) {
                continue;
            }
            if (const std::optional<FeatureSet> features =
                    declared_by_arguments(image_, s.address)) {
                Check check;
                check.features = *features;
                declared.emplace(s.address, check);
            }
        }
        return declared;
    }

    // Code behind checks, with what they let it use: where several checks lead to the same
    // code, only what all of them let it.
    // `fresh` starts over from every root; else only the roots added since go on, which is
    // the same, since a check met on another path only ever narrows what code may use.
    void spread_gated(bool fresh = true) {
        if (fresh) {
            std::fill(c_.gated.begin(), c_.gated.end(), 0);
            gated_spread_ = 0;
        }
        std::vector<std::size_t> stack;
        const auto reach = [&](std::size_t i, const Check& check) {
            if (i == none_ || c_.always[i] != 0) return;
            if (c_.gated[i] == 0) {
                c_.gated[i] = 1;
                c_.coverage[i] = check;
            } else {
                const Check both = meet(c_.coverage[i], check);
                if (both == c_.coverage[i]) return;
                c_.coverage[i] = both;
            }
            stack.push_back(i);
        };
        for (std::size_t r = gated_spread_; r < gated_roots_.size(); ++r) {
            reach(gated_roots_[r].first, gated_roots_[r].second);
        }
        gated_spread_ = gated_roots_.size();
        while (!stack.empty()) {
            const std::size_t i = stack.back();
            stack.pop_back();
            const auto [first, last] = events(i);
            for (const CodeEvent* e = first; e != last; ++e) {
                if (!goes_to_code(e->kind) && e->kind != CodeEventKind::Taken) continue;
                Check check = c_.coverage[i];
                if (const std::optional<Check> inner = edge_gate(i, *e)) check.add(*inner);
                reach(index_at(e->target), check);
            }
        }
    }

    // Code reached only through pointers nothing explains; what it reaches behind a check of
    // its own is gated by that check, and a few rounds let that settle.
    // Without `fresh`, only from the roots added since, and what became gated meanwhile keeps
    // its mark: unexplained where starting over would find it gated, never the other way.
    void spread_unexplained(bool fresh = true) {
        for (int round = 0; round < 3; ++round) {
            const std::size_t gated_before = gated_roots_.size();
            std::vector<std::size_t> stack;
            if (fresh) {
                c_.unexplained.assign(none_, 0);
                for (std::size_t i = 0; i < none_; ++i) {
                    if (unexplained_roots_[i] != 0) stack.push_back(i);
                }
            } else {
                stack.swap(new_unexplained_);
            }
            new_unexplained_.clear();
            while (!stack.empty()) {
                const std::size_t i = stack.back();
                stack.pop_back();
                if (i == none_ || c_.always[i] != 0 || c_.gated[i] != 0 || c_.unexplained[i] != 0) {
                    continue;
                }
                c_.unexplained[i] = 1;
                const auto [first, last] = events(i);
                for (const CodeEvent* e = first; e != last; ++e) {
                    if (!goes_to_code(e->kind) && e->kind != CodeEventKind::Taken) continue;
                    if (const std::optional<Check> gate = edge_gate(i, *e)) {
                        gated_roots_.emplace_back(index_at(e->target), *gate);
                    } else {
                        stack.push_back(index_at(e->target));
                    }
                }
            }
            if (gated_roots_.size() == gated_before) break;
            spread_gated(fresh);
            if (!fresh) break;
        }
    }

    // Decides the tables, spreading what each decision reaches, until nothing changes; returns
    // which functions a table gated by a check holds.
    std::vector<std::uint8_t> settle(const std::vector<PointerTable>& tables) {
        std::vector<Outcome> outcomes(tables.size(), Outcome::Undecided);
        std::vector<Check> gates(tables.size());
        for (int round = 0; round < 64; ++round) {
            if (!decide(tables, outcomes, gates, Leeway::Known) &&
                !decide(tables, outcomes, gates, Leeway::Waiting) &&
                !decide(tables, outcomes, gates, Leeway::Rest)) {
                break;
            }
            spread_gated(false);
            spread_unexplained(false);
        }
        spread_gated();
        spread_unexplained();
        std::vector<std::uint8_t> held(none_, 0);
        for (std::size_t t = 0; t < tables.size(); ++t) {
            if (outcomes[t] != Outcome::Gated) continue;
            for (const std::uint64_t address : tables[t].code) {
                const std::size_t i = index_at(address);
                if (i != none_) held[i] = 1;
            }
        }
        return held;
    }

    // A table's code runs where something picked the table: behind the checks that guard
    // every place code takes its address, or that cover the code that takes it, and wherever
    // the tables holding its address are picked. Code that takes it unguarded, where it runs
    // always or nothing explains it, leaves it unexplained, as does data nothing explains. A
    // table whose takers are not reached yet (a vtable's own destructor, a method only a table
    // leads to) waits for them; one that only code never reached takes is as unused as that
    // code, whose own instructions count for nothing either (Go's methods that only a type's
    // method list names). Returns whether it decided one.
    // Whether function `i` calls through `table` by an index that the processor's answer
    // gives: which entry runs is the answer's choice, though no bit of it can be seen.
    [[nodiscard]] bool picks(const PointerTable& table, std::size_t i) const {
        const auto found = picked_.find(table.start);
        return found != picked_.end() && found->second.count(code_.functions[i].start) != 0;
    }

    bool decide(const std::vector<PointerTable>& tables, std::vector<Outcome>& outcomes,
                std::vector<Check>& gates, Leeway leeway) {
        bool changed = false;
        for (std::size_t t = 0; t < tables.size(); ++t) {
            if (outcomes[t] != Outcome::Undecided) continue;
            const PointerTable& table = tables[t];
            bool unexplained = table.unexplained;
            std::optional<Check> gate;
            bool waiting = false;
            const auto join = [&](const Check& check) { gate = gate ? meet(*gate, check) : check; };
            for (const auto& [i, at] : table.users) {
                if (unexplained) break;
                // Taken, as a code address would be: a table a conditional move picks is
                // gated by its test.
                CodeEvent picked;
                picked.offset = static_cast<std::uint32_t>(at - code_.functions[i].start);
                picked.kind = CodeEventKind::Taken;
                const std::optional<Check> inner = edge_gate(i, picked);
                if (c_.gated[i] != 0) {
                    Check check = c_.coverage[i];
                    if (inner) check.add(*inner);
                    join(check);
                } else if (c_.always[i] == 0 && c_.unexplained[i] == 0) {
                    waiting = true;
                } else if (inner) {
                    join(*inner);
                } else if (picks(table, i)) {
                    join(anything_);
                } else {
                    unexplained = true;
                }
            }
            for (const std::size_t h : table.holders) {
                if (unexplained) break;
                switch (outcomes[h]) {
                    case Outcome::Gated:
                        join(gates[h]);
                        break;
                    case Outcome::Unexplained:
                        unexplained = true;
                        break;
                    case Outcome::Undecided:
                        waiting = waiting || h != t;
                        break;
                    case Outcome::Unused:
                        break;
                }
            }
            if (!unexplained && (!gate || (waiting && leeway == Leeway::Known))) {
                if (leeway == Leeway::Rest) outcomes[t] = Outcome::Unused;
                continue;
            }
            changed = true;
            outcomes[t] = unexplained ? Outcome::Unexplained : Outcome::Gated;
            if (gate) gates[t] = *gate;
            for (const std::uint64_t address : table.code) {
                const std::size_t i = index_at(address);
                if (i == none_) continue;
                if (unexplained) {
                    unexplained_roots_[i] = 1;
                    new_unexplained_.push_back(i);
                } else {
                    gated_roots_.emplace_back(i, *gate);
                }
            }
        }
        return changed;
    }

    const BinaryImage& image_;
    const CodeMap& code_;
    const std::vector<FunctionGates>& gates_;
    const PickedTables& picked_;
    const std::size_t none_;  // the index that stands for no function
    const std::set<std::uint64_t> resolvers_;
    std::set<std::uint64_t> start_up_;
    Check anything_;
    Classes c_;
    std::vector<std::uint8_t> unexplained_roots_;
    std::vector<std::pair<std::size_t, Check>> gated_roots_;
    std::size_t gated_spread_ = 0;              // of gated_roots_, how many have spread
    std::vector<std::size_t> new_unexplained_;  // roots added since the last spread
    std::deque<std::size_t> todo_;
};

}  // namespace

Classes classify(const BinaryImage& image, const CodeMap& code,
                 const std::vector<FunctionGates>& gates, const PickedTables& picked) {
    return Classifier(image, code, gates, picked).run();
}

}  // namespace qvl
