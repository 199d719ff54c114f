// SPDX-License-Identifier: MIT
#include "code_map.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <string_view>

#include "isa_set_map.h"
#include "no_return.h"
#include "object_fields.h"
#include "platform.h"

namespace qvl {
namespace {

std::uint16_t index_of(const IsaFeature* feature) {
    return static_cast<std::uint16_t>(feature - FEATURE_TABLE.data());
}

// Instructions that older processors run as something else with the same result, or skip:
// listed as used, never required; their events name them by their row, from 1. LZCNT is not
// among them: it runs as BSR, which gives the index of the highest bit, another count for
// every input.
struct QuietInstruction {
    ZydisMnemonic mnemonic;
    std::string_view name;
};
constexpr std::array<QuietInstruction, 9> kQuietInstructions{{
    // Runs as BSF (F3 is ignored): the same count for every value but zero, and compilers
    // emit it for counts of values that cannot be zero (Intel SDM, TZCNT).
    {ZYDIS_MNEMONIC_TZCNT, "tzcnt"},
    // CET's instructions lie in the hint-NOP space, and do nothing without CET (Intel SDM,
    // ENDBR64 and "Control-flow Enforcement Technology").
    {ZYDIS_MNEMONIC_ENDBR32, "endbr32"},
    {ZYDIS_MNEMONIC_ENDBR64, "endbr64"},
    {ZYDIS_MNEMONIC_RDSSPD, "rdsspd"},
    {ZYDIS_MNEMONIC_RDSSPQ, "rdsspq"},
    {ZYDIS_MNEMONIC_INCSSPD, "incsspd"},
    {ZYDIS_MNEMONIC_INCSSPQ, "incsspq"},
    {ZYDIS_MNEMONIC_SETSSBSY, "setssbsy"},
    {ZYDIS_MNEMONIC_SAVEPREVSSP, "saveprevssp"},
}};

// The instruction's row in kQuietInstructions, from 1; 0 where it needs its feature.
std::uint8_t quiet_instruction(ZydisMnemonic mnemonic) {
    for (std::size_t i = 0; i < kQuietInstructions.size(); ++i) {
        if (kQuietInstructions[i].mnemonic == mnemonic) return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

bool stops(const ZydisDecodedInstruction& insn) {
    return insn.meta.category == ZYDIS_CATEGORY_RET || insn.mnemonic == ZYDIS_MNEMONIC_UD2 ||
           insn.mnemonic == ZYDIS_MNEMONIC_HLT || insn.mnemonic == ZYDIS_MNEMONIC_INT3 ||
           insn.mnemonic == ZYDIS_MNEMONIC_IRETQ || insn.mnemonic == ZYDIS_MNEMONIC_SYSRET;
}

// How control leaves an instruction.
enum class Flow : std::uint8_t {
    Next,      // on to the next instruction (calls included)
    Branch,    // conditional: to `target` or the next
    Jump,      // unconditional, to `target`
    Indirect,  // unconditional, through a register or memory
    Stop,      // return, trap
};

struct Step {
    std::uint64_t ip = 0;
    std::uint64_t target = 0;  // of a Branch or Jump
    std::uint8_t length = 0;
    Flow flow = Flow::Next;
};

// Follows one function's code from its start along its branches, decoding each instruction
// once, and hands every instruction to a visitor. Its scratch space is kept from function to
// function, so that a large binary costs no allocation per block.
class FunctionWalker {
  public:
    FunctionWalker(const BinaryImage& image, const std::vector<std::uint64_t>& known_starts,
                   const std::vector<std::uint64_t>& no_return)
        : image_(image), known_starts_(known_starts), no_return_(image, no_return) {
        ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    }

    // The switch cases found in the last function walked.
    [[nodiscard]] const std::vector<std::uint64_t>& cases() const { return cases_; }
    // Where the decoder gave up on a path of the last function walked, cases aside: those are
    // guessed, and a guess that lands on data proves nothing.
    [[nodiscard]] const std::vector<std::uint64_t>& undecoded() const { return undecoded_; }

    // Calls `visit(step, insn)` for each instruction, and `leave(from, target)` for each jump
    // out of the function. Returns how many instructions it decoded.
    template <typename Visit, typename Leave>
    std::uint64_t walk(const CodeFunction& f, Visit&& visit, Leave&& leave) {
        function_ = &f;
        section_ = image_.code_section(f.start);
        decoded_ = 0;
        cases_.clear();
        undecoded_.clear();
        indirect_ = false;
        pending_.assign(1, f.start);
        follow(visit, leave);
        guessing_ = true;
        // A switch jumps through a table the decoder cannot read. Where the function's extent
        // is known, the code left undecoded in it is taken to be its cases.
        if (indirect_ && f.exact_bounds) {
            // A case decoded may end where the next begins, or uncover more: a few rounds.
            for (int round = 0; round < 4; ++round) {
                const std::size_t before = cases_.size();
                find_gaps();
                if (cases_.size() == before) break;
                pending_.assign(cases_.begin() + static_cast<std::ptrdiff_t>(before), cases_.end());
                follow(visit, leave);
            }
        }
        guessing_ = false;
        std::fill(marks_.begin(), marks_.begin() + static_cast<std::ptrdiff_t>(used_ * kPage), 0);
        for (const std::uint64_t p : touched_) pages_[p] = kNoPage;
        touched_.clear();
        used_ = 0;
        return decoded_;
    }

    // Whether a jump to `target` stays in the function being walked.
    [[nodiscard]] bool inside(std::uint64_t target) const {
        return target >= function_->start && target < function_->limit &&
               (target == function_->start ||
                !std::binary_search(known_starts_.begin(), known_starts_.end(), target));
    }

  private:
    static constexpr std::uint8_t kStart = 1;    // an instruction starts here
    static constexpr std::uint8_t kCovered = 2;  // a decoded instruction covers this byte

    // Marks are kept by pages of the function's extent, made when first touched: a function
    // whose end nothing tells may jump far into its section, and a byte for every offset up
    // to there cost more than decoding it.
    static constexpr std::uint64_t kPageBits = 12;
    static constexpr std::uint64_t kPage = std::uint64_t{1} << kPageBits;
    static constexpr std::uint32_t kNoPage = ~std::uint32_t{0};

    [[nodiscard]] std::uint8_t mark(std::uint64_t ip) const {
        const std::uint64_t i = ip - function_->start;
        const std::uint64_t p = i >> kPageBits;
        return p < pages_.size() && pages_[p] != kNoPage
                   ? marks_[pages_[p] * kPage + (i & (kPage - 1))]
                   : 0;
    }

    std::uint8_t& mark_at(std::uint64_t i) {
        const std::uint64_t p = i >> kPageBits;
        if (p >= pages_.size()) {
            pages_.resize(std::max<std::uint64_t>(p + 1, 2 * pages_.size()), kNoPage);
        }
        if (pages_[p] == kNoPage) {
            pages_[p] = used_++;
            touched_.push_back(p);
            if (marks_.size() < used_ * kPage) marks_.resize(used_ * kPage, 0);
        }
        return marks_[pages_[p] * kPage + (i & (kPage - 1))];
    }

    void set_marks(std::uint64_t ip, std::uint8_t length) {
        const std::uint64_t i = ip - function_->start;
        mark_at(i) |= kStart;
        for (std::uint8_t k = 0; k < length; ++k) mark_at(i + k) |= kCovered;
    }

    template <typename Visit, typename Leave>
    void follow(Visit& visit, Leave& leave) {
        const auto go_to = [&](std::uint64_t from, std::uint64_t target) {
            if (inside(target)) {
                pending_.push_back(target);
            } else {
                leave(from, target);
            }
        };
        while (!pending_.empty()) {
            std::uint64_t ip = pending_.back();
            pending_.pop_back();
            while (section_ != nullptr && ip >= section_->address &&
                   ip - section_->address < section_->bytes.size() && (mark(ip) & kStart) == 0) {
                const std::size_t offset = ip - section_->address;
                ZydisDecoderContext context;
                ZydisDecodedInstruction insn;
                if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(
                        &decoder_, &context, section_->bytes.data() + offset,
                        section_->bytes.size() - offset, &insn))) {
                    if (!guessing_) undecoded_.push_back(ip);
                    break;
                }
                ++decoded_;
                set_marks(ip, insn.length);
                Step step;
                step.ip = ip;
                step.length = insn.length;
                const std::uint64_t next = ip + insn.length;
                const bool relative = (insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) != 0 &&
                                      insn.raw.imm[0].is_relative;
                if (relative)
                    step.target = next + static_cast<std::uint64_t>(insn.raw.imm[0].value.s);
                if (insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR) {
                    step.flow = relative ? Flow::Jump : Flow::Indirect;
                } else if (insn.meta.category == ZYDIS_CATEGORY_COND_BR) {
                    step.flow = Flow::Branch;
                } else if (stops(insn) || calls_no_return(insn, step, next)) {
                    step.flow = Flow::Stop;
                }
                visit(step, insn);
                if (step.flow == Flow::Jump) go_to(ip, step.target);
                if (step.flow == Flow::Indirect) indirect_ = true;
                if (step.flow == Flow::Branch) {
                    if (relative) go_to(ip, step.target);
                    go_to(ip, next);
                }
                if (step.flow != Flow::Next) break;
                ip = next;
                if (ip >= function_->limit) break;
            }
        }
    }

    // A call to a function that never returns, directly or through its slot.
    [[nodiscard]] bool calls_no_return(const ZydisDecodedInstruction& insn, const Step& step,
                                       std::uint64_t next) {
        if (insn.meta.category != ZYDIS_CATEGORY_CALL) return false;
        std::uint64_t target = step.target;
        if (target == 0 && (insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 &&
            insn.raw.modrm.mod == 0 && insn.raw.modrm.rm == 5) {
            target = next + static_cast<std::uint64_t>(insn.raw.disp.value);
        }
        return target != 0 && no_return_.at(target);
    }

    // Starts of undecoded code in the function, past padding.
    void find_gaps() {
        const std::uint64_t start = function_->start;
        // A function known to start inside the extent is none of its cases: one unwind entry
        // spans a whole PLT, whose entries jump through their slots.
        const auto next_known = std::upper_bound(known_starts_.begin(), known_starts_.end(), start);
        const std::uint64_t end =
            std::min({function_->limit, section_->address + section_->bytes.size(),
                      next_known == known_starts_.end() ? function_->limit : *next_known});
        for (std::uint64_t at = start; at < end;) {
            if ((mark(at) & kCovered) != 0) {
                ++at;
                continue;
            }
            const auto byte = static_cast<unsigned char>(section_->bytes[at - section_->address]);
            if (byte == 0xCC || byte == 0x90 || byte == 0x00) {
                ++at;
                continue;
            }
            // Compilers pad with longer NOPs too (66 90, 0F 1F /0 with prefixes): no case
            // starts there, and taking one for a case made every indirect tail call of the
            // function lead into the code after the padding.
            ZydisDecodedInstruction insn;
            const std::string_view rest =
                std::string_view(section_->bytes).substr(at - section_->address);
            if (ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, nullptr, rest.data(),
                                                           std::min<std::size_t>(rest.size(), 15),
                                                           &insn)) &&
                insn.mnemonic == ZYDIS_MNEMONIC_NOP) {
                at += insn.length;
                continue;
            }
            cases_.push_back(at);
            at = case_end(at, end);
        }
    }

