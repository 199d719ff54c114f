// SPDX-License-Identifier: MIT
// Function bounds from .eh_frame, which is all a stripped ELF file has: a small shared object
// written byte by byte here, its CIEs and FDEs laid out as the System V x86-64 ABI and the
// LSB's exception-frame format describe them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "binary_image.h"

namespace qvl {
namespace {

constexpr std::uint64_t kTextAddress = 0x1000;
constexpr std::uint64_t kTextSize = 0x100;
constexpr std::uint64_t kEhFrameAddress = 0x2000;

class Bytes {
  public:
    template <typename T>
    void put(T value) {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            data_.push_back(
                static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
        }
    }
    void text(const std::string& s) { data_.append(s.data(), s.size() + 1); }
    void pad_to(std::size_t size) { data_.resize(size, '\0'); }
    void patch32(std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i)
            data_[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    [[nodiscard]] std::size_t size() const { return data_.size(); }
    [[nodiscard]] const std::string& str() const { return data_; }

  private:
    std::string data_;
};

// A CIE whose FDEs give their addresses in `encoding`; returns its offset.
std::size_t add_cie(Bytes& frame, std::uint8_t encoding) {
    const std::size_t start = frame.size();
    frame.put<std::uint32_t>(0);  // length, patched below
    frame.put<std::uint32_t>(0);  // CIE id
    frame.put<std::uint8_t>(1);   // version
    frame.text("zR");
    frame.put<std::uint8_t>(1);     // code alignment (ULEB128)
    frame.put<std::uint8_t>(0x78);  // data alignment -8 (SLEB128)
    frame.put<std::uint8_t>(16);    // return address register (version 1: a byte)
    frame.put<std::uint8_t>(1);     // augmentation data length
    frame.put<std::uint8_t>(encoding);
    frame.pad_to((frame.size() + 3) & ~std::size_t{3});  // DW_CFA_nop
    frame.patch32(start, static_cast<std::uint32_t>(frame.size() - start - 4));
    return start;
}

// An FDE of the CIE at `cie` for [begin, begin + range).
void add_fde(Bytes& frame, std::size_t cie, std::uint8_t encoding, std::uint64_t begin,
             std::uint64_t range) {
    const std::size_t start = frame.size();
    frame.put<std::uint32_t>(0);
    frame.put<std::uint32_t>(static_cast<std::uint32_t>(frame.size() - cie));  // back to the CIE
    if (encoding == 0x1B) {  // pcrel | sdata4: from the field's own address
        const std::uint64_t field = kEhFrameAddress + frame.size();
        frame.put<std::int32_t>(static_cast<std::int32_t>(begin - field));
        frame.put<std::uint32_t>(static_cast<std::uint32_t>(range));
    } else {  // absptr: 8 bytes
        frame.put<std::uint64_t>(begin);
        frame.put<std::uint64_t>(range);
    }
    frame.put<std::uint8_t>(0);  // augmentation data length
    frame.pad_to((frame.size() + 3) & ~std::size_t{3});
    frame.patch32(start, static_cast<std::uint32_t>(frame.size() - start - 4));
}

// A shared object with .text, the given .eh_frame and the section names.
std::string shared_object(const std::string& eh_frame) {
    const std::string names = std::string("\0.text\0.eh_frame\0.shstrtab\0", 27);
    const std::size_t text_at = 0x100;
    const std::size_t frame_at = text_at + kTextSize;
    const std::size_t names_at = frame_at + eh_frame.size();
    const std::size_t headers_at = (names_at + names.size() + 7) & ~std::size_t{7};
    Bytes file;
    file.put<std::uint32_t>(0x464C457F);  // \x7fELF
    file.put<std::uint8_t>(2);            // 64-bit
    file.put<std::uint8_t>(1);            // little-endian
    file.put<std::uint8_t>(1);            // version
    file.pad_to(16);
    file.put<std::uint16_t>(3);   // ET_DYN
    file.put<std::uint16_t>(62);  // x86-64
    file.put<std::uint32_t>(1);
    file.put<std::uint64_t>(0);  // no entry
    file.put<std::uint64_t>(0);  // no program headers
    file.put<std::uint64_t>(headers_at);
    file.put<std::uint32_t>(0);
    file.put<std::uint16_t>(64);  // header size
    file.put<std::uint16_t>(56);
    file.put<std::uint16_t>(0);
    file.put<std::uint16_t>(64);  // section header size
    file.put<std::uint16_t>(4);   // sections
    file.put<std::uint16_t>(3);   // .shstrtab
    file.pad_to(text_at);
    for (std::uint64_t i = 0; i < kTextSize; ++i) file.put<std::uint8_t>(0xC3);  // ret
    std::string bytes = file.str() + eh_frame + names;
    bytes.resize(headers_at, '\0');
    Bytes headers;
    const auto section = [&](std::uint32_t name, std::uint32_t type, std::uint64_t flags,
                             std::uint64_t address, std::uint64_t offset, std::uint64_t size) {
        headers.put(name);
        headers.put(type);
        headers.put(flags);
        headers.put(address);
        headers.put(offset);
        headers.put(size);
        headers.put<std::uint32_t>(0);
        headers.put<std::uint32_t>(0);
        headers.put<std::uint64_t>(1);
        headers.put<std::uint64_t>(0);
    };
    section(0, 0, 0, 0, 0, 0);
    section(1, 1, 0x6, kTextAddress, text_at, kTextSize);            // .text: AX
    section(7, 1, 0x2, kEhFrameAddress, frame_at, eh_frame.size());  // .eh_frame: A
    section(17, 3, 0, 0, names_at, names.size());                    // .shstrtab
    return bytes + headers.str();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_of(const std::string& file) {
    const BinaryReadResult read = read_binary(file);
    EXPECT_TRUE(read.image.has_value()) << read.error;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (read.image) {
        const std::vector<CodeRange>& unwind = read.image->unwind_ranges;
        std::transform(unwind.begin(), unwind.end(), std::back_inserter(ranges),
                       [](const CodeRange& r) { return std::make_pair(r.start, r.size); });
    }
    return ranges;
}

TEST(BinaryImageUnwind, TakesEachFdeInEitherAddressEncoding) {
    Bytes frame;
    const std::size_t relative = add_cie(frame, 0x1B);
    add_fde(frame, relative, 0x1B, 0x1040, 0x10);
    add_fde(frame, relative, 0x1B, 0x1000, 0x20);
    const std::size_t absolute = add_cie(frame, 0x00);
    add_fde(frame, absolute, 0x00, 0x1080, 0x30);
    frame.put<std::uint32_t>(0);  // the terminator
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{
        {0x1000, 0x20}, {0x1040, 0x10}, {0x1080, 0x30}};
    EXPECT_EQ(ranges_of(shared_object(frame.str())), expected);
}

// A record whose length runs past the section ends the reading: what came before stands,
// nothing after it is read.
TEST(BinaryImageUnwind, StopsAtARecordLongerThanItsSection) {
    Bytes frame;
    const std::size_t cie = add_cie(frame, 0x1B);
    add_fde(frame, cie, 0x1B, 0x1000, 0x20);
    frame.put<std::uint32_t>(0x1000);  // a length beyond the end
    frame.put<std::uint32_t>(static_cast<std::uint32_t>(frame.size() - cie));
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{0x1000, 0x20}};
    EXPECT_EQ(ranges_of(shared_object(frame.str())), expected);
}

// An FDE whose CIE pointer leads before the section, or to no CIE, is passed over.
TEST(BinaryImageUnwind, PassesOverAnFdeWithoutItsCie) {
    Bytes frame;
    const std::size_t cie = add_cie(frame, 0x1B);
    add_fde(frame, cie + 4, 0x1B, 0x1000, 0x20);  // points into the CIE, not at it
    add_fde(frame, cie, 0x1B, 0x1040, 0x10);
    frame.put<std::uint32_t>(8);
    frame.put<std::uint32_t>(0x7FFFFFFF);  // before the section's start
    frame.put<std::uint32_t>(0);
    frame.put<std::uint32_t>(0);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{{0x1040, 0x10}};
    EXPECT_EQ(ranges_of(shared_object(frame.str())), expected);
}

}  // namespace
}  // namespace qvl
