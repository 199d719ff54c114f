// SPDX-License-Identifier: MIT
// The code of a binary image, decoded along its own paths into functions and blocks: what
// each block uses of the feature table, and its edges to other code and to data.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "binary_image.h"

namespace qvl {

struct CodeBlock {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past its last instruction
    // Blocks of the same function that may run next.
    std::vector<std::uint64_t> successors;
    // Indices into FEATURE_TABLE: what its instructions need, and what they use without
    // needing it (TZCNT and LZCNT run as BSF and BSR where unsupported; CET's hint-NOPs do
    // nothing there).
    std::vector<std::uint16_t> needs;
    std::vector<std::uint16_t> uses;
    std::vector<std::uint64_t> calls;   // direct calls, and jumps into other functions
    std::vector<std::uint64_t> taken;   // code addresses it loads (LEA, immediates)
    std::vector<std::uint64_t> reads;   // RIP-relative memory it reads
    std::vector<std::uint64_t> writes;  // RIP-relative memory it writes
    bool conditional = false;           // ends in a conditional branch
    bool queries_processor = false;     // executes CPUID or XGETBV
};

struct CodeFunction {
    std::uint64_t start = 0;
    std::string name;  // of its symbol; empty in a stripped file
    std::map<std::uint64_t, CodeBlock> blocks;
};

struct CodeMap {
    std::map<std::uint64_t, CodeFunction> functions;
    std::uint64_t instructions = 0;
};

// Called now and then with how much of the code has been decoded, from 0 to 1.
using DecodeProgress = void (*)(double fraction, void* context);

// Decodes every function reached from the image's entry points, its symbols, its resolvers,
// its unwind tables and the code addresses in its data, and every function those call.
CodeMap decode_code(const BinaryImage& image, DecodeProgress progress = nullptr,
                    void* context = nullptr);

}  // namespace qvl