    // Where the case at `at` stops falling through: past its first jump or return, where the
    // next case may start. Cases lie side by side, and waiting for a round to decode each
    // before looking past it left the later ones of a long switch unfound (ISA-L's encoder
    // picks its kernel by a switch of six).
    [[nodiscard]] std::uint64_t case_end(std::uint64_t at, std::uint64_t end) {
        while (at < end && (mark(at) & kCovered) == 0) {
            ZydisDecodedInstruction insn;
            const std::string_view rest =
                std::string_view(section_->bytes).substr(at - section_->address);
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(
                    &decoder_, nullptr, rest.data(),
                    std::min<std::size_t>(rest.size(), ZYDIS_MAX_INSTRUCTION_LENGTH), &insn))) {
                while (at < end && (mark(at) & kCovered) == 0) ++at;
                break;
            }
            at += insn.length;
            if (insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR || stops(insn)) break;
        }
        return at;
    }

    const BinaryImage& image_;
    const std::vector<std::uint64_t>& known_starts_;
    NoReturnFunctions no_return_;
    ZydisDecoder decoder_{};
    const CodeFunction* function_ = nullptr;
    const ImageSection* section_ = nullptr;
    std::vector<std::uint8_t> marks_;     // the pages in use, one after another
    std::vector<std::uint32_t> pages_;    // by offset from the function's start >> kPageBits
    std::vector<std::uint64_t> touched_;  // pages_ entries in use
    std::uint32_t used_ = 0;              // pages in use
    std::vector<std::uint64_t> pending_;
    std::vector<std::uint64_t> cases_;
    std::vector<std::uint64_t> undecoded_;
    bool indirect_ = false;
    bool guessing_ = false;
    std::uint64_t decoded_ = 0;
};

