// SPDX-License-Identifier: MIT
// CPUID dumps: recorded answers of a processor as text, written by qvl-cpuid-dump and read
// back by qvl-sysinfo-replay.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cpuid_sources.h"
#include "processor_snapshot.h"
#include "report_stream.h"

namespace qvl {

// One dump line as written: "CPUID 00000000: 0000000D-68747541-444D4163-69746E65", and for a
// subleaf other than 0 with its tag, "CPUID 00000007: 00000000-00000000-00000000-00000000 [SL 01]",
// which readers that keep subleaf 0 alone pass over.
std::string format_dump_line(std::uint32_t leaf, const CpuidLeaf& answer);
std::string format_dump_line(std::uint32_t leaf, std::uint32_t subleaf, const CpuidLeaf& answer);

// The line that records the state the system has enabled: "XCR0: 00000000000000E7".
std::string format_xcr0_line(std::uint64_t xcr0);

// The line that says the recording program ran in 64-bit mode.
inline constexpr std::string_view kLongModeLine = "MODE: 64-bit";

// What a dump holds beside the answers. Readers older than these lines pass over them.
struct RecordedSystem {
    // The state the system has enabled, where it uses XSAVE.
    std::optional<std::uint64_t> xcr0;
    // The recording program ran in 64-bit mode: a hypervisor that hides the extended leaves
    // hides LM from CPUID, not from the program.
    bool long_mode = false;
};

// Every leaf the snapshot recorded, basic then extended, each feature subleaf (7.1, 0xD.1)
// that the processor reports after its leaf, then what `system` knows. Leaf 0 is written even
// when the snapshot skipped the basic range, and subleaves are asked, of `source`.
void write_cpuid_dump(ReportStream& out, const ProcessorSnapshot& snapshot,
                      const CpuidSource& source, const RecordedSystem& system = {});

enum class DumpLineKind : std::uint8_t { Other, Record, Xcr0, LongMode, Malformed };

// The three public layouts, named by what a record of each looks like, and the XCR0 line.
enum class DumpLayout : std::uint8_t { None, Registers, Indexed, Raw, Xcr0 };

struct DumpLine {
    DumpLineKind kind = DumpLineKind::Other;
    DumpLayout layout = DumpLayout::None;
    std::uint32_t leaf = 0;
    std::uint32_t subleaf = 0;
    CpuidLeaf answer;
    std::uint64_t xcr0 = 0;
    // Malformed: the 1-based column where reading stopped, and what was expected there.
    // Record: how far into the line reading looked; what lies beyond is a note.
    std::size_t column = 0;
    std::string_view expected;
};

// Recognises the three public layouts:
//   CPUID 00000001: 000506E3-00100800-7FFAFBBF-BFEBFBFF [SL 00] notes...
//     (the word in any case, blanks before the colon, and blanks instead of a dash between
//     registers also occur)
//   basic_cpuid[1]=000506e3 00100800 7ffafbbf bfebfbff     (ext_cpuid[i] is 0x80000000 + i)
//   0x00000001 0x00: eax=0x000506e3 ebx=0x00100800 ecx=0x7ffafbbf edx=0xbfebfbff
// and the lines qvl-cpuid-dump adds: "XCR0:" with its value, in any case, and "MODE: 64-bit".
// A line that starts like one of them but does not parse whole is Malformed, with the layout it
// started like; any other line (headers, notes, decoded summaries) is Other.
DumpLine parse_dump_line(std::string_view line);

// How a record of `layout` is written, for messages about lines that are not.
std::string_view expected_record_shape(DumpLayout layout);

struct DumpReadResult {
    RecordedCpuid answers;
    // The system's enabled state, where the dump records it.
    std::optional<std::uint64_t> xcr0;
    // The dump says that it was recorded in 64-bit mode.
    bool long_mode = false;
    std::string error;  // empty when the dump was read
};

// Where a dump comes from, for messages: their hints show commands for the program reading it.
struct DumpInput {
    std::string_view name;  // a file name as given
    bool standard_input = false;
    std::string_view reader = "qvl-sysinfo-replay";
    // A reader that does not use XCR0 passes over a malformed XCR0 line as text.
    bool reads_xcr0 = false;
};

// Reads a whole dump from `in`, keeping the first subleaf-0 answer of each leaf the probe can
// ask for, and the first answer of each feature subleaf. Plain bytes and UTF-8 are read as they
// are, UTF-16 of either byte order when it starts with a byte-order mark. A dump that lacks a leaf
// the report reads, within the maxima it reports itself, is refused. Memory stays bounded whatever
// the input holds.
DumpReadResult read_cpuid_dump(std::FILE* in, const DumpInput& input);
inline DumpReadResult read_cpuid_dump(std::FILE* in, std::string_view name) {
    return read_cpuid_dump(in, DumpInput{name});
}

// The dump in the file named `path` (UTF-8), or on standard input for "-", as `reader` reads it.
DumpReadResult read_cpuid_dump_file(const std::string& path, std::string_view reader,
                                    bool reads_xcr0 = false);

}  // namespace qvl
