// SPDX-License-Identifier: MIT
// qvl-needs' progress line fits the terminal: a long name gives way in its middle, never the
// rest of the line, and never inside a character.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "qvl-needs/progress_line.h"

namespace qvl {
namespace {

std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

TEST(ProgressLine, FitsTheWidthByCuttingTheNameInItsMiddle) {
    const std::string prefix = "qvl-needs: ";
    const std::string suffix = ": 10% of the code decoded";
    const std::string llvm = "/usr/lib/x86_64-linux-gnu/libLLVM-15.so.1";
    struct Case {
        std::string name;
        std::size_t width;
        std::string expected;
    };
    const Case cases[] = {
        {"a.out", 80, "qvl-needs: a.out: 10% of the code decoded"},
        // 11 + 41 + 25 = 77 characters: just fits, then one short.
        {llvm, 77, prefix + llvm + suffix},
        // 60 leave 21 of the name: 11 from its start, the cut, 10 from its end.
        {llvm, 60, prefix + "/usr/lib/x8" + "..." + "VM-15.so.1" + suffix},
        // 76 leave 37: 19 and 18.
        {llvm, 76, prefix + "/usr/lib/x86_64-lin" + "..." + "nu/libLLVM-15.so.1" + suffix},
    };
    for (const Case& c : cases) {
        const std::string line = fit_line(prefix, c.name, suffix, c.width);
        EXPECT_EQ(line, c.expected) << c.width;
        EXPECT_LE(line.size(), c.width) << c.width;
    }
}

TEST(ProgressLine, CutsANameBetweenCharacters) {
    // "é" and "ñ" are two bytes each: a cut by bytes could land inside one.
    const std::string name = "/données/é/ñññññññññññññññññññññ/bibliothèque.so";
    for (std::size_t width = 30; width < 80; ++width) {
        const std::string line = fit_line("qvl-needs: ", name, ": 5%", width);
        EXPECT_LE(code_points(line), width) << width;
        // Every lead byte is followed by as many continuation bytes as it announces.
        for (std::size_t i = 0; i < line.size();) {
            const auto lead = static_cast<unsigned char>(line[i]);
            const std::size_t more = lead < 0x80U ? 0 : lead < 0xE0U ? 1 : lead < 0xF0U ? 2 : 3;
            ASSERT_GE(lead & 0xC0U, lead < 0x80U ? 0U : 0xC0U) << width << " at " << i;
            for (std::size_t k = 1; k <= more; ++k) {
                ASSERT_LT(i + k, line.size()) << width;
                ASSERT_EQ(static_cast<unsigned char>(line[i + k]) & 0xC0U, 0x80U) << width;
            }
            i += more + 1;
        }
    }
}

// What an artefact's line says: what is done, and of what once the walk has met it all.
TEST(ProgressLine, AnArtefactCountsObjectsAndMebibytes) {
    struct Case {
        std::size_t objects;
        std::uint64_t bytes;
        std::size_t all_objects;
        std::uint64_t all_bytes;
        bool all_known;
        const char* line;
    };
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const Case cases[] = {
        {12, 150 * kMiB, 30, 400 * kMiB, false, "12 objects, 150 MiB analysed"},
        {12, 150 * kMiB + kMiB - 1, 40, 900 * kMiB, true,
         "12 of 40 objects, 150 of 900 MiB analysed"},
        {1, kMiB, 0, 0, false, "1 object, 1 MiB analysed"},
        {0, 0, 1, 5 * kMiB, true, "0 of 1 object, 0 of 5 MiB analysed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(artefact_progress(c.objects, c.bytes, c.all_objects, c.all_bytes, c.all_known),
                  c.line);
    }
}

}  // namespace
}  // namespace qvl