// Slots that hold a function of this file once loaded, with that function's address: those
// the loader fills by a symbol this file defines, and function pointers the data starts
// with. A call through a pointer that code may later overwrite still goes first where the
// data points: a resolver that picks an implementation and stores it there (ISA-L's
// multibinary dispatch, PostgreSQL's CRC-32C).
struct SlotTarget {
    std::uint64_t slot = 0;
    std::uint64_t function = 0;
    bool variable = false;  // a pointer in data, not a symbol's slot
};
// Sorted by slot, each once: as a map, Chromium's 869,051 took 49 MB.
using SlotTargets = std::vector<SlotTarget>;

SlotTargets slot_targets(const BinaryImage& image) {
    std::map<std::string_view, std::uint64_t> defined;
    for (const ImageSymbol& s : image.symbols) {
        if (s.function && s.address != 0) defined.emplace(s.name, s.address);
    }
    SlotTargets targets;
    targets.reserve(image.pointer_slots.size() + image.code_pointer_slots.size());
    for (const auto& [slot, name] : image.pointer_slots) {
        const auto found = defined.find(name);
        if (found != defined.end()) targets.push_back({slot, found->second, false});
    }
    for (const auto& [slot, function] : image.code_pointer_slots) {
        targets.push_back({slot, function, true});
    }
    // A slot a symbol names is that symbol's, though data points it elsewhere too.
    const auto by_slot = [](const SlotTarget& a, const SlotTarget& b) { return a.slot < b.slot; };
    std::stable_sort(targets.begin(), targets.end(), by_slot);
    targets.erase(
        std::unique(targets.begin(), targets.end(),
                    [](const SlotTarget& a, const SlotTarget& b) { return a.slot == b.slot; }),
        targets.end());
    targets.shrink_to_fit();
    return targets;
}

// An event as it is recorded, by its instruction's address; kept as a CodeEvent once its
// function is done.
struct RecordedEvent {
    std::uint64_t at = 0;
    std::uint64_t target = 0;
    std::uint16_t feature = 0;
    CodeEventKind kind = CodeEventKind::Call;
    std::uint8_t instruction = 0;
    bool variable = false;
};

// The events of one instruction, appended to `events`. A feature needed by consecutive
// instructions is one event whose `target` is where the run ends.
class EventRecorder {
  public:
    EventRecorder(const BinaryImage& image, const SlotTargets& slots,
                  std::vector<RecordedEvent>& events)
        : image_(image), slots_(slots), events_(events) {
        open_.fill(kNone);
    }

    // Each function's events are gathered on their own, then placed; the runs the one before
    // left open pointed into its own.
    void start_function() {
        events_.clear();
        open_.fill(kNone);
        fields_.clear();
    }
    // The field offsets the function's instructions reach, in order, each once.
    [[nodiscard]] std::vector<std::int32_t>& touched_fields() {
        std::sort(fields_.begin(), fields_.end());
        fields_.erase(std::unique(fields_.begin(), fields_.end()), fields_.end());
        return fields_;
    }
    // Writes by field offset: the small offsets, nearly all of them, in an array, since a
    // hash table's update on every store was a tenth of the decoding.
    static constexpr std::int32_t kNearField = 1 << 16;
    std::vector<std::uint32_t> near_writes = std::vector<std::uint32_t>(kNearField, 0);
    std::unordered_map<std::int32_t, std::uint32_t> far_writes;

    void add(std::uint64_t at, CodeEventKind kind, std::uint64_t target) {
        events_.push_back({at, target, 0, kind, 0, false});
    }

    // Instructions seen to test the OSXSAVE bit.
    std::uint64_t osxsave_tests = 0;

    void record(const Step& step, const ZydisDecodedInstruction& insn) {
        const std::uint64_t next = step.ip + step.length;
        if (tests_osxsave(insn)) ++osxsave_tests;
        note_features(step.ip, next, insn);
        if (insn.mnemonic == ZYDIS_MNEMONIC_CPUID || insn.mnemonic == ZYDIS_MNEMONIC_XGETBV) {
            add(step.ip, CodeEventKind::Query, 0);
        }
        if (insn.meta.category == ZYDIS_CATEGORY_CALL && step.target != 0) {
            add(step.ip, CodeEventKind::Call, step.target);
        }
        note_slot_call(step.ip, next, insn);
        note_memory(step.ip, next, insn);
        FieldAccess field;
        if (field_access(insn, field)) {
            fields_.push_back(field.offset);
            if (field.writes && field.offset >= 0 && field.offset < kNearField) {
                ++near_writes[static_cast<std::size_t>(field.offset)];
            } else if (field.writes) {
                ++far_writes[field.offset];
            }
        }
    }

  private:
    static constexpr std::size_t kNone = ~std::size_t{0};

