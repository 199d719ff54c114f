// SPDX-License-Identifier: MIT
// Where the report goes: standard output in the program, a string in tests.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform.h"

namespace qvl {

// Where report lines go; whoever owns the stream decides what a failed write means.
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

    // A whole line, its newline included, written and flushed.
    virtual void write_line(std::string_view line) {
        write(line);
        flush();
    }
};

// Lines held in memory, to be written later: an artefact's own lines come before its
// objects'.
class BufferedReportStream final : public ReportStream {
  public:
    void write(std::string_view text) override { text_.append(text); }
    void flush() override {}
    [[nodiscard]] const std::string& text() const { return text_; }

  private:
    std::string text_;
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

// The program's standard output without C stdio: a line buffer handed to the descriptor at each
// flush, so that a report line costs one write(2) and nothing else. Once a write fails the rest
// is dropped, and its errno kept for the caller to report.
class StdoutReportStream final : public ReportStream {
  public:
    StdoutReportStream() = default;
    StdoutReportStream(const StdoutReportStream&) = delete;
    StdoutReportStream& operator=(const StdoutReportStream&) = delete;
    ~StdoutReportStream() override { flush(); }

    void write(std::string_view text) override {
        if (text.size() > buffer_.size() - used_) {
            flush();
            if (text.size() > buffer_.size()) {
                pass_on(text);
                return;
            }
        }
        text.copy(buffer_.data() + used_, text.size());
        used_ += text.size();
    }

    void flush() override {
        pass_on({buffer_.data(), used_});
        used_ = 0;
    }

    // Nothing is waiting in the buffer between feature lines, so the line goes out uncopied.
    void write_line(std::string_view line) override {
        if (used_ == 0) {
            pass_on(line);
        } else {
            write(line);
            flush();
        }
    }

    // The errno of the first write that failed, or 0.
    [[nodiscard]] int error() const { return error_; }

  private:
    void pass_on(std::string_view bytes) {
        if (error_ == 0 && !bytes.empty()) error_ = platform::write_standard_output(bytes);
    }

    // Holds the banner with the vendor line, and any other report line, whole.
    std::array<char, 256> buffer_{};
    std::size_t used_ = 0;
    int error_ = 0;
};

}  // namespace qvl
