// SPDX-License-Identifier: MIT
#include "object_fields.h"

#include "code_map.h"

namespace qvl {
namespace {

// Whether a legacy-encoded instruction with a memory operand writes it, by its opcode and the
// ModRM reg field that extends it (Intel SDM vol. 2, appendix A, one- and two-byte maps).
bool writes_memory(const ZydisDecodedInstruction& insn) {
    const std::uint8_t op = insn.opcode;
    const std::uint8_t reg = insn.raw.modrm.reg;
    if (insn.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT) {
        // ADD, OR, ADC, SBB, AND, SUB and XOR into r/m; CMP (0x38, 0x39) only reads.
        if (op < 0x40 && (op & 7U) <= 1 && op != 0x38 && op != 0x39) return true;
        switch (op) {
            case 0x80:
            case 0x81:
            case 0x83:
                return reg != 7;  // /7 is CMP
            case 0x86:
            case 0x87:  // XCHG
            case 0x88:
            case 0x89:  // MOV r/m, r
            case 0xC0:
            case 0xC1:
            case 0xD0:
            case 0xD1:
            case 0xD2:
            case 0xD3:  // shifts and rotates
                return true;
            case 0xC6:
            case 0xC7:  // MOV r/m, imm: a constant 0 clears, as memset does
                return reg == 0 && insn.raw.imm[0].value.u != 0;
            case 0xF6:
            case 0xF7:
                return reg == 2 || reg == 3;  // NOT, NEG
            case 0xFE:
            case 0xFF:
                return reg <= 1;  // INC, DEC
            default:
                return false;
        }
    }
    if (insn.opcode_map == ZYDIS_OPCODE_MAP_0F) {
        if (op >= 0x90 && op <= 0x9F) return true;  // SETcc
        switch (op) {
            case 0xAB:
            case 0xB3:
            case 0xBB:  // BTS, BTR, BTC
            case 0xB0:
            case 0xB1:  // CMPXCHG
            case 0xC0:
            case 0xC1:  // XADD
                return true;
            case 0xBA:
                return reg >= 5;
            default:
                return false;
        }
    }
    return false;
}

}  // namespace

bool field_access(const ZydisDecodedInstruction& insn, FieldAccess& access) {
    if ((insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) == 0 || insn.raw.modrm.mod == 3) return false;
    const std::uint8_t mod = insn.raw.modrm.mod;
    std::uint8_t base = insn.raw.modrm.rm;
    if (base == 4) {
        if ((insn.attributes & ZYDIS_ATTRIB_HAS_SIB) == 0) return false;
        // An index makes it an array's element; no base, an absolute address.
        if (insn.raw.sib.index == 4 && insn.raw.rex.X == 0) {
            base = insn.raw.sib.base;
            if (mod == 0 && base == 5) return false;
        } else {
            return false;
        }
    } else if (mod == 0 && base == 5) {
        return false;  // RIP-relative
    }
    // RSP and RBP (and their REX twins R12 and R13, which are ordinary) by the low bits.
    const bool high = insn.raw.rex.B != 0;
    if (!high && (base == 4 || base == 5)) return false;
    access.offset = static_cast<std::int32_t>(insn.raw.disp.value);
    if (access.offset <= -kFarthestField || access.offset >= kFarthestField) return false;
    access.writes = insn.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY && writes_memory(insn);
    return true;
}

std::uint32_t fields_touched(const CodeMap& code, const CodeFunction& f,
                             const std::vector<std::int32_t>& fields) {
    std::uint32_t n = 0;
    const std::int32_t* mine = code.fields_begin(f);
    const std::int32_t* const end = code.fields_end(f);
    for (auto it = fields.begin(); it != fields.end() && mine != end;) {
        if (*it < *mine) {
            ++it;
        } else if (*mine < *it) {
            ++mine;
        } else {
            ++n;
            ++it;
            ++mine;
        }
    }
    return n;
}

}  // namespace qvl