    // TEST or AND with a mask of a few bits among them bit 27, or BT of bit 27.
    static bool tests_osxsave(const ZydisDecodedInstruction& insn) {
        constexpr std::uint64_t kOsxsave = 1U << 27U;
        if (insn.raw.imm[0].size == 0) return false;
        const std::uint64_t imm = insn.raw.imm[0].value.u & 0xFFFFFFFFU;
        switch (insn.mnemonic) {
            case ZYDIS_MNEMONIC_BT:
                return imm == 27;
            case ZYDIS_MNEMONIC_TEST:
            case ZYDIS_MNEMONIC_AND:
                return (imm & kOsxsave) != 0 && __builtin_popcountll(imm) <= 4;
            default:
                return false;
        }
    }

    void note_features(std::uint64_t ip, std::uint64_t next, const ZydisDecodedInstruction& insn) {
        const IsaSetRow* row = isa_set_row(insn.meta.isa_set);
        if (row == nullptr || row->need != IsaSetNeed::Features) return;
        const bool granted = insn.mnemonic == ZYDIS_MNEMONIC_RDPKRU ||
                             insn.mnemonic == ZYDIS_MNEMONIC_WRPKRU ||
                             insn.mnemonic == ZYDIS_MNEMONIC_XEND;
        const std::uint8_t quiet = quiet_instruction(insn.mnemonic);
        const CodeEventKind kind = quiet != 0 ? CodeEventKind::Use
                                   : granted  ? CodeEventKind::Granted
                                   : insn.mnemonic == ZYDIS_MNEMONIC_XGETBV
                                       ? CodeEventKind::AfterTest
                                       : CodeEventKind::Need;
        for (const IsaFeature* feature : row->features) {
            if (feature == nullptr) break;
            const std::uint16_t index = index_of(feature);
            std::size_t& open = open_[index];
            if (open != kNone && events_[open].target == ip && events_[open].kind == kind &&
                events_[open].instruction == quiet) {
                events_[open].target = next;
                continue;
            }
            open = events_.size();
            events_.push_back({ip, next, index, kind, quiet});
        }
    }

    // RIP-relative operands, and immediates that hold code addresses.
    // A call or jump through a slot that the loader fills with a function of this same file
    // (a PLT entry or -fno-plt's call, to an exported function that could be interposed) goes
    // to that function.
    void note_slot_call(std::uint64_t ip, std::uint64_t next, const ZydisDecodedInstruction& insn) {
        const bool call = insn.meta.category == ZYDIS_CATEGORY_CALL;
        if ((!call && insn.meta.category != ZYDIS_CATEGORY_UNCOND_BR) ||
            (insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) == 0 || insn.raw.modrm.mod != 0 ||
            insn.raw.modrm.rm != 5) {
            return;
        }
        const std::uint64_t slot = next + static_cast<std::uint64_t>(insn.raw.disp.value);
        const auto found = std::lower_bound(
            slots_.begin(), slots_.end(), slot,
            [](const SlotTarget& t, std::uint64_t address) { return t.slot < address; });
        if (found != slots_.end() && found->slot == slot) {
            add(ip, call ? CodeEventKind::Call : CodeEventKind::Exit, found->function);
            events_.back().variable = found->variable;
        }
    }

    void note_memory(std::uint64_t ip, std::uint64_t next, const ZydisDecodedInstruction& insn) {
        const bool has_modrm = (insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0;
        const bool rip_relative = has_modrm && insn.raw.modrm.mod == 0 && insn.raw.modrm.rm == 5;
        // [disp32] through a SIB byte with neither base nor index: an absolute address, in
        // a program not built position-independent.
        const bool absolute = has_modrm && insn.raw.modrm.mod == 0 && insn.raw.modrm.rm == 4 &&
                              (insn.attributes & ZYDIS_ATTRIB_HAS_SIB) != 0 &&
                              insn.raw.sib.base == 5 && insn.raw.sib.index == 4 &&
                              insn.raw.rex.X == 0;
        // FS and GS address each thread's own block (Go's g at fs:-8, Windows' TEB), no
        // address of this file.
        const bool thread_block =
            (insn.attributes & (ZYDIS_ATTRIB_HAS_SEGMENT_FS | ZYDIS_ATTRIB_HAS_SEGMENT_GS)) != 0;
        if ((rip_relative || absolute) && !thread_block) {
            const auto disp = static_cast<std::uint64_t>(insn.raw.disp.value);
            const std::uint64_t address = rip_relative ? next + disp : disp;
            if (insn.mnemonic == ZYDIS_MNEMONIC_LEA) {
                if (image_.code_section(address) != nullptr) {
                    add(ip, CodeEventKind::Taken, address);
                }
                add(ip, CodeEventKind::Refer, address);
            } else if (insn.mnemonic == ZYDIS_MNEMONIC_MOV &&
                       (insn.opcode == 0xC7 || insn.opcode == 0xC6)) {
                add(ip, CodeEventKind::Set, address);
            } else if (insn.mnemonic == ZYDIS_MNEMONIC_MOV &&
                       (insn.opcode == 0x89 || insn.opcode == 0x88)) {
                add(ip, CodeEventKind::Write, address);
            } else {
                add(ip, CodeEventKind::Read, address);
                // A GOT entry the loader fills with a function of this file: the code takes
                // that function's address, as LEA would (compilers load two at once with
                // MOVQ and MOVHPS to store them side by side).
                const std::uint64_t slot_value = rip_relative ? image_.relocated(address) : 0;
                if (slot_value != 0 && image_.code_section(slot_value) != nullptr) {
                    add(ip, CodeEventKind::Taken, slot_value);
                }
            }
            return;
        }
        if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && insn.raw.imm[0].size >= 32 &&
            !insn.raw.imm[0].is_relative && image_.absolute_immediates) {
            const std::uint64_t value = insn.raw.imm[0].value.u;
            if (value == 0) return;
            if (image_.code_section(value) != nullptr) {
                add(ip, CodeEventKind::Taken, value);
            } else if (in_data(value)) {
                add(ip, CodeEventKind::Refer, value);
            }
        }
    }

    [[nodiscard]] bool in_data(std::uint64_t address) const {
        return std::any_of(
            image_.sections.begin(), image_.sections.end(), [address](const ImageSection& s) {
                return !s.executable && address >= s.address && address - s.address < s.size;
            });
    }

