// SPDX-License-Identifier: MIT
// Which reader a file goes to, what both readers leave for the end, and the image's look-ups.
// The readers themselves are in elf_reader.cpp and pe_reader.cpp.
#include "binary_image.h"

#include <algorithm>

#include "image_reading.h"

namespace qvl {

// Sends a file to the ELF or PE reader by its first bytes, and supplies the helpers that classify
// pointers, order the image's lists and answer address look-ups. note_data_pointer appends in call
// order; finish_image then sorts, and the symbol and unwind look-ups are binary searches that need
// that order. Section look-ups scan the sections one by one and need none. Failures come back as a
// result with a message and no image.
BinaryReadResult read_failure(std::string why) {
    BinaryReadResult result;
    result.error = std::move(why);
    return result;
}

bool points_into_code(const BinaryImage& image, std::uint64_t value) {
    return std::any_of(image.sections.begin(), image.sections.end(),
                       [value](const ImageSection& s) {
                           // Subtracting only after value >= s.address avoids an unsigned wrap,
                           // and also the overflow that address + size could cause. The size is
                           // the one in memory, so a zero-filled tail counts too.
                           return s.executable && value >= s.address && value - s.address < s.size;
                       });
}

bool points_into_data(const BinaryImage& image, std::uint64_t value) {
    return std::any_of(image.sections.begin(), image.sections.end(),
                       [value](const ImageSection& s) {
                           return !s.executable && value >= s.address && value - s.address < s.size;
                       });
}

void note_data_pointer(BinaryImage& image, std::uint64_t slot, std::uint64_t value) {
    // Code is tried first, so it wins if a value fits both; a value in neither is dropped.
    if (points_into_code(image, value)) {
        image.data_pointers.push_back(value);
        image.code_pointer_slots.emplace_back(slot, value);
    } else if (points_into_data(image, value)) {
        image.data_pointer_slots.emplace_back(slot, value);
    }
}

void finish_image(BinaryImage& image) {
    std::sort(image.symbols.begin(), image.symbols.end(),
              [](const ImageSymbol& a, const ImageSymbol& b) { return a.address < b.address; });
    std::sort(image.code_pointer_slots.begin(), image.code_pointer_slots.end());
    std::sort(image.data_pointer_slots.begin(), image.data_pointer_slots.end());
    // Several slots may hold one target, so these two lists lose their repeats.
    for (std::vector<std::uint64_t>* list : {&image.resolvers, &image.data_pointers}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    std::vector<CodeRange>& ranges = image.unwind_ranges;
    std::sort(ranges.begin(), ranges.end(), [](const CodeRange& a, const CodeRange& b) {
        // Longest first among equal starts, since unique keeps the first: of sizes 0x20 and 0x80
        // at 0x1000, 0x80 stays.
        return a.start < b.start || (a.start == b.start && a.size > b.size);
    });
    ranges.erase(
        std::unique(ranges.begin(), ranges.end(),
                    [](const CodeRange& a, const CodeRange& b) { return a.start == b.start; }),
        ranges.end());
}

const ImageSection* BinaryImage::code_section(std::uint64_t address) const {
    const auto found =
        std::find_if(sections.begin(), sections.end(), [address](const ImageSection& s) {
            // Bounded by the bytes present in the file, unlike points_into_code, so at least one
            // byte can be read at the address.
            return s.executable && address >= s.address && address - s.address < s.bytes.size();
        });
    return found == sections.end() ? nullptr : &*found;
}

bool BinaryImage::writable(std::uint64_t address) const {
    return std::any_of(sections.begin(), sections.end(), [address](const ImageSection& s) {
        return s.writable && address >= s.address && address - s.address < s.size;
    });
}

const CodeRange* BinaryImage::unwind_range_at(std::uint64_t address) const {
    const auto found =
        std::lower_bound(unwind_ranges.begin(), unwind_ranges.end(), address,
                         [](const CodeRange& r, std::uint64_t a) { return r.start < a; });
    return found != unwind_ranges.end() && found->start == address ? &*found : nullptr;
}

std::uint64_t BinaryImage::relocated(std::uint64_t slot) const {
    // relocated_slots must already be in slot order here; finish_image doesn't sort it.
    const auto found = std::lower_bound(relocated_slots.begin(), relocated_slots.end(), slot,
                                        [](const std::pair<std::uint64_t, std::uint64_t>& e,
                                           std::uint64_t s) { return e.first < s; });
    return found != relocated_slots.end() && found->first == slot ? found->second : 0;
}

const ImageSymbol* BinaryImage::data_at(std::uint64_t address) const {
    auto after =
        std::upper_bound(symbols.begin(), symbols.end(), address,
                         [](std::uint64_t a, const ImageSymbol& s) { return a < s.address; });
    // A miss moves on to an earlier symbol, which may be larger and still reach the address.
    // Functions use up the eight looks too.
    for (int looked = 0; after != symbols.begin() && looked < 8; ++looked) {
        --after;
        // A size of 0 is taken as 1, so such an object matches its own address alone.
        if (!after->function &&
            address - after->address < std::max<std::uint64_t>(after->size, 1)) {
            return &*after;
        }
    }
    return nullptr;
}

const ImageSymbol* BinaryImage::function_at(std::uint64_t address) const {
    auto after =
        std::upper_bound(symbols.begin(), symbols.end(), address,
                         [](std::uint64_t a, const ImageSymbol& s) { return a < s.address; });
    // Unsized functions are passed over unless hit exactly. With 0x1000 sized 0x100 and 0x1050
    // unsized, 0x1060 gives the first; were that one sized 0x40, the search would end there with
    // nullptr.
    while (after != symbols.begin()) {
        --after;
        if (!after->function) continue;
        if (after->address == address) return &*after;
        if (after->size != 0 && address - after->address < after->size) return &*after;
        if (after->size != 0) return nullptr;
    }
    return nullptr;
}

BinaryReadResult read_binary(std::string_view bytes) {
    if (bytes.empty()) return read_failure("empty file");
    // The literal is split because the E would otherwise be read as a third digit of the hex
    // escape.
    if (bytes.substr(0, 4) == std::string_view("\x7F"
                                               "ELF",
                                               4))
        return read_elf(bytes);
    if (bytes.substr(0, 2) == "MZ") return read_pe(bytes);
    return read_failure("not an ELF or PE file");
}

}  // namespace qvl
