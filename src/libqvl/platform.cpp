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

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <climits>
#else
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace qvl::platform {

std::array<std::uint32_t, 4> cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
#if defined(_MSC_VER) && !defined(__clang__)
    int regs[4];
    __cpuidex(regs, static_cast<int>(leaf), static_cast<int>(subleaf));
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
    const bool converted = localtime_s(&broken_down, &when) == 0;
#else
    const bool converted = localtime_r(&when, &broken_down) != nullptr;
#endif
    return converted ? broken_down.tm_year + 1900 : kYearIfClockUnreadable;
}

int current_local_year() {
    const std::time_t now = std::time(nullptr);
    return now == static_cast<std::time_t>(-1) ? kYearIfClockUnreadable : local_year(now);
}

void prepare_console() {
#if !defined(_WIN32)
    // Output errors are ignored by design; without this a closed pipe would end the process
    // with a signal instead of exit status 0.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void use_binary_input(std::FILE* file) {
#if defined(_WIN32)
    _setmode(_fileno(file), _O_BINARY);
#else
    static_cast<void>(file);
#endif
}

bool write_standard_output(std::string_view bytes) {
    while (!bytes.empty()) {
#if defined(_WIN32)
        const unsigned chunk =
            bytes.size() < INT_MAX ? static_cast<unsigned>(bytes.size()) : INT_MAX;
        const int written = _write(1, bytes.data(), chunk);
        if (written <= 0) return false;
#else
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
#endif
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace qvl::platform