    const BinaryImage& image_;
    const SlotTargets& slots_;
    std::vector<RecordedEvent>& events_;
    // For each feature, its last event, which the next instruction may extend.
    std::array<std::size_t, FEATURE_TABLE.size()> open_{};
    std::vector<std::int32_t> fields_;
};

// Where a function that starts at `start` ends: its symbol's size, else its unwind table's,
// else the next known start, else its section's end.
CodeFunction describe_function(const BinaryImage& image, const std::vector<std::uint64_t>& known,
                               std::uint64_t start) {
    CodeFunction f;
    f.start = start;
    const ImageSection* section = image.code_section(start);
    const std::uint64_t section_end = section->address + section->bytes.size();
    const ImageSymbol* symbol = image.function_at(start);
    if (symbol != nullptr && symbol->address == start) {
        f.name = symbol->name;
        if (symbol->size != 0) {
            f.exact_bounds = true;
            f.limit = std::min(section_end, start + symbol->size);
            return f;
        }
    }
    if (const CodeRange* unwind = image.unwind_range_at(start); unwind != nullptr) {
        f.exact_bounds = true;
        f.limit = std::min(section_end, start + unwind->size);
        return f;
    }
    const auto next = std::upper_bound(known.begin(), known.end(), start);
    f.limit = next == known.end() ? section_end : std::min(section_end, *next);
    return f;
}

// The extents of the functions that symbols and unwind tables describe, by start.
std::vector<CodeRange> function_bodies(const BinaryImage& image) {
    std::vector<CodeRange> bodies(image.unwind_ranges);
    for (const ImageSymbol& s : image.symbols) {
        if (s.function && s.size != 0) bodies.push_back({s.address, s.size});
    }
    std::sort(bodies.begin(), bodies.end(),
              [](const CodeRange& a, const CodeRange& b) { return a.start < b.start; });
    return bodies;
}

// Whether `address` lies within a described function but not at its start: a switch's case,
// which its function's decoding finds, or a value in data that only looks like an address.
// Either way no function starts there.
bool inside_a_body(const std::vector<CodeRange>& bodies, std::uint64_t address) {
    auto after = std::upper_bound(bodies.begin(), bodies.end(), address,
                                  [](std::uint64_t a, const CodeRange& r) { return a < r.start; });
    // Ranges may nest or overlap (a symbol and its unwind entry): look back over the few
    // that start nearby.
    for (int k = 0; k < 4 && after != bodies.begin(); ++k) {
        --after;
        if (after->start == address) return false;
        if (address < after->start + after->size) return true;
    }
    return false;
}

// Whether the unwind tables describe the functions, rather than a few of them: Chromium builds
// without them but for some libraries, and its code left out of them (BoringSSL's CPUID
// setup, whose address it hands to CRYPTO_once) would be taken for data. A tenth of the code
// is far below any file built with them (a sixth in the list's smallest), and far above
// browsers built without (3% and less).
bool unwind_lists_functions(const BinaryImage& image) {
    const std::uint64_t code = std::accumulate(
        image.sections.begin(), image.sections.end(), std::uint64_t{0},
        [](std::uint64_t sum, const ImageSection& s) { return s.executable ? sum + s.size : sum; });
    const std::uint64_t described =
        std::accumulate(image.unwind_ranges.begin(), image.unwind_ranges.end(), std::uint64_t{0},
                        [](std::uint64_t sum, const CodeRange& r) { return sum + r.size; });
    return !image.unwind_ranges.empty() && described >= code / 10;
}

// Decodes functions into a list of its own; one per thread.
class Worker {
  public:
    Worker(const BinaryImage& image, const std::vector<std::uint64_t>& known,
           const std::vector<std::uint64_t>& no_return, const std::vector<std::uint64_t>& pointers,
           const std::vector<CodeRange>& bodies, const SlotTargets& slots)
        : image_(image),
          known_(known),
          pointers_(pointers),
          bodies_(bodies),
          listed_(unwind_lists_functions(image)),
          walker_(image, known, no_return),
          recorder_(image, slots, events) {
        for (const EntryPoint& e : image.entries) {
            if (e.kind == EntryKind::Entry) start_up_.push_back(e.address);
        }
        std::sort(start_up_.begin(), start_up_.end());
    }

    std::vector<CodeFunction> functions;
    EventChunks chunks;                // the events of the functions decoded
    std::vector<std::uint64_t> calls;  // what the functions decoded call or jump to
    std::vector<std::int32_t> fields;  // the functions' field offsets, as CodeMap's
    std::uint64_t instructions = 0;
    [[nodiscard]] std::uint64_t osxsave_tests() const { return recorder_.osxsave_tests; }
    // Adds how many instructions write each field offset to `to`.
    void count_field_writes(std::unordered_map<std::int32_t, std::uint32_t>& to) const {
        for (std::int32_t offset = 0; offset < EventRecorder::kNearField; ++offset) {
            const std::uint32_t n = recorder_.near_writes[static_cast<std::size_t>(offset)];
            if (n != 0) to[offset] += n;
        }
        for (const auto& [offset, n] : recorder_.far_writes) to[offset] += n;
    }

