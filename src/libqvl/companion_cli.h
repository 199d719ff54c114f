// SPDX-License-Identifier: MIT
// What the companion tools share on their command lines and standard output. Unlike
// qvl-sysinfo itself, they read input and so have statuses to report.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "report_stream.h"

namespace qvl::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitWriteFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitBadInput = 2;

// Standard output for a tool whose output may be long: held until a buffer fills, or until
// each line ends when a person watches a terminal. The first failed write is kept, with its
// errno, and everything after it dropped, so that the caller can stop as `cat` does.
class CompanionOutput final : public ReportStream {
  public:
    CompanionOutput();
    CompanionOutput(const CompanionOutput&) = delete;
    CompanionOutput& operator=(const CompanionOutput&) = delete;
    ~CompanionOutput() override = default;

    void write(std::string_view text) override;
    // On a terminal the line goes out now; elsewhere it waits for the buffer to fill.
    void flush() override;
    // Hands over whatever is held; returns whether every write so far succeeded.
    bool drain();

    [[nodiscard]] bool failed() const { return error_ != 0; }
    // The errno of the first write that failed, or 0.
    [[nodiscard]] int error() const { return error_; }

  private:
    void pass_on(std::string_view bytes);

    // Not zeroed: only the bytes written are read, and clearing 64 KiB costs every start-up.
    std::array<char, 65536> buffer_;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::size_t used_ = 0;
    bool line_by_line_;
    int error_ = 0;
};

// Hands over what `out` holds and turns a failed write into kExitWriteFailed, with the errno
// of that write on standard error, so that a truncated dump or report is never reported as
// success.
int finish_output(std::string_view program, CompanionOutput& out);

// "program: message" on standard error.
void complain(std::string_view program, std::string_view message);

// An option a program takes: a flag, or one that takes a value, as the next argument or after
// '=' ("--require x86-64-v3" or "--require=x86-64-v3"), and then sets `flag`, when there is
// one, to say that it was given. Given twice, the last value counts, unless `every` collects
// each value in turn.
struct Option {
    std::string_view name;
    bool* flag = nullptr;
    std::string* value = nullptr;
    std::string_view value_name = {};
    std::vector<std::string>* every = nullptr;
};

struct CommandLine {
    std::string_view program;
    std::string_view usage;
    // What a file operand is called, or empty when the program takes none.
    std::string_view operand = {};
    bool operand_required = false;
};

// Reads the arguments into `options` and `operands`. "-h"/"--help" and "--version" are answered
// on standard output wherever they stand before "--"; an unknown option is named wherever it
// stands. Returns true to go on; false with `status` set when the program is to exit now.
bool parse_command_line(const CommandLine& command, const std::vector<std::string>& arguments,
                        std::initializer_list<Option> options, std::vector<std::string>& operands,
                        int& status);

}  // namespace qvl::cli
