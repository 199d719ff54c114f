// Where the report goes: standard output in the program, a string in tests.
#pragma once

#include <cstdio>
#include <string_view>

namespace qvl {

// Write errors are not reported: the report has no failure path.
class ReportStream {
  public:
    virtual ~ReportStream() = default;
    virtual void write(std::string_view text) = 0;
    virtual void flush() = 0;

    // Every report line after the banner is flushed as soon as it is complete.
    void end_line() {
        write("\n");
        flush();
    }
};

// A C stdio stream, in whatever mode it was opened (text mode on Windows turns "\n" into CR LF).
class FileReportStream final : public ReportStream {
  public:
    explicit FileReportStream(std::FILE* file) : file_(file) {}
    void write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), file_); }
    void flush() override { std::fflush(file_); }

  private:
    std::FILE* file_;
};

}  // namespace qvl
