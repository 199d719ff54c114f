// SPDX-License-Identifier: MIT
// The line on a terminal that shows how far qvl-needs is with a large file: the decoding,
// then the analysis, which can take as long again. It fits the terminal's width, so that a
// line that wrapped leaves nothing behind when it is redrawn.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvl {

// "prefix" + name + "suffix" in at most `width` characters (code points), the name cut in its
// middle where it must be ("/usr/lib/x86_.../libLLVM.so"); the name alone gives way.
std::string fit_line(std::string_view prefix, std::string_view name, std::string_view suffix,
                     std::size_t width);

// How far an artefact is: "12 objects, 150 MB analysed", and once the walk has met them all,
// "12 of 40 objects, 150 of 900 MB analysed".
std::string artefact_progress(std::size_t objects, std::uint64_t bytes, std::size_t all_objects,
                              std::uint64_t all_bytes, bool all_known);

class ProgressLine {
  public:
    // `name` as messages show it; nothing is shown unless `on_terminal`.
    ProgressLine(std::string name, bool on_terminal);

    // What is done of the decoding, from 0 to 1.
    void decoded(double fraction);
    // What is done of a stage of the analysis ("round 2"), from 0 to 1.
    void analysing(std::string_view stage, double fraction);
    // Anything else that is done, as it says it ("12 objects analysed").
    void status(const std::string& what) { show(what); }
    // Wipes the line, where one was shown.
    void clear();

  private:
    void show(const std::string& what);

    std::string name_;
    bool on_terminal_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::string last_;       // what was last shown, before fitting
    std::size_t shown_ = 0;  // characters on the terminal's line now
};

}  // namespace qvl
