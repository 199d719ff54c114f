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

struct CodeMap;
struct CodeFunction;

// How many of `fields` (sorted) the instructions of `f` reach, by the offsets its decoding
// found: asked of every function each time a new field is found to hold capability values.
[[nodiscard]] std::uint32_t fields_touched(const CodeMap& code, const CodeFunction& f,
                                           const std::vector<std::int32_t>& fields);

}  // namespace qvl
