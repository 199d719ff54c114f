// SPDX-License-Identifier: MIT
#include "companion_cli.h"

#include <cerrno>
#include <cstring>

#ifndef QVL_SYSINFO_VERSION
#error "QVL_SYSINFO_VERSION must come from the build"
#endif

namespace qvl::cli {

bool answer_help_or_version(std::string_view program, std::string_view arg, std::string_view usage,
                            int& status) {
    if (arg == "-h" || arg == "--help") {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
    } else if (arg == "--version") {
        std::printf("%.*s %s\n", static_cast<int>(program.size()), program.data(),
                    QVL_SYSINFO_VERSION);
    } else {
        return false;
    }
    status = finish_output(program);
    return true;
}

int reject_argument(std::string_view program, std::string_view arg) {
    std::fprintf(stderr, "%.*s: unexpected argument '%.*s'; see '%.*s --help'\n",
                 static_cast<int>(program.size()), program.data(), static_cast<int>(arg.size()),
                 arg.data(), static_cast<int>(program.size()), program.data());
    return kExitUsage;
}

int finish_output(std::string_view program) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno;
        std::fprintf(stderr, "%.*s: cannot write standard output: %s\n",
                     static_cast<int>(program.size()), program.data(), std::strerror(error));
        return kExitWriteFailed;
    }
    return kExitOk;
}

}  // namespace qvl::cli