    // Returns how many bytes of code it decoded.
    std::uint64_t decode_function(std::uint64_t start) {
        CodeFunction f = describe_function(image_, known_, start);
        recorder_.start_function();
        std::uint64_t bytes = 0;
        instructions += walker_.walk(
            f,
            [&](const Step& step, const ZydisDecodedInstruction& insn) {
                bytes += step.length;
                recorder_.record(step, insn);
                if (insn.meta.category == ZYDIS_CATEGORY_CALL && step.target != 0) {
                    calls.push_back(step.target);
                }
            },
            [&](std::uint64_t from, std::uint64_t target) {
                recorder_.add(from, CodeEventKind::Exit, target);
                calls.push_back(target);
            });
        for (const std::uint64_t at : walker_.undecoded()) {
            recorder_.add(at, CodeEventKind::Undecoded, at + 1);
        }
        // A function whose address is taken is decoded too: what it needs counts wherever it
        // may be called from. Where unwind tables list the functions, an address that is no
        // function's start is data kept among the code (OpenSSL's constants) or a number that
        // only looks like an address: decoding it would read data as instructions.
        const bool start_up = std::binary_search(start_up_.begin(), start_up_.end(), f.start);
        // Nor is an address inside a function its symbol bounds, though a value in data
        // equals it: a program at a fixed address holds numbers that look like addresses.
        const auto data = [&](const RecordedEvent& e) {
            if (e.kind != CodeEventKind::Taken || !listed_ || start_up ||
                std::binary_search(known_.begin(), known_.end(), e.target)) {
                return false;
            }
            // Nor one inside a function that unwind tables bound: cc1plus loads the number
            // 0x800023, which falls inside a jump, and holds it in its data too.
            const ImageSymbol* around = image_.function_at(e.target);
            return !std::binary_search(pointers_.begin(), pointers_.end(), e.target) ||
                   (around != nullptr && around->size != 0 && around->address != e.target) ||
                   inside_a_body(bodies_, e.target);
        };
        events.erase(std::remove_if(events.begin(), events.end(), data), events.end());
        // Calls through slots are among the events alone.
        for (const RecordedEvent& e : events) {
            if (e.kind == CodeEventKind::Taken || e.kind == CodeEventKind::Call ||
                e.kind == CodeEventKind::Exit) {
                calls.push_back(e.target);
            }
        }
        std::stable_sort(
            events.begin(), events.end(),
            [](const RecordedEvent& a, const RecordedEvent& b) { return a.at < b.at; });
        kept_.clear();
        for (const RecordedEvent& e : events) {
            // A function's code lies past its start, and within a few MB of it.
            const std::uint64_t offset = e.at - f.start;
            if (e.at < f.start || offset > std::numeric_limits<std::uint32_t>::max()) continue;
            kept_.push_back({e.target, static_cast<std::uint32_t>(offset),
                             static_cast<std::uint8_t>(e.feature), e.kind, e.instruction,
                             e.variable});
        }
        chunks.place(f, kept_.data(), kept_.data() + kept_.size());
        const std::vector<std::int32_t>& touched = recorder_.touched_fields();
        f.first_field = static_cast<std::uint32_t>(fields.size());
        f.field_count = static_cast<std::uint32_t>(touched.size());
        fields.insert(fields.end(), touched.begin(), touched.end());
        functions.push_back(std::move(f));
        // Many calls go to the same few functions: the list is cut to its distinct targets
        // now and then, so that it stays the size of those rather than of the calls.
        if (calls.size() > 2 * distinct_calls_ + 4096) {
            std::sort(calls.begin(), calls.end());
            calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
            distinct_calls_ = calls.size();
        }
        return bytes;
    }

    // Hands on what the functions decoded so far call or jump to.
    void take_calls(std::vector<std::uint64_t>& to) {
        to.insert(to.end(), calls.begin(), calls.end());
        calls.clear();
        distinct_calls_ = 0;
    }

  private:
    const BinaryImage& image_;
    const std::vector<std::uint64_t>& known_;
    const std::vector<std::uint64_t>& pointers_;  // code addresses in data, sorted
    const std::vector<CodeRange>& bodies_;        // functions' extents, by start
    bool listed_;                                 // unwind tables describe the functions
    // The entry point: start-up code, which hands `main` on by its address.
    std::vector<std::uint64_t> start_up_;
    FunctionWalker walker_;
    EventRecorder recorder_;
    std::size_t distinct_calls_ = 0;    // calls held no repeats when it was this long
    std::vector<RecordedEvent> events;  // of the function being decoded
    std::vector<CodeEvent> kept_;       // the same, as the map keeps them
};

