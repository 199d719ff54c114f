// SPDX-License-Identifier: MIT
// Memory at a fixed offset from a pointer that is neither the stack's nor an address the code
// can see: a field of some object, known only by its offset. Libraries keep what CPUID said in
// such fields (zstd's decompression context), and branch on them far from where they asked.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <vector>

namespace qvl {

// Farther than this from its pointer, a displacement is an array's address in a program not
// built position-independent, indexed by the register: no field.
constexpr std::int32_t kFarthestField = 1 << 20;

// An instruction's memory operand, where it is such a field.
struct FieldAccess {
    std::int32_t offset = 0;
    // It writes a value there that may not be 0, as every store but a constant 0 may: a
    // field any of whose writes the analysis cannot explain holds no capability value.
    bool writes = false;
};

// Whether `insn`'s memory operand is [base + offset], base a general-purpose register other
// than RSP and RBP, without an index; from its encoding alone.
[[nodiscard]] bool field_access(const ZydisDecodedInstruction& insn, FieldAccess& access);

// A small signature of the offsets one function reaches: whether it may touch a field is a
// question asked of every function each time a new one holds capability values.
class FieldOffsets {
  public:
    void add(std::int32_t offset) { bits_ |= bits_of(offset); }
    [[nodiscard]] bool may_hold(std::int32_t offset) const {
        return (bits_ & bits_of(offset)) == bits_of(offset);
    }
    [[nodiscard]] std::uint64_t bits() const { return bits_; }
    static FieldOffsets from_bits(std::uint64_t bits) {
        FieldOffsets f;
        f.bits_ = bits;
        return f;
    }

  private:
    static std::uint64_t bits_of(std::int32_t offset) {
        const auto x =
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset)) * 0x9E3779B97F4A7C15ULL;
        return (std::uint64_t{1} << (x >> 58U)) | (std::uint64_t{1} << ((x >> 52U) & 63U));
    }
    std::uint64_t bits_ = 0;
};

struct BinaryImage;
struct FunctionGraph;

// How many of `fields` (sorted) the code of `graph` touches: where a function's signature says
// it may touch one, what its instructions say. A large function's signature has most bits
// set, and one new field had a Go executable's every large function analysed again.
[[nodiscard]] std::uint32_t fields_touched(const BinaryImage& image, const FunctionGraph& graph,
                                           const std::vector<std::int32_t>& fields);

}  // namespace qvl
