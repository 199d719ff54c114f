// SPDX-License-Identifier: MIT
#include "companion_cli.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "escaping.h"
#include "platform.h"

#ifndef QVL_SYSINFO_VERSION
#error "QVL_SYSINFO_VERSION must come from the build"
#endif

namespace qvl::cli {

// Asks once whether standard output is a terminal. The answer holds for the object's whole life
// and decides whether flush() hands lines on at once.
CompanionOutput::CompanionOutput() : line_by_line_(platform::standard_output_is_terminal()) {}

void CompanionOutput::write(std::string_view text) {
    if (failed()) return;
    // used_ never exceeds the buffer's size, so the subtraction cannot wrap. With 65000 bytes
    // held, 536 are free: a text of 536 still fits, while one of 600 drains the buffer first and
    // is then copied to its start.
    if (text.size() > buffer_.size() - used_) {
        drain();
        // A text longer than the whole buffer goes straight out. The drain above must come first,
        // or it would overtake the bytes already held.
        if (text.size() > buffer_.size()) {
            pass_on(text);
            return;
        }
    }
    text.copy(buffer_.data() + used_, text.size());
    used_ += text.size();
}

void CompanionOutput::flush() {
    if (line_by_line_) drain();
}

// The buffer counts as empty afterwards even when the write failed, so those bytes are not tried
// again.
bool CompanionOutput::drain() {
    pass_on({buffer_.data(), used_});
    used_ = 0;
    return !failed();
}

void CompanionOutput::pass_on(std::string_view bytes) {
    // Once error_ is set no further write is made, so a later failure cannot replace the first
    // errno.
    if (!failed() && !bytes.empty()) error_ = platform::write_standard_output(bytes);
}

// The destructor writes nothing, so a tool must end through here or drain(), or it loses what the
// buffer still holds.
int finish_output(std::string_view program, CompanionOutput& out) {
    if (out.drain()) return kExitOk;
    complain(program, std::string("cannot write standard output: ") + std::strerror(out.error()));
    return kExitWriteFailed;
}

void complain(std::string_view program, std::string_view message) {
    // The precision bounds each string, because a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(message.size()), message.data());
}

namespace {

bool is_help(std::string_view arg) {
    return arg == "-h" || arg == "--help";
}

// Help and version win wherever they stand among the options; the first of them is answered.
bool answer_help_or_version(const CommandLine& command, const std::vector<std::string>& arguments,
                            int& status) {
    // Without a "--" this is the end of the arguments. With one, a "--help" after it is left to be
    // an operand.
    const auto end = std::find(arguments.begin(), arguments.end(), "--");
    const auto found = std::find_if(arguments.begin(), end, [](const std::string& arg) {
        return is_help(arg) || arg == "--version";
    });
    if (found == end) return false;
    CompanionOutput out;
    if (is_help(*found)) {
        out.write(command.usage);
    } else {
        out.write(command.program);
        out.write(" " QVL_SYSINFO_VERSION "\n");
    }
    // Help that could not be written ends in kExitWriteFailed, not in success.
    status = finish_output(command.program, out);
    return true;
}

// A lone "-" is no option, so it can be an operand; read_cpuid_dump_file takes it for standard
// input.
bool is_option(std::string_view arg) {
    return arg.size() > 1 && arg[0] == '-';
}

// The caller must have checked that `value` is set; `every` and `flag` may be null.
void take_value(const Option& option, const std::string& value) {
    *option.value = value;
    if (option.every != nullptr) option.every->push_back(value);
    if (option.flag != nullptr) *option.flag = true;
}

int usage_error(const CommandLine& command, const std::string& message) {
    complain(command.program, message + "; see '" + std::string(command.program) + " --help'");
    return kExitUsage;
}

}  // namespace

// Answers help and version before looking for faults, so they work beside a bad option. After a
// false return, `operands` may hold those gathered before the fault.
bool parse_command_line(const CommandLine& command, const std::vector<std::string>& arguments,
                        std::initializer_list<Option> options, std::vector<std::string>& operands,
                        int& status) {
    if (answer_help_or_version(command, arguments, status)) return false;
    // In order, so that the first argument at fault is the one named.
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Only the first "--" is swallowed; a second one is treated as an operand.
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        // "--name=value", as GNU tools take it, for a long option.
        const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        // Without '=' `equals` is npos and the name is the whole argument. In
        // "--require=x86-64-v3" it is 9: the name is "--require", and the value starts at 10.
        const std::string_view name = std::string_view(arg).substr(0, equals);
        const auto* const known =
            options_ended ? options.end()
                          : std::find_if(options.begin(), options.end(),
                                         [&](const Option& o) { return o.name == name; });
        if (known == options.end()) {
            // After "--" even "-x" may be an operand, but a program that takes none refuses it
            // too.
            if ((!options_ended && is_option(arg)) || command.operand.empty()) {
                status =
                    usage_error(command, "unexpected argument '" + name_for_message(arg) + "'");
                return false;
            }
            operands.push_back(arg);
        } else if (equals != std::string::npos) {
            // An Option without `value` is a flag and must then have `flag` set, which is written
            // below without a null check.
            if (known->value == nullptr) {
                status = usage_error(command, "option '" + std::string(name) + "' takes no value");
                return false;
            }
            // "--name=" gives an empty value, since substr may start at the very end of the
            // string.
            take_value(*known, arg.substr(equals + 1));
        } else if (known->value == nullptr) {
            *known->flag = true;
        } else if (i + 1 == arguments.size()) {
            status = usage_error(command,
                                 "option '" + arg + "' needs a " + std::string(known->value_name));
            return false;
        } else {
            take_value(*known, arguments[++i]);  // the value may look like anything
        }
    }
    // Checked after the loop, so a faulty option is reported before a missing operand.
    if (command.operand_required && operands.empty()) {
        complain(command.program, "missing " + std::string(command.operand) + " operand");
        std::fwrite(command.usage.data(), 1, command.usage.size(), stderr);
        status = kExitUsage;
        return false;
    }
    return true;
}

}  // namespace qvl::cli
