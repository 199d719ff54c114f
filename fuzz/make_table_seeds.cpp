// SPDX-License-Identifier: MIT
// Turns recorded dumps into seeds for the report fuzzer: leaves 0-15 and 0x80000000-0x8000000F.
// Usage: make_table_seeds OUT_DIR DUMP...
#include <cstdio>
#include <string>

#include "cpuid_dump.h"
#include "cpuid_table.h"

// Converts each dump named on the command line into one file of 32 table entries, 544 bytes, by
// querying its answers and appending them in decode_table's format. The first dump that can't be
// opened or parsed ends the run with status 1, and seeds already written stay.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: make_table_seeds OUT_DIR DUMP...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        std::FILE* in = std::fopen(argv[i], "rb");
        if (in == nullptr) return 1;
        const qvl::DumpReadResult dump = qvl::read_cpuid_dump(in, argv[i]);
        std::fclose(in);
        if (!dump.error.empty()) return 1;
        std::string table;
        // Sixteen leaves are all that a selector's low four bits can name; bit 7 selects the
        // extended twin.
        for (int leaf = 0; leaf < 16; ++leaf) {
            qvl::fuzz::append_entry(table, static_cast<std::uint8_t>(leaf),
                                    dump.answers.query(leaf));
            qvl::fuzz::append_entry(table, static_cast<std::uint8_t>(0x80 | leaf),
                                    dump.answers.query(0x80000000U + leaf));
        }
        const std::string out_path = std::string(argv[1]) + "/seed-" + std::to_string(i - 1);
        std::FILE* out = std::fopen(out_path.c_str(), "wb");
        if (out == nullptr) return 1;
        std::fwrite(table.data(), 1, table.size(), out);
        std::fclose(out);
    }
    return 0;
}
