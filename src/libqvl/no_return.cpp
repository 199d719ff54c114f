// SPDX-License-Identifier: MIT
#include "no_return.h"

#include <algorithm>
#include <array>

namespace qvl {
namespace {

// Each declared _Noreturn, [[noreturn]] or __attribute__((noreturn)) by the standard or header
// named. Functions that return on some arguments (glibc's error()) are not here.
constexpr std::array<std::string_view, 29> kNoReturn{{
    "abort",                             // C11 7.22.4.1
    "exit",                              // C11 7.22.4.4
    "_Exit",                             // C11 7.22.4.5
    "quick_exit",                        // C11 7.22.4.7
    "_exit",                             // POSIX unistd.h
    "longjmp",                           // C11 7.13.2.1
    "siglongjmp",                        // POSIX setjmp.h
    "__longjmp_chk",                     // glibc setjmp.h (_FORTIFY_SOURCE)
    "pthread_exit",                      // POSIX pthread.h
    "__stack_chk_fail",                  // glibc and libssp, -fstack-protector's failure
    "__chk_fail",                        // glibc's _FORTIFY_SOURCE failure
    "__fortify_fail",                    // glibc's _FORTIFY_SOURCE failure
    "__assert_fail",                     // glibc assert.h
    "__assert_perror_fail",              // glibc assert.h
    "_assert",                           // MinGW-w64 assert.h
    "__libc_fatal",                      // glibc, its fatal-error path
    "err",                               // BSD err.h, glibc
    "errx",                              // BSD err.h, glibc
    "verr",                              // BSD err.h, glibc
    "verrx",                             // BSD err.h, glibc
    "__cxa_throw",                       // Itanium C++ ABI, exception handling
    "__cxa_rethrow",                     // Itanium C++ ABI, exception handling
    "__cxa_bad_cast",                    // Itanium C++ ABI, run-time support
    "__cxa_bad_typeid",                  // Itanium C++ ABI, run-time support
    "__cxa_throw_bad_array_new_length",  // Itanium C++ ABI, array new
    "_Unwind_Resume",                    // Itanium C++ ABI, base unwinding interface
    "_ZSt9terminatev",                   // C++ [except.terminate], std::terminate()
    // OpenCV's cv::error(), both overloads: CV_NORETURN in opencv2/core/base.hpp (4.x).
    "_ZN2cv5errorEiRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPKcS9_i",
    "_ZN2cv5errorERKNS_9ExceptionE",
}};

// libstdc++'s std::__throw_logic_error and the like (bits/functexcept.h), mangled
// _ZSt<length>__throw_...
bool std_throw(std::string_view symbol) {
    constexpr std::string_view kStd = "_ZSt";
    constexpr std::string_view kThrow = "__throw_";
    if (symbol.substr(0, kStd.size()) != kStd) return false;
    std::size_t at = kStd.size();
    while (at < symbol.size() && symbol[at] >= '0' && symbol[at] <= '9') ++at;
    return at > kStd.size() && symbol.substr(at, kThrow.size()) == kThrow;
}

}  // namespace

bool never_returns(std::string_view symbol) {
    // Rust's core::panicking, whose functions all return `!` (core/src/panicking.rs), in the
    // legacy mangling.
    constexpr std::string_view kPanicking = "_ZN4core9panicking";
    return std::find(kNoReturn.begin(), kNoReturn.end(), symbol) != kNoReturn.end() ||
           std_throw(symbol) || symbol.substr(0, kPanicking.size()) == kPanicking;
}

NoReturnFunctions::NoReturnFunctions(const BinaryImage& image,
                                     const std::vector<std::uint64_t>& named)
    : image_(image), named_(named) {
    ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
}

bool NoReturnFunctions::at(std::uint64_t target, int depth) {
    if (std::binary_search(named_.begin(), named_.end(), target)) return true;
    const auto found = known_.find(target);
    if (found != known_.end()) return found->second;
    // A cycle of jumps counts as returning until shown otherwise.
    known_[target] = false;
    const bool result = shows_no_return(target, depth);
    known_[target] = result;
    return result;
}

bool NoReturnFunctions::shows_no_return(std::uint64_t start, int depth) {
    // Only a function whose extent a symbol or an unwind entry gives: without one, where it
    // ends is a guess. Throwing helpers are small; a large function almost always returns.
    constexpr std::uint64_t kLargest = 512;
    constexpr int kDeepest = 3;
    std::uint64_t size = 0;
    if (const ImageSymbol* s = image_.function_at(start); s != nullptr && s->address == start) {
        size = s->size;
    }
    if (const CodeRange* r = image_.unwind_range_at(start);
        size == 0 && r != nullptr && r->start == start) {
        size = r->size;
    }
    const ImageSection* section = image_.code_section(start);
    if (size == 0 || size > kLargest || depth > kDeepest || section == nullptr ||
        start - section->address + size > section->bytes.size()) {
        return false;
    }
    const std::string_view code =
        std::string_view(section->bytes).substr(start - section->address, size);
    // Most functions hold a RET's byte: one that holds none is worth decoding.
    if (code.find('\xC3') != std::string_view::npos ||
        code.find('\xC2') != std::string_view::npos) {
        return false;
    }
    for (std::uint64_t offset = 0; offset < size;) {
        ZydisDecodedInstruction insn;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, nullptr, code.data() + offset,
                                                        code.size() - offset, &insn))) {
            return false;
        }
        const std::uint64_t next = offset + insn.length;
        const ZydisInstructionCategory category = insn.meta.category;
        const bool jump =
            category == ZYDIS_CATEGORY_UNCOND_BR || category == ZYDIS_CATEGORY_COND_BR;
        if (category == ZYDIS_CATEGORY_RET || insn.mnemonic == ZYDIS_MNEMONIC_SYSRET ||
            insn.mnemonic == ZYDIS_MNEMONIC_IRETQ) {
            return false;
        }
        if (jump) {
            if ((insn.attributes & ZYDIS_ATTRIB_IS_RELATIVE) == 0) return false;
            const std::uint64_t to = next + static_cast<std::uint64_t>(insn.raw.imm[0].value.s);
            if (to >= size && !at(start + to, depth + 1)) return false;
        }
        offset = next;
    }
    return true;
}

}  // namespace qvl
