// SPDX-License-Identifier: MIT
// What the ELF and PE readers share, for their own use only: the checked byte reader, the
// error result and the image's final ordering.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binary_image.h"

namespace qvl {

// Little-endian fields at checked offsets: a read past the end fails, it never reads there.
class FileBytes {
  public:
    explicit FileBytes(std::string_view data) : data_(data) {}

    [[nodiscard]] std::uint64_t size() const { return data_.size(); }

    [[nodiscard]] bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= data_.size() && length <= data_.size() - offset;
    }

    // Leaves `value` as it was when the file does not hold the field.
    template <typename T>
    bool read(std::uint64_t offset, T& value) const {
        if (!holds(offset, sizeof(T))) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[offset + i]))
                 << (8 * i);
        }
        value = static_cast<T>(v);
        return true;
    }

    [[nodiscard]] std::optional<std::string_view> slice(std::uint64_t offset,
                                                        std::uint64_t length) const {
        if (!holds(offset, length)) return std::nullopt;
        return data_.substr(offset, length);
    }

    // A NUL-terminated name within [table, table + table_size), at most 4096 bytes.
    [[nodiscard]] std::string name(std::uint64_t table, std::uint64_t table_size,
                                   std::uint64_t index) const {
        constexpr std::uint64_t kLongest = 4096;
        if (index >= table_size || !holds(table, table_size)) return {};
        const std::string_view rest =
            data_.substr(table + index, std::min(table_size - index, kLongest));
        return std::string(rest.substr(0, rest.find('\0')));
    }

  private:
    std::string_view data_;
};

BinaryReadResult read_failure(std::string why);

// Whether `value` lies in one of the image's executable sections.
bool points_into_code(const BinaryImage& image, std::uint64_t value);
// Whether `value` is an address inside a section that holds no code.
bool points_into_data(const BinaryImage& image, std::uint64_t value);
// Records that the data at `slot` holds `value` once loaded, if that is an address.
void note_data_pointer(BinaryImage& image, std::uint64_t slot, std::uint64_t value);

// Sorts the image's lists and drops repeats, as the header of BinaryImage promises.
void finish_image(BinaryImage& image);

// Each takes a file whose magic number has been seen.
BinaryReadResult read_elf(std::string_view bytes);
BinaryReadResult read_pe(std::string_view bytes);

}  // namespace qvl