// Functions are decoded in rounds: the known starts and the code addresses in data first,
// then each round the functions that the last one reached and that were not decoded yet.
// Two threads share a round, taking functions in small batches; the result does not depend
// on which thread decoded what.
void decode_rounds(const BinaryImage& image, CodeMap& map, DecodeProgress progress, void* context) {
    const std::uint64_t total_code =
        std::accumulate(image.sections.begin(), image.sections.end(), std::uint64_t{0},
                        [](std::uint64_t sum, const ImageSection& s) {
                            return s.executable ? sum + s.bytes.size() : sum;
                        });
    const SlotTargets slots = slot_targets(image);
    std::vector<std::uint64_t> pointers(image.data_pointers);
    std::sort(pointers.begin(), pointers.end());
    pointers.erase(std::unique(pointers.begin(), pointers.end()), pointers.end());
    const std::vector<CodeRange> bodies = function_bodies(image);
    std::array<Worker, 2> workers{
        Worker(image, map.known_starts, map.no_return, pointers, bodies, slots),
        Worker(image, map.known_starts, map.no_return, pointers, bodies, slots)};
    std::atomic<std::uint64_t> decoded{0};
    std::uint64_t reported = 0;
    std::vector<std::uint64_t> round(map.known_starts);
    std::copy_if(image.data_pointers.begin(), image.data_pointers.end(), std::back_inserter(round),
                 [&](std::uint64_t p) { return !inside_a_body(bodies, p); });
    std::vector<std::uint64_t> done;
    while (!round.empty()) {
        std::sort(round.begin(), round.end());
        round.erase(std::unique(round.begin(), round.end()), round.end());
        std::vector<std::uint64_t> todo;
        std::copy_if(round.begin(), round.end(), std::back_inserter(todo), [&](std::uint64_t a) {
            return !std::binary_search(done.begin(), done.end(), a) &&
                   image.code_section(a) != nullptr;
        });
        const std::size_t middle = done.size();
        done.insert(done.end(), round.begin(), round.end());
        std::inplace_merge(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(middle),
                           done.end());
        constexpr std::size_t kBatch = 64;
        std::atomic<std::size_t> next{0};
        const auto work = [&](Worker& worker, bool reports) {
            for (std::size_t i = next.fetch_add(kBatch); i < todo.size();
                 i = next.fetch_add(kBatch)) {
                const std::size_t end = std::min(todo.size(), i + kBatch);
                std::uint64_t bytes = 0;
                for (std::size_t k = i; k < end; ++k) bytes += worker.decode_function(todo[k]);
                const std::uint64_t now = decoded += bytes;
                if (reports && progress != nullptr && now - reported > (1U << 20U)) {
                    reported = now;
                    // Code that two functions share counts twice: the sum can pass the
                    // total before the work is done, and only the end is 100%.
                    progress(total_code == 0 ? 0.0
                                             : std::min(0.99, static_cast<double>(now) /
                                                                  static_cast<double>(total_code)),
                             context);
                }
            }
        };
        // A thread pays for itself only on a round with many functions.
        if (todo.size() > 4 * kBatch) {
            struct Shared {
                decltype(work)& task;
                std::array<Worker, 2>& workers;
            } shared{work, workers};
            platform::run_on_two_threads(
                [](void* context, int which) {
                    auto& s = *static_cast<Shared*>(context);
                    // Alone or not, each part decodes with its own worker.
                    s.task(s.workers[static_cast<std::size_t>(which % 2)], which % 2 == 0);
                },
                &shared);
        } else {
            work(workers[0], true);
        }
        round.clear();
        for (Worker& w : workers) w.take_calls(round);
    }
    map.events = std::move(workers[0].chunks);
    const std::uint32_t chunk_offset = map.events.append(std::move(workers[1].chunks));
    map.functions = std::move(workers[0].functions);
    map.functions.reserve(map.functions.size() + workers[1].functions.size());
    map.instructions = workers[0].instructions + workers[1].instructions;
    map.osxsave_tests = workers[0].osxsave_tests() + workers[1].osxsave_tests();
    for (const Worker& w : workers) w.count_field_writes(map.field_writes);
    map.fields = std::move(workers[0].fields);
    const auto field_offset = static_cast<std::uint32_t>(map.fields.size());
    map.fields.insert(map.fields.end(), workers[1].fields.begin(), workers[1].fields.end());
    for (CodeFunction& f : workers[1].functions) {
        f.event_chunk += chunk_offset;
        f.first_field += field_offset;
        map.functions.push_back(std::move(f));
    }
    std::sort(map.functions.begin(), map.functions.end(),
              [](const CodeFunction& a, const CodeFunction& b) { return a.start < b.start; });
    if (progress != nullptr) progress(1.0, context);
}

// The functions that never return, by their symbols, their PLT entries and the slots code
// calls them through.
std::vector<std::uint64_t> no_return_of(const BinaryImage& image) {
    std::vector<std::uint64_t> found;
    for (const ImageSymbol& s : image.symbols) {
        if (s.function && s.address != 0 && never_returns(s.name)) found.push_back(s.address);
    }
    std::vector<std::uint64_t> slots;
    for (const auto& [slot, name] : image.pointer_slots) {
        if (never_returns(name)) slots.push_back(slot);
    }
    std::sort(slots.begin(), slots.end());
    found.insert(found.end(), slots.begin(), slots.end());
    // A PLT entry jumps through its slot, after ENDBR64 where CET is on.
    ZydisDecoder decoder;
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    for (const std::uint64_t stub : image.stubs) {
        const ImageSection* section = image.code_section(stub);
        if (section == nullptr) continue;
        std::uint64_t at = stub;
        for (int k = 0; k < 2; ++k) {
            const std::string_view rest =
                std::string_view(section->bytes).substr(at - section->address);
            ZydisDecodedInstruction insn;
            if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, rest.data(),
                                                            rest.size(), &insn))) {
                break;
            }
            at += insn.length;
            if (insn.mnemonic == ZYDIS_MNEMONIC_ENDBR64) continue;
            const bool through_slot = insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR &&
                                      (insn.attributes & ZYDIS_ATTRIB_HAS_MODRM) != 0 &&
                                      insn.raw.modrm.mod == 0 && insn.raw.modrm.rm == 5;
            if (through_slot &&
                std::binary_search(slots.begin(), slots.end(),
                                   at + static_cast<std::uint64_t>(insn.raw.disp.value))) {
                found.push_back(stub);
            }
            break;
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::vector<std::uint64_t> known_starts_of(const BinaryImage& image) {
    std::vector<std::uint64_t> starts;
    starts.reserve(image.symbols.size() + image.unwind_ranges.size() + image.entries.size() +
                   image.resolvers.size() + image.stubs.size());
    const auto append = [&starts](const auto& list, auto address_of) {
        std::transform(list.begin(), list.end(), std::back_inserter(starts), address_of);
    };
    append(image.symbols, [](const ImageSymbol& s) { return s.address; });
    append(image.unwind_ranges, [](const CodeRange& r) { return r.start; });
    append(image.entries, [](const EntryPoint& e) { return e.address; });
    starts.insert(starts.end(), image.resolvers.begin(), image.resolvers.end());
    starts.insert(starts.end(), image.stubs.begin(), image.stubs.end());
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    return starts;
}

}  // namespace

void EventChunks::place(CodeFunction& f, const CodeEvent* first, const CodeEvent* last) {
    const auto count = static_cast<std::size_t>(last - first);
    f.event_count = count;
    if (count == 0) return;
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < count) {
        chunks_.emplace_back().reserve(std::max(kChunk, count));
    }
    std::vector<CodeEvent>& chunk = chunks_.back();
    f.event_chunk = static_cast<std::uint32_t>(chunks_.size() - 1);
    f.first_event = static_cast<std::uint32_t>(chunk.size());
    chunk.insert(chunk.end(), first, last);
}

std::uint32_t EventChunks::append(EventChunks&& other) {
    const auto offset = static_cast<std::uint32_t>(chunks_.size());
    std::move(other.chunks_.begin(), other.chunks_.end(), std::back_inserter(chunks_));
    other.chunks_.clear();
    return offset;
}

