// SPDX-License-Identifier: MIT
#include "code_map.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <set>

#include "isa_set_map.h"

namespace qvl {
namespace {

void add_once(std::vector<std::uint16_t>& list, std::uint16_t value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::uint16_t index_of(const IsaFeature* feature) {
    return static_cast<std::uint16_t>(feature - FEATURE_TABLE.data());
}

// Instructions that older processors run as something else, or skip: listed as used, never
// required.
bool runs_without_its_feature(ZydisMnemonic mnemonic) {
    switch (mnemonic) {
        case ZYDIS_MNEMONIC_TZCNT:    // BSF
        case ZYDIS_MNEMONIC_LZCNT:    // BSR
        case ZYDIS_MNEMONIC_ENDBR32:  // hint-NOP space
        case ZYDIS_MNEMONIC_ENDBR64:
        case ZYDIS_MNEMONIC_RDSSPD:
        case ZYDIS_MNEMONIC_RDSSPQ:
        case ZYDIS_MNEMONIC_INCSSPD:
        case ZYDIS_MNEMONIC_INCSSPQ:
        case ZYDIS_MNEMONIC_SETSSBSY:
        case ZYDIS_MNEMONIC_SAVEPREVSSP:
            return true;
        default:
            return false;
    }
}

class Decoder {
  public:
    Decoder(const BinaryImage& image, CodeMap& map) : image_(image), map_(map) {
        ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
        for (const ImageSymbol& s : image.symbols) known_starts_.insert(s.address);
        for (const std::uint64_t a : image.unwind_starts) known_starts_.insert(a);
        for (const EntryPoint& e : image.entries) known_starts_.insert(e.address);
        for (const std::uint64_t a : image.resolvers) known_starts_.insert(a);
        total_code_ =
            std::accumulate(image.sections.begin(), image.sections.end(), std::uint64_t{0},
                            [](std::uint64_t sum, const ImageSection& s) {
                                return s.executable ? sum + s.bytes.size() : sum;
                            });
    }

    void run(DecodeProgress progress, void* context) {
        std::vector<std::uint64_t> queue(known_starts_.begin(), known_starts_.end());
        queue.insert(queue.end(), image_.data_pointers.begin(), image_.data_pointers.end());
        std::uint64_t reported = 0;
        while (!queue.empty()) {
            const std::uint64_t start = queue.back();
            queue.pop_back();
            if (map_.functions.count(start) != 0 || image_.code_section(start) == nullptr) {
                continue;
            }
            CodeFunction& function = map_.functions[start];
            function.start = start;
            if (const ImageSymbol* symbol = image_.function_at(start);
                symbol != nullptr && symbol->address == start) {
                function.name = symbol->name;
            }
            decode_function(function, queue);
            if (progress != nullptr && decoded_ - reported > (1U << 20U)) {
                reported = decoded_;
                progress(total_code_ == 0 ? 1.0
                                          : std::min(1.0, static_cast<double>(decoded_) /
                                                              static_cast<double>(total_code_)),
                         context);
            }
        }
        if (progress != nullptr) progress(1.0, context);
    }

  private:
    // Where the function that starts at `start` ends: its symbol's size, else the next known
    // start, else its section's end.
    [[nodiscard]] std::uint64_t limit_of(std::uint64_t start) const {
        const ImageSection* section = image_.code_section(start);
        const std::uint64_t section_end = section->address + section->bytes.size();
        if (const ImageSymbol* s = image_.function_at(start);
            s != nullptr && s->address == start && s->size != 0) {
            return std::min(section_end, start + s->size);
        }
        const auto next = known_starts_.upper_bound(start);
        return next == known_starts_.end() ? section_end : std::min(section_end, *next);
    }

    [[nodiscard]] bool exact_bounds(std::uint64_t start) const {
        const ImageSymbol* s = image_.function_at(start);
        return (s != nullptr && s->address == start && s->size != 0);
    }

    void decode_function(CodeFunction& function, std::vector<std::uint64_t>& queue) {
        const std::uint64_t start = function.start;
        const std::uint64_t limit = limit_of(start);
        std::vector<std::uint64_t> pending{start};
        std::vector<std::uint64_t> indirect_jumps;
        const auto follow = [&]() {
            while (!pending.empty()) {
                const std::uint64_t at = pending.back();
                pending.pop_back();
                if (function.blocks.count(at) != 0) continue;
                auto after = function.blocks.upper_bound(at);
                if (after != function.blocks.begin() && std::prev(after)->second.end > at) {
                    // Inside a block: decode from here first, then the block again up to here.
                    const std::uint64_t old = std::prev(after)->first;
                    function.blocks.erase(std::prev(after));
                    pending.push_back(old);
                    pending.push_back(at);
                    continue;
                }
                decode_block(function, at, limit, pending, queue, indirect_jumps);
            }
        };
        follow();
        // A switch jumps through a table the decoder cannot read. Where the function's extent is
        // known, the code left undecoded in it is taken to be its cases, reached from each
        // indirect jump.
        if (!indirect_jumps.empty() && exact_bounds(start)) {
            std::vector<std::uint64_t> cases;
            // A case decoded may end where the next begins, or uncover more: a few rounds.
            for (int round = 0; round < 4; ++round) {
                const std::vector<std::uint64_t> found = gaps(function, start, limit);
                if (found.empty()) break;
                pending.insert(pending.end(), found.begin(), found.end());
                follow();
                cases.insert(cases.end(), found.begin(), found.end());
            }
            for (const std::uint64_t from : indirect_jumps) {
                auto holder = function.blocks.upper_bound(from);
                if (holder == function.blocks.begin()) continue;
                --holder;
                if (from >= holder->second.end) continue;
                std::vector<std::uint64_t>& next = holder->second.successors;
                next.insert(next.end(), cases.begin(), cases.end());
            }
        }
    }

    // Starts of undecoded code in [start, limit), past padding.
    [[nodiscard]] std::vector<std::uint64_t> gaps(const CodeFunction& function, std::uint64_t start,
                                                  std::uint64_t limit) const {
        std::vector<std::uint64_t> found;
        std::uint64_t at = start;
        const ImageSection* section = image_.code_section(start);
        for (auto it = function.blocks.begin(); at < limit;) {
            const std::uint64_t next = it == function.blocks.end() ? limit : it->first;
            while (at < next) {
                const auto byte = static_cast<unsigned char>(section->bytes[at - section->address]);
                if (byte != 0xCC && byte != 0x90 && byte != 0x00) break;
                ++at;
            }
            if (at < next) {
                found.push_back(at);
                at = next;
            }
            if (it == function.blocks.end()) break;
            at = std::max(at, it->second.end);
            ++it;
        }
        return found;
    }

    void decode_block(CodeFunction& function, std::uint64_t at, std::uint64_t limit,
                      std::vector<std::uint64_t>& pending, std::vector<std::uint64_t>& queue,
                      std::vector<std::uint64_t>& indirect_jumps) {
        const ImageSection* section = image_.code_section(at);
        CodeBlock block;
        block.start = at;
        std::uint64_t ip = at;
        const auto inside = [&](std::uint64_t target) {
            return target >= function.start && target < limit &&
                   (target == function.start || known_starts_.count(target) == 0);
        };
        const auto go_to = [&](std::uint64_t target) {
            if (inside(target)) {
                block.successors.push_back(target);
                pending.push_back(target);
            } else {
                block.calls.push_back(target);
                queue.push_back(target);
            }
        };
        while (section != nullptr && ip >= section->address &&
               ip - section->address < section->bytes.size()) {
            if (ip != at && function.blocks.count(ip) != 0) {
                block.successors.push_back(ip);
                break;
            }
            const std::string_view rest = section->bytes.substr(ip - section->address);
            ZydisDecoderContext context;
            ZydisDecodedInstruction insn;
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, &context, rest.data(),
                                                            rest.size(), &insn))) {
                break;
            }
            ++map_.instructions;
            decoded_ += insn.length;
            const std::uint64_t next = ip + insn.length;
            note_features(block, insn);
            const std::size_t taken_before = block.taken.size();
            note_memory(block, insn, next);
            // A function whose address is taken is decoded too: what it needs counts wherever
            // it may be called from.
            queue.insert(queue.end(),
                         block.taken.begin() + static_cast<std::ptrdiff_t>(taken_before),
                         block.taken.end());
            if (insn.mnemonic == ZYDIS_MNEMONIC_CPUID || insn.mnemonic == ZYDIS_MNEMONIC_XGETBV) {
                block.queries_processor = true;
            }
            const bool relative =
                (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 && insn.raw.imm[0].is_relative;
            const std::uint64_t target =
                relative ? next + static_cast<std::uint64_t>(insn.raw.imm[0].value.s) : 0;
            ip = next;
            if (insn.meta.category == ZYDIS_CATEGORY_CALL) {
                if (relative) {
                    block.calls.push_back(target);
                    queue.push_back(target);
                }
                continue;
            }
            if (insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR) {
                if (relative) {
                    go_to(target);
                } else {
                    indirect_jumps.push_back(ip - insn.length);
                }
                break;
            }
            if (insn.meta.category == ZYDIS_CATEGORY_COND_BR) {
                block.conditional = true;
                if (relative) go_to(target);
                go_to(ip);
                break;
            }
            if (insn.meta.category == ZYDIS_CATEGORY_RET || insn.mnemonic == ZYDIS_MNEMONIC_UD2 ||
                insn.mnemonic == ZYDIS_MNEMONIC_HLT || insn.mnemonic == ZYDIS_MNEMONIC_INT3 ||
                insn.mnemonic == ZYDIS_MNEMONIC_IRETQ || insn.mnemonic == ZYDIS_MNEMONIC_SYSRET) {
                break;
            }
            if (ip >= limit) break;
        }
        block.end = ip;
        function.blocks[at] = std::move(block);
    }

