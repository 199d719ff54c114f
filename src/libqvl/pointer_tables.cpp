// SPDX-License-Identifier: MIT
#include "pointer_tables.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

namespace qvl {
namespace {

// How far below a slot, without a symbol, the address code takes of its table may lie: more
// than a vtable's or an operations structure's length, less than a gap between objects that
// would join two of them.
constexpr std::uint64_t kTableReach = 2048;

struct Reference {
    std::uint64_t target;
    std::size_t function;
    std::uint64_t at;
    bool operator<(const Reference& other) const { return target < other.target; }
};

}  // namespace

std::vector<PointerTable> pointer_tables(const BinaryImage& image, const CodeMap& code) {
    std::vector<Reference> references;
    for (std::size_t i = 0; i < code.functions.size(); ++i) {
        const CodeFunction& f = code.functions[i];
        for (const CodeEvent* e = code.events_begin(f); e != code.events_end(f); ++e) {
            if (e->kind == CodeEventKind::Refer || e->kind == CodeEventKind::Read) {
                references.push_back({e->target, i, e->at});
            }
        }
    }
    std::sort(references.begin(), references.end());
    const std::vector<std::uint64_t>& targets = image.data_targets;
    // Tables by the range of addresses whose references use them.
    std::map<std::pair<std::uint64_t, std::uint64_t>, PointerTable> tables;
    PointerTable loose;  // slots no code's reference explains
    loose.unexplained = true;
    for (const auto& [slot, value] : image.code_pointer_slots) {
        const ImageSymbol* symbol = image.data_at(slot);
        const std::uint64_t low =
            symbol != nullptr ? symbol->address : (slot > kTableReach ? slot - kTableReach : 0);
        // The nearest address at or below the slot that code takes.
        auto above = std::upper_bound(references.begin(), references.end(), Reference{slot, 0, 0});
        if (above == references.begin() || std::prev(above)->target < low) {
            loose.code.push_back(value);
            continue;
        }
        const std::uint64_t anchor = std::prev(above)->target;
        const std::uint64_t from = symbol != nullptr ? symbol->address : anchor;
        const std::uint64_t to = symbol != nullptr
                                     ? symbol->address + std::max<std::uint64_t>(symbol->size, 1)
                                     : anchor + 1;
        // Data that points at the object, or between the address code takes and the slot,
        // makes it reachable in ways no code shows.
        const std::uint64_t data_end = symbol != nullptr ? to : slot + 1;
        const auto data = std::lower_bound(targets.begin(), targets.end(), from);
        const bool from_data = data != targets.end() && *data < data_end;
        if (from_data && symbol == nullptr) {
            loose.code.push_back(value);
            continue;
        }
        PointerTable& table = tables[{from, to}];
        table.code.push_back(value);
        table.unexplained = table.unexplained || from_data;
        if (!table.users.empty() || table.unexplained) continue;
        for (auto r = std::lower_bound(references.begin(), references.end(), Reference{from, 0, 0});
             r != references.end() && r->target < to; ++r) {
            table.users.emplace_back(r->function, r->at);
        }
    }
    std::vector<PointerTable> result;
    result.reserve(tables.size() + 1);
    std::transform(tables.begin(), tables.end(), std::back_inserter(result),
                   [](auto& entry) { return std::move(entry.second); });
    if (!loose.code.empty()) result.push_back(std::move(loose));
    return result;
}

}  // namespace qvl
