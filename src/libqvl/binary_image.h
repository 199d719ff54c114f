// SPDX-License-Identifier: MIT
// A program or library file (x86-64 ELF or PE32+) read into one image: its code and data
// sections, symbols, entry points, the resolvers of indirect functions, the pointers its
// loader writes, and the ISA level it declares. Every offset is checked against the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl {

enum class BinaryFormat : std::uint8_t { Elf, Pe };

struct ImageSection {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;  // in memory
    std::string_view bytes;  // in the file: at most `size`, empty for zero-fill
    bool executable = false;
    bool writable = false;
};

struct CodeRange {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
};

struct ImageSymbol {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;  // 0 where unknown
    bool function = false;   // else a data object
    bool exported = false;
};

enum class EntryKind : std::uint8_t {
    Entry,        // the program's entry point
    Export,       // a defined exported function of a library, which its users may call
    Initializer,  // init and preinit arrays, DT_INIT, TLS callbacks
    Finalizer,    // fini arrays, DT_FINI
};

struct EntryPoint {
    std::uint64_t address = 0;
    EntryKind kind = EntryKind::Entry;
};

struct BinaryImage {
    BinaryFormat format = BinaryFormat::Elf;
    // Whether its code may hold absolute addresses as immediates: a program linked to load at
    // a fixed address, or a PE file, whose base relocations patch them. In a position-
    // independent ELF file, such a number is only a number.
    bool absolute_immediates = true;
    std::vector<ImageSection> sections;
    // Functions and data objects, sorted by address; names may repeat.
    std::vector<ImageSymbol> symbols;
    std::vector<EntryPoint> entries;
    // Functions that pick an implementation at load time: IFUNC symbols and IRELATIVE
    // relocations (ELF). What they return runs only where they chose it.
    std::vector<std::uint64_t> resolvers;
    // Code addresses that the file's data holds once loaded (pointer tables, vtables,
    // function pointers initialised in data), from relocations or absolute values.
    std::vector<std::uint64_t> data_pointers;
    // The same pointers by the slot that holds them, (slot, code address), by slot: a slot
    // belongs to a table, and the table to the code that takes its address.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> code_pointer_slots;
    // Addresses outside code that the loaded data holds, (slot, address), by slot: tables and
    // objects that other data leads to.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data_pointer_slots;
    // Slots the loader fills with an address of this file (RELATIVE relocations and their
    // like), by slot: a GOT entry through which code reaches a function or a word of its own.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> relocated_slots;
    // Slots that the loader fills with the address of a named symbol: ELF's GOT entries
    // (GLOB_DAT, JUMP_SLOT and 64-bit relocations against a symbol), MinGW's .refptr
    // variables.
    std::map<std::uint64_t, std::string> pointer_slots;
    // PLT entries by start (ELF's .plt, .plt.sec and .plt.got): stubs the linker wrote, each
    // a function of its own that no symbol names, whose address code may take.
    std::vector<std::uint64_t> stubs;
    // Functions known from unwind tables (.eh_frame's FDEs, .pdata), by start: what bounds a
    // function in a stripped file.
    std::vector<CodeRange> unwind_ranges;
    // GNU_PROPERTY_X86_ISA_1_NEEDED: bit 0 x86-64, 1 v2, 2 v3, 3 v4.
    std::optional<std::uint32_t> isa_needed;
    // What the loader loads with it, in order: ELF's DT_NEEDED, PE's imported DLLs.
    std::vector<std::string> needed;
    // Where the ELF loader looks for them first, as written ("$ORIGIN/../lib:/opt/x"):
    // DT_RPATH and DT_RUNPATH (ld.so(8)).
    std::string rpath;
    std::string runpath;
    // Whether it is a program the loader starts, not a library only loaded: an ELF file with
    // a program interpreter (PT_INTERP), a PE file that is no DLL.
    bool program = false;

    // The executable section holding `address`, or nullptr.
    [[nodiscard]] const ImageSection* code_section(std::uint64_t address) const;
    // The function symbol whose range holds `address`, or nullptr.
    [[nodiscard]] const ImageSymbol* function_at(std::uint64_t address) const;
    // Whether `address` lies in a section written at run time.
    [[nodiscard]] bool writable(std::uint64_t address) const;
    // The unwind table's function that starts at `address`, or nullptr.
    [[nodiscard]] const CodeRange* unwind_range_at(std::uint64_t address) const;
    // The data symbol whose range holds `address`, or nullptr.
    [[nodiscard]] const ImageSymbol* data_at(std::uint64_t address) const;
    // The address the loader puts into the slot at `slot`, or 0.
    [[nodiscard]] std::uint64_t relocated(std::uint64_t slot) const;
};

struct BinaryReadResult {
    std::optional<BinaryImage> image;
    // What is wrong with the file, as a message's tail: "an ELF file for AArch64",
    // "truncated: section headers beyond the end of the file".
    std::string error;
};

// Reads an ELF or PE file held whole in `bytes`, which must outlive the image.
BinaryReadResult read_binary(std::string_view bytes);

}  // namespace qvl