    static void note_features(CodeBlock& block, const ZydisDecodedInstruction& insn) {
        const IsaSetRow* row = isa_set_row(insn.meta.isa_set);
        if (row == nullptr || row->need != IsaSetNeed::Features) return;
        const bool only_used = runs_without_its_feature(insn.mnemonic);
        for (const IsaFeature* feature : row->features) {
            if (feature == nullptr) break;
            add_once(only_used ? block.uses : block.needs, index_of(feature));
        }
    }

    // RIP-relative operands, and immediates that hold code addresses.
    void note_memory(CodeBlock& block, const ZydisDecodedInstruction& insn,
                     std::uint64_t next) const {
        const bool rip_relative = (insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 &&
                                  insn.raw.modrm.mod == 0 && insn.raw.modrm.rm == 5;
        if (rip_relative) {
            const std::uint64_t address = next + static_cast<std::uint64_t>(insn.raw.disp.value);
            if (insn.mnemonic == ZYDIS_MNEMONIC_LEA) {
                if (image_.code_section(address) != nullptr) block.taken.push_back(address);
                block.reads.push_back(address);  // a capability word's address is passed on too
            } else if (insn.mnemonic == ZYDIS_MNEMONIC_MOV &&
                       (insn.opcode == 0x89 || insn.opcode == 0x88 || insn.opcode == 0xC7 ||
                        insn.opcode == 0xC6)) {
                block.writes.push_back(address);
            } else {
                block.reads.push_back(address);
            }
            return;
        }
        if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && insn.raw.imm[0].size >= 32 &&
            !insn.raw.imm[0].is_relative) {
            const std::uint64_t value = insn.raw.imm[0].value.u;
            if (value != 0 && image_.code_section(value) != nullptr) block.taken.push_back(value);
        }
    }

    const BinaryImage& image_;
    CodeMap& map_;
    ZydisDecoder decoder_{};
    std::set<std::uint64_t> known_starts_;
    std::uint64_t total_code_ = 0;
    std::uint64_t decoded_ = 0;
};

}  // namespace

CodeMap decode_code(const BinaryImage& image, DecodeProgress progress, void* context) {
    CodeMap map;
    Decoder(image, map).run(progress, context);
    return map;
}

}  // namespace qvl
