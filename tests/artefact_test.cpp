// SPDX-License-Identifier: MIT
// Which members of an artefact are objects to answer: x86-64 ELF programs and libraries and
// PE32+ files for x86-64, by the machine and type their headers name (the ELF and PE formats'
// e_machine 62, EM_X86_64, e_type ET_EXEC or ET_DYN, and IMAGE_FILE_MACHINE_AMD64, 0x8664);
// and which bytes are archives to open.
#include <gtest/gtest.h>

#include <string>

#include "archive_members.h"
#include "artefact.h"

namespace qvl {
namespace {

// e_type: ET_REL 1, ET_EXEC 2, ET_DYN 3, ET_CORE 4.
std::string elf(char elf_class, std::uint16_t machine, char type = 3) {
    std::string header(64, '\0');
    header.replace(0, 4,
                   "\x7f"
                   "ELF");
    header[4] = elf_class;
    header[5] = 1;  // little-endian
    header[16] = type;
    header[18] = static_cast<char>(machine & 0xFF);
    header[19] = static_cast<char>(machine >> 8);
    return header;
}

std::string pe(std::uint32_t at, std::uint16_t machine, std::size_t size = 0x200) {
    std::string file(size, '\0');
    file.replace(0, 2, "MZ");
    for (int k = 0; k < 4; ++k) file[0x3C + k] = static_cast<char>((at >> (8 * k)) & 0xFF);
    if (at + 6 <= file.size()) {
        file.replace(at, 4, std::string("PE\0\0", 4));
        file[at + 4] = static_cast<char>(machine & 0xFF);
        file[at + 5] = static_cast<char>(machine >> 8);
    }
    return file;
}

TEST(ArtefactObjects, OnlyX86_64ElfAndPeFilesAreAnswered) {
    struct Case {
        const char* what;
        std::string bytes;
        bool object;
    };
    const Case cases[] = {
        {"ELF64 for x86-64", elf(2, 62), true},
        {"an x86-64 program", elf(2, 62, 2), true},
        {"an x86-64 relocatable object, as a static library holds", elf(2, 62, 1), false},
        {"an x86-64 core dump", elf(2, 62, 4), false},
        {"ELF64 for AArch64", elf(2, 183), false},
        {"ELF32 for i386", elf(1, 3), false},
        {"ELF32 naming x86-64 (x32 has its own class)", elf(1, 62), false},
        {"PE32+ for x86-64", pe(0x80, 0x8664), true},
        {"PE for i386", pe(0x80, 0x14C), false},
        {"PE for ARM64", pe(0x80, 0xAA64), false},
        {"MZ whose PE header lies past the end", pe(0x1FE, 0x8664), false},
        {"MZ whose PE offset is far beyond the file", pe(0x7FFFFFF0, 0x8664), false},
        {"a header cut short", elf(2, 62).substr(0, 19), false},
        {"a shell script", "#!/bin/sh\necho hi\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_x86_64_object(c.bytes), c.object) << c.what;
}

TEST(ArtefactObjects, ArchivesAndCompressedStreamsAreKnownByTheirMagic) {
    struct Case {
        const char* what;
        std::string bytes;
        bool archive;
    };
    std::string tar(512, '\0');
    tar.replace(257, 5, "ustar");
    const Case cases[] = {
        {"ar, as a .deb is", "!<arch>\ndebian-binary   ", true},
        {"gzip", "\x1f\x8b\x08", true},
        {"xz",
         std::string("\xfd"
                     "7zXZ\0\0",
                     7),
         true},
        {"zstd", "\x28\xb5\x2f\xfd\x04", true},
        {"bzip2", "BZh91AY", true},
        {"lz4", "\x04\x22\x4d\x18", true},
        {"zip, as a wheel is", "PK\x03\x04\x14", true},
        {"an empty zip", "PK\x05\x06", true},
        {"rpm", "\xed\xab\xee\xdb\x03", true},
        {"cpio (newc)", "070701000", true},
        {"POSIX tar", tar, true},
        {"an ELF file", elf(2, 62), false},
        {"text", "ustar at the start is no tar", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looks_like_archive(c.bytes), c.archive) << c.what;
}

}  // namespace
}  // namespace qvl
