// SPDX-License-Identifier: MIT
// What the companion tools share on their command lines. Unlike qvl-sysinfo itself, they read
// input and so have statuses to report.
#pragma once

#include <cstdio>
#include <string_view>

namespace qvl::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitWriteFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBadInput = 2;

// "-h"/"--help" or "--version" answered on standard output; returns whether `arg` was one.
bool answer_help_or_version(std::string_view program, std::string_view arg, std::string_view usage,
                            int& status);

// One line on standard error about an argument the program does not take; returns kExitUsage.
int reject_argument(std::string_view program, std::string_view arg);

// Flushes standard output and turns a failed write into kExitWriteFailed with a message, so
// that a truncated dump or report is never reported as success.
int finish_output(std::string_view program);

}  // namespace qvl::cli
