// SPDX-License-Identifier: MIT
// Captures a report in memory, remembering where each flush happened.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report_stream.h"

namespace qvl::testing {

class StringReportStream final : public ReportStream {
  public:
    void write(std::string_view text) override { text_.append(text); }
    void flush() override { flush_offsets_.push_back(text_.size()); }

    [[nodiscard]] const std::string& text() const { return text_; }
    // How much text had been written at each flush.
    [[nodiscard]] const std::vector<std::size_t>& flush_offsets() const { return flush_offsets_; }

  private:
    std::string text_;
    std::vector<std::size_t> flush_offsets_;
};

// The text split at "\n"; a final newline does not start another line.
inline std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

}  // namespace qvl::testing
