// SPDX-License-Identifier: MIT
#include "platform.h"

#if !(defined(__x86_64__) || defined(_M_X64)) || defined(_M_ARM64EC)
#error "qvl-sysinfo reads the x86-64 CPUID instruction and builds only for x86-64 targets"
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

#include <cerrno>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <climits>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#if defined(_MSC_VER) && !defined(__clang__)
#include <corecrt_startup.h>
#include <immintrin.h>
#elif defined(_WIN32)
// MinGW-w64's C runtime (msvcrt) builds its argument vectors with this, expanding wildcards
// when asked to.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expand_wildcards,
                              int* startup_info);
#endif

namespace qvl::platform {

// The subleaf goes into ECX, which matters only for the leaves that have subleaves.
std::array<std::uint32_t, 4> cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
#if defined(_MSC_VER) && !defined(__clang__)
    int regs[4];
    __cpuidex(regs, static_cast<int>(leaf), static_cast<int>(subleaf));
    // The intrinsic returns signed ints; the casts keep their bits, so -1 becomes 0xFFFFFFFF.
    return {static_cast<std::uint32_t>(regs[0]), static_cast<std::uint32_t>(regs[1]),
            static_cast<std::uint32_t>(regs[2]), static_cast<std::uint32_t>(regs[3])};
#else
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
    return {eax, ebx, ecx, edx};
#endif
}

int local_year(std::time_t when) {
    std::tm broken_down{};
#if defined(_WIN32)
    // The Windows function takes its arguments in the opposite order from localtime_r and returns
    // 0 on success, where the POSIX one returns a pointer.
    const bool converted = localtime_s(&broken_down, &when) == 0;
#else
    const bool converted = localtime_r(&when, &broken_down) != nullptr;
#endif
    // tm_year counts from 1900, so 125 means 2025.
    return converted ? broken_down.tm_year + 1900 : kYearIfClockUnreadable;
}

int current_local_year() {
    const std::time_t now = std::time(nullptr);
    // time() reports failure as -1, which as a time would be the last second before 1970.
    return now == static_cast<std::time_t>(-1) ? kYearIfClockUnreadable : local_year(now);
}

void use_binary_input(std::FILE* file) {
#if defined(_WIN32)
    // Affects only what is read afterwards, so it has to come before the first read from the file.
    _setmode(_fileno(file), _O_BINARY);
#else
    static_cast<void>(file);
#endif
}

// Goes past stdio's buffer: text already printed to stdout must be flushed first, or it may appear
// after these bytes.
int write_standard_output(std::string_view bytes) {
    while (!bytes.empty()) {
#if defined(_WIN32)
        // _write returns an int, so one call can report at most INT_MAX bytes; 3 GiB takes at
        // least two rounds.
        const unsigned chunk =
            bytes.size() < INT_MAX ? static_cast<unsigned>(bytes.size()) : INT_MAX;
        const int written = _write(1, bytes.data(), chunk);
#else
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        // Interrupted before anything was written: `bytes` is unchanged and the same write is
        // repeated.
        if (written < 0 && errno == EINTR) continue;
#endif
        if (written < 0) return errno;
        // A write that takes nothing reports no error, and would repeat for ever: call it EIO.
        if (written == 0) return EIO;
        // If 4 of 10 bytes were taken, the next round starts at the fifth.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

bool standard_output_is_terminal() {
#if defined(_WIN32)
    return _isatty(1) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

bool standard_error_is_terminal() {
#if defined(_WIN32)
    return _isatty(2) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

int standard_error_columns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
    // The visible window, not the wider scroll buffer. Both edges are inclusive: 0 to 79 is 80
    // columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    // Fails when standard error is redirected to a file or a pipe.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
#endif
}

#if defined(_WIN32)
namespace {

std::string utf8_from_wide(const wchar_t* wide) {
    // With length -1 the size includes the terminating NUL: 0 is a failure and 1 an empty string,
    // and both return an empty string. "é" gives 3, and 2 bytes remain once the NUL is removed.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();  // the terminating NUL
    return text;
}

std::wstring wide_from_utf8(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    // As above, a failed conversion and an empty text look alike; open_for_reading reports both as
    // a missing file.
    if (size <= 1) return {};
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), size);
    wide.pop_back();
    return wide;
}

}  // namespace
#endif

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
#if defined(_WIN32)
    static_cast<void>(argc);
    static_cast<void>(argv);
    int count = 0;
    wchar_t** wide = nullptr;
#if defined(_MSC_VER) && !defined(__clang__)
    // Must run before the two reads below, since it builds the expanded argument vector that they
    // fetch.
    _configure_wide_argv(_crt_argv_expanded_arguments);
    count = *__p___argc();
    wide = *__p___wargv();
#else
    wchar_t** environment = nullptr;
    int startup_info = 0;
    // The 1 asks for wildcard expansion. On failure the count becomes 0, so the loop does not run
    // and the list is empty.
    if (__wgetmainargs(&count, &wide, &environment, 1, &startup_info) != 0) count = 0;
#endif
    for (int i = 1; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
#else
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
#endif
    return arguments;
}

std::FILE* open_for_reading(const std::string& utf8_path) {
#if defined(_WIN32)
    const std::wstring wide = wide_from_utf8(utf8_path);
    if (wide.empty()) {
        // The conversion does not set errno, and callers are promised a reason along with nullptr.
        errno = ENOENT;
        return nullptr;
    }
    std::FILE* file = _wfopen(wide.c_str(), L"rb");
    // The C runtime leaves a pattern that matches nothing as it was given, and Windows calls
    // such a name invalid; a user expects to hear that there is no such file.
    if (file == nullptr && wide.find_first_of(L"*?") != std::wstring::npos) errno = ENOENT;
    return file;
#else
    return std::fopen(utf8_path.c_str(), "rb");
#endif
}

bool has_posix_shell() {
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

std::uint64_t enabled_xsave_state() {
#if defined(_MSC_VER) && !defined(__clang__)
    return _xgetbv(0);
#else
    // The instruction itself, so that no compiler option for XSAVE is needed.
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // ECX = 0 selects XCR0, and the result comes back in EDX:EAX.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    // `high` is widened first, because shifting a 32-bit value by 32 is undefined.
    return (static_cast<std::uint64_t>(high) << 32) | low;
#endif
}

}  // namespace qvl::platform
