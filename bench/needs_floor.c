// SPDX-License-Identifier: MIT
// The least work any answer about an ELF file's instructions takes: map the file and decode
// every instruction of its executable sections with Zydis, in one linear sweep, reading only
// each instruction's ISA set. qvl-needs is timed against it.
// Usage: needs_floor FILE   (prints how many instructions of each ISA set it decoded)
#include <Zydis/Zydis.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: needs_floor FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(Elf64_Ehdr)) {
        perror(argv[1]);
        return 2;
    }
    const unsigned char* file = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (file == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    Elf64_Ehdr header;
    memcpy(&header, file, sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shoff + (Elf64_Off)header.e_shnum * sizeof(Elf64_Shdr) > (Elf64_Off)st.st_size) {
        fprintf(stderr, "%s: not a 64-bit ELF file with its section headers\n", argv[1]);
        return 2;
    }
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    unsigned long long count[ZYDIS_ISA_SET_MAX_VALUE + 1] = {0};
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        memcpy(&section, file + header.e_shoff + i * sizeof section, sizeof section);
        if (section.sh_type != SHT_PROGBITS || !(section.sh_flags & SHF_EXECINSTR) ||
            section.sh_offset + section.sh_size > (Elf64_Off)st.st_size) {
            continue;
        }
        const unsigned char* code = file + section.sh_offset;
        for (Elf64_Xword at = 0; at < section.sh_size;) {
            ZydisDecoderContext context;
            ZydisDecodedInstruction insn;
            if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, &context, code + at,
                                                           section.sh_size - at, &insn))) {
                ++count[insn.meta.isa_set];
                at += insn.length;
            } else {
                ++at;
            }
        }
    }
    for (int set = 0; set <= ZYDIS_ISA_SET_MAX_VALUE; ++set) {
        if (count[set] != 0)
            printf("%s %llu\n", ZydisISASetGetString((ZydisISASet)set), count[set]);
    }
    return 0;
}
