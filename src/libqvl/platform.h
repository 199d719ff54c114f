// SPDX-License-Identifier: MIT
// Everything that differs by compiler or operating system lives behind this header.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace qvl::platform {

// EAX, EBX, ECX, EDX of one CPUID query.
std::array<std::uint32_t, 4> cpuid(std::uint32_t leaf, std::uint32_t subleaf);

// The year of `when` in the platform's local time zone, or kYearIfClockUnreadable when the
// conversion fails.
int local_year(std::time_t when);
int current_local_year();
inline constexpr int kYearIfClockUnreadable = 1970;

// Makes standard output behave the same on every platform: a reader that goes away must not
// kill the process.
void prepare_console();

// Reads `file` byte for byte: Windows text mode would turn CR LF into LF and end at a 0x1A
// byte, which breaks UTF-16. Nothing to do elsewhere.
void use_binary_input(std::FILE* file);

// Writes all of `bytes` to the standard-output descriptor, retrying short and interrupted
// writes; Windows text mode turns "\n" into CR LF. Returns false on any other error, having
// written what it could.
bool write_standard_output(std::string_view bytes);

}  // namespace qvl::platform
