// SPDX-License-Identifier: MIT
#include "pointer_tables.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace qvl {
namespace {

// How far below a slot, without a symbol, the address taken of its table may lie: more than a
// vtable's or an operations structure's length, less than a gap between objects that would
// join two of them.
constexpr std::uint64_t kTableReach = 2048;

// Millions of them in a browser: the function by index, the instruction by its offset in it.
struct Reference {
    std::uint64_t target;
    std::uint32_t function;
    std::uint32_t offset;
    bool operator<(const Reference& other) const { return target < other.target; }
};

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [from, to)

class TableFinder {
  public:
    TableFinder(const BinaryImage& image, const CodeMap& code) : image_(image), code_(code) {
        const auto refers = [](const CodeEvent& e) {
            return e.kind == CodeEventKind::Refer || e.kind == CodeEventKind::Read;
        };
        // Sized first: grown by doubling, the list took twice its size at a browser's peak.
        std::size_t count = 0;
        code.events.for_each([&](const CodeEvent& e) { count += refers(e) ? 1 : 0; });
        references_.reserve(count);
        for (std::size_t i = 0; i < code.functions.size(); ++i) {
            const CodeFunction& f = code.functions[i];
            for (const CodeEvent* e = code.events_begin(f); e != code.events_end(f); ++e) {
                if (refers(*e)) {
                    references_.push_back({e->target, static_cast<std::uint32_t>(i), e->offset});
                }
            }
        }
        std::sort(references_.begin(), references_.end());
        std::transform(image.data_pointer_slots.begin(), image.data_pointer_slots.end(),
                       std::back_inserter(targets_),
                       [](const auto& entry) { return entry.second; });
        std::sort(targets_.begin(), targets_.end());
        targets_.erase(std::unique(targets_.begin(), targets_.end()), targets_.end());
    }

    // The table holding `slot`, as the range of addresses whose takers pick it.
    [[nodiscard]] std::optional<Range> owner(std::uint64_t slot) const {
        if (const ImageSymbol* symbol = image_.data_at(slot)) {
            return Range{symbol->address,
                         symbol->address + std::max<std::uint64_t>(symbol->size, 1)};
        }
        const std::uint64_t low = slot > kTableReach ? slot - kTableReach : 0;
        std::uint64_t anchor = 0;
        bool found = false;
        const auto code =
            std::upper_bound(references_.begin(), references_.end(), Reference{slot, 0, 0});
        if (code != references_.begin() && std::prev(code)->target >= low) {
            anchor = std::prev(code)->target;
            found = true;
        }
        const auto data = std::upper_bound(targets_.begin(), targets_.end(), slot);
        if (data != targets_.begin() && *std::prev(data) >= low &&
            (!found || *std::prev(data) > anchor)) {
            anchor = *std::prev(data);
            found = true;
        }
        if (!found) return std::nullopt;
        return Range{anchor, anchor + 1};
    }

    // The code that takes an address in `range`.
    void add_users(const Range& range, PointerTable& table) const {
        for (auto r = std::lower_bound(references_.begin(), references_.end(),
                                       Reference{range.first, 0, 0});
             r != references_.end() && r->target < range.second; ++r) {
            table.users.emplace_back(r->function, code_.functions[r->function].start + r->offset);
        }
    }

  private:
    const BinaryImage& image_;
    const CodeMap& code_;
    std::vector<Reference> references_;
    std::vector<std::uint64_t> targets_;
};

}  // namespace

std::vector<PointerTable> pointer_tables(const BinaryImage& image, const CodeMap& code) {
    const TableFinder finder(image, code);
    std::map<Range, std::size_t> index;
    std::vector<PointerTable> tables;
    const auto table_of = [&](const Range& range) -> std::size_t {
        const auto [at, added] = index.emplace(range, tables.size());
        if (added) {
            tables.emplace_back();
            tables.back().start = range.first;
            finder.add_users(range, tables.back());
        }
        return at->second;
    };
    PointerTable loose;  // code addresses that no table explains
    loose.unexplained = true;
    for (const auto& [slot, value] : image.code_pointer_slots) {
        if (const std::optional<Range> range = finder.owner(slot)) {
            tables[table_of(*range)].code.push_back(value);
        } else {
            loose.code.push_back(value);
        }
    }
    // Which tables hold the address of which: only tables of code addresses matter, and the
    // tables that lead to them.
    // A chain of tables deeper than this (a linked list in data) makes the tables it leads to
    // unexplained, rather than a pass over all the data for each link.
    constexpr int kDepth = 8;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data(image.data_pointer_slots);
    const auto held_table = [&](std::uint64_t value) -> std::optional<std::size_t> {
        const auto held = index.upper_bound(Range{value, ~std::uint64_t{0}});
        if (held == index.begin() || value >= std::prev(held)->first.second) return std::nullopt;
        return std::prev(held)->second;
    };
    for (int depth = 0; depth <= kDepth; ++depth) {
        bool grew = false;
        for (auto& [slot, value] : data) {
            if (slot == 0) continue;
            const std::optional<std::size_t> t = held_table(value);
            if (!t) continue;
            const std::optional<Range> range = finder.owner(slot);
            if (range && depth < kDepth) {
                const std::size_t holder = table_of(*range);
                tables[*t].holders.push_back(holder);
            } else {
                tables[*t].unexplained = true;
            }
            slot = 0;  // counted once
            grew = true;
        }
        if (!grew) break;
    }
    if (!loose.code.empty()) tables.push_back(std::move(loose));
    return tables;
}

}  // namespace qvl
