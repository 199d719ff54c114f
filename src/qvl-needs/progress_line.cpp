// SPDX-License-Identifier: MIT
#include "progress_line.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform.h"

namespace qvl {
namespace {

constexpr std::string_view kCut = "...";

bool continues(char c) {
    return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !continues(c); }));
}

// The bytes of the first `n` code points of `text`.
std::size_t bytes_of_first(std::string_view text, std::size_t n) {
    std::size_t at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if (!continues(text[at]) && seen++ == n) break;
    }
    return at;
}

}  // namespace

std::string fit_line(std::string_view prefix, std::string_view name, std::string_view suffix,
                     std::size_t width) {
    const std::size_t fixed = code_points(prefix) + code_points(suffix);
    const std::size_t length = code_points(name);
    std::string line(prefix);
    if (fixed + length <= width) {
        line += name;
    } else if (fixed + kCut.size() < width) {
        const std::size_t keep = width - fixed - kCut.size();
        const std::size_t tail = keep / 2;
        line += name.substr(0, bytes_of_first(name, keep - tail));
        line += kCut;
        line += name.substr(bytes_of_first(name, length - tail));
    }
    line += suffix;
    return line;
}

std::string artefact_progress(std::size_t objects, std::uint64_t bytes, std::size_t all_objects,
                              std::uint64_t all_bytes, bool all_known) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    std::string line = std::to_string(objects);
    if (all_known) line += " of " + std::to_string(all_objects);
    line += (all_known ? all_objects : objects) == 1 ? " object, " : " objects, ";
    line += std::to_string(bytes / kMiB);
    if (all_known) line += " of " + std::to_string(all_bytes / kMiB);
    line += " MiB analysed";
    return line;
}

ProgressLine::ProgressLine(std::string name, bool on_terminal)
    : name_(std::move(name)), on_terminal_(on_terminal) {}

void ProgressLine::decoded(double fraction) {
    show(std::to_string(static_cast<int>(fraction * 100)) + "% of the code decoded");
}

void ProgressLine::analysing(std::string_view stage, double fraction) {
    show("analysing, " + std::string(stage) + ": " +
         std::to_string(static_cast<int>(fraction * 100)) + "%");
}

void ProgressLine::show(const std::string& what) {
    if (!on_terminal_ || what == last_) return;
    if (std::chrono::steady_clock::now() - started_ < std::chrono::seconds(1)) return;
    last_ = what;
    // One column short of the width: a line that fills it wraps on some terminals.
    const int columns = platform::standard_error_columns();
    const std::size_t width = columns > 1 ? static_cast<std::size_t>(columns) - 1 : 79;
    const std::string line = fit_line("qvl-needs: ", name_, ": " + what, width);
    const std::size_t length = code_points(line);
    // Spaces wipe what a longer line left; a control sequence would not work in every console.
    const std::string pad(shown_ > length ? shown_ - length : 0, ' ');
    std::fprintf(stderr, "\r%s%s", line.c_str(), pad.c_str());
    std::fflush(stderr);
    shown_ = length;
}

void ProgressLine::clear() {
    if (shown_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(shown_, ' ').c_str());
    std::fflush(stderr);
    shown_ = 0;
}

}  // namespace qvl
