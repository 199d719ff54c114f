// Prints the qvl-sysinfo report of the processor a CPUID dump was recorded on.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "companion_cli.h"
#include "cpuid_dump.h"
#include "platform.h"
#include "processor_snapshot.h"
#include "report.h"
#include "report_stream.h"

namespace {
constexpr std::string_view kProgram = "qvl-sysinfo-replay";
constexpr std::string_view kUsage =
    "Usage: qvl-sysinfo-replay FILE\n"
    "       qvl-sysinfo-replay [--help | --version]\n"
    "Prints the qvl-sysinfo report of the processor that FILE, a CPUID dump, was recorded on.\n"
    "FILE '-' reads standard input. Dump layouts read:\n"
    "  CPUID LLLLLLLL: EAX-EBX-ECX-EDX [SL nn] ...\n"
    "  basic_cpuid[i]=EAX EBX ECX EDX and ext_cpuid[i]=EAX EBX ECX EDX\n"
    "  0xLLLLLLLL 0xSS: eax=0x... ebx=0x... ecx=0x... edx=0x...\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(kProgram.size()), kProgram.data(),
                 message.c_str());
    return qvl::cli::kExitBadInput;
}

qvl::DumpReadResult read_dump(const std::string& path) {
    if (path == "-") {
        return qvl::read_cpuid_dump(stdin, "standard input");
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        qvl::DumpReadResult failed;
        failed.error = "cannot open " + path + ": " + std::strerror(errno);
        return failed;
    }
    qvl::DumpReadResult result = qvl::read_cpuid_dump(file, path);
    std::fclose(file);
    return result;
}
}  // namespace

int main(int argc, char** argv) {
    int status = qvl::cli::kExitUsage;
    if (argc == 2 && qvl::cli::answer_help_or_version(kProgram, argv[1], kUsage, status)) {
        return status;
    }
    if (argc < 2) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
        return qvl::cli::kExitUsage;
    }
    const std::string path = argv[1];
    if (argc > 2 || (path.size() > 1 && path[0] == '-')) {
        return qvl::cli::reject_argument(kProgram, argc > 2 ? argv[2] : argv[1]);
    }
    const qvl::DumpReadResult dump = read_dump(path);
    if (!dump.error.empty()) {
        return fail(dump.error);
    }
    const qvl::ProcessorSnapshot snapshot(dump.answers);
    qvl::FileReportStream out(stdout);
    qvl::write_report(out, snapshot, qvl::platform::current_local_year());
    return qvl::cli::finish_output(kProgram);
}
