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

}  // namespace qvl