std::size_t FunctionGraph::block_at(std::uint64_t address) const {
    auto after = std::upper_bound(blocks.begin(), blocks.end(), address,
                                  [](std::uint64_t a, const CodeBlock& b) { return a < b.start; });
    if (after == blocks.begin()) return blocks.size();
    --after;
    return address < after->end ? static_cast<std::size_t>(after - blocks.begin()) : blocks.size();
}

const CodeFunction* CodeMap::function(std::uint64_t start) const {
    const auto found =
        std::lower_bound(functions.begin(), functions.end(), start,
                         [](const CodeFunction& f, std::uint64_t s) { return f.start < s; });
    return found != functions.end() && found->start == start ? &*found : nullptr;
}

std::string_view quiet_instruction_name(std::uint8_t instruction) {
    return instruction == 0 || instruction > kQuietInstructions.size()
               ? std::string_view()
               : kQuietInstructions[instruction - 1].name;
}

CodeMap decode_code(const BinaryImage& image, DecodeProgress progress, void* context) {
    CodeMap map;
    map.known_starts = known_starts_of(image);
    map.no_return = no_return_of(image);
    decode_rounds(image, map, progress, context);
    // The threads' own lists are gone; the analysis should not find their memory still held.
    platform::give_back_free_memory();
    return map;
}

FunctionGraph function_graph(const BinaryImage& image, const CodeMap& code,
                             const CodeFunction& function) {
    FunctionWalker walker(image, code.known_starts, code.no_return);
    std::vector<Step> steps;
    std::vector<std::uint64_t> leaders{function.start};
    walker.walk(
        function,
        [&](const Step& step, const ZydisDecodedInstruction&) {
            steps.push_back(step);
            if (step.flow == Flow::Branch || step.flow == Flow::Jump) {
                if (walker.inside(step.target)) leaders.push_back(step.target);
            }
            if (step.flow == Flow::Branch) leaders.push_back(step.ip + step.length);
        },
        [](std::uint64_t, std::uint64_t) {});
    const std::vector<std::uint64_t>& cases = walker.cases();
    leaders.insert(leaders.end(), cases.begin(), cases.end());
    std::sort(leaders.begin(), leaders.end());
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.ip < b.ip; });

    FunctionGraph graph;
    std::vector<const Step*> last;  // each block's last instruction
    for (const Step& step : steps) {
        const bool joins = !graph.blocks.empty() && graph.blocks.back().end == step.ip &&
                           last.back()->flow == Flow::Next &&
                           !std::binary_search(leaders.begin(), leaders.end(), step.ip);
        if (joins) {
            graph.blocks.back().end = step.ip + step.length;
            last.back() = &step;
            continue;
        }
        CodeBlock block;
        block.start = step.ip;
        block.end = step.ip + step.length;
        graph.blocks.push_back(block);
        last.push_back(&step);
    }
    for (const Step& step : steps) {
        if (step.flow == Flow::Branch || step.flow == Flow::Jump) {
            if (!walker.inside(step.target)) graph.exits.push_back(step.target);
        }
        if (step.flow == Flow::Branch && !walker.inside(step.ip + step.length)) {
            graph.exits.push_back(step.ip + step.length);
        }
    }
    std::sort(graph.exits.begin(), graph.exits.end());
    graph.exits.erase(std::unique(graph.exits.begin(), graph.exits.end()), graph.exits.end());
    const auto exit_index = [&](std::uint64_t address) {
        return static_cast<std::size_t>(
            std::lower_bound(graph.exits.begin(), graph.exits.end(), address) -
            graph.exits.begin());
    };
    const auto block_starting = [&](std::uint64_t address) {
        const std::size_t i = graph.block_at(address);
        return i < graph.blocks.size() && graph.blocks[i].start == address ? i : ~std::size_t{0};
    };
    // Every indirect jump may go to every case: the blocks ending in one share one list of
    // them, or a function of many switches would hold their product.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> shared_cases;
    for (std::size_t i = 0; i < graph.blocks.size(); ++i) {
        CodeBlock& block = graph.blocks[i];
        const Step& end = *last[i];
        if (end.flow == Flow::Indirect && shared_cases) {
            block.first_successor = shared_cases->first;
            block.successor_count = shared_cases->second;
            continue;
        }
        block.first_successor = static_cast<std::uint32_t>(graph.successors.size());
        std::vector<std::uint64_t> to;
        switch (end.flow) {
            case Flow::Branch:
                block.conditional = true;
                to = {end.target, block.end};
                break;
            case Flow::Jump:
                to = {end.target};
                break;
            case Flow::Indirect:
                to = cases;
                break;
            case Flow::Next:
                to = {block.end};
                break;
            case Flow::Stop:
                break;
        }
        for (const std::uint64_t address : to) {
            const bool leaves =
                (end.flow == Flow::Branch || end.flow == Flow::Jump) && !walker.inside(address);
            const std::size_t j =
                leaves ? graph.blocks.size() + exit_index(address) : block_starting(address);
            if (j < graph.nodes()) graph.successors.push_back(static_cast<std::uint32_t>(j));
        }
        block.successor_count =
            static_cast<std::uint32_t>(graph.successors.size()) - block.first_successor;
        if (end.flow == Flow::Indirect)
            shared_cases.emplace(block.first_successor, block.successor_count);
    }
    // The analysis keeps the graphs of many functions at once: no room to spare in them.
    graph.blocks.shrink_to_fit();
    graph.successors.shrink_to_fit();
    return graph;
}

std::vector<std::uint8_t> reachable(const FunctionGraph& graph, std::size_t from,
                                    const std::vector<std::uint8_t>& stop) {
    std::vector<std::uint8_t> seen(graph.nodes(), 0);
    std::vector<std::size_t> todo{from};
    while (!todo.empty()) {
        const std::size_t at = todo.back();
        todo.pop_back();
        if (seen[at] != 0) continue;
        seen[at] = 1;
        if (at >= graph.blocks.size() || stop[at] != 0) continue;  // an exit, or a stop
        const CodeBlock& block = graph.blocks[at];
        for (std::uint32_t k = 0; k < block.successor_count; ++k) {
            todo.push_back(graph.successors[block.first_successor + k]);
        }
    }
    return seen;
}

}  // namespace qvl
