// SPDX-License-Identifier: MIT
#include "dump_formats.h"

#include <algorithm>
#include <array>

#include "escaping.h"
#include "platform.h"

namespace qvl {
namespace {

// What the first bytes of a compressed file say, and the tool that reads it.
struct CompressedFormat {
    std::string_view magic;
    std::string_view format;
    std::string_view decompressor;
};

constexpr std::array<CompressedFormat, 4> kCompressedFormats{{
    {std::string_view("\x1F\x8B", 2), "gzip", "zcat"},
    {std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6), "xz", "xzcat"},
    {std::string_view("\x28\xB5\x2F\xFD", 4), "zstd", "zstdcat"},
    {std::string_view("BZh", 3), "bzip2", "bzcat"},
}};

const CompressedFormat* compressed_format(std::string_view start) {
    const auto* found = std::find_if(
        kCompressedFormats.begin(), kCompressedFormats.end(),
        [start](const CompressedFormat& f) { return start.substr(0, f.magic.size()) == f.magic; });
    return found == kCompressedFormats.end() ? nullptr : found;
}

// Text in a wide encoding that carries no byte-order mark to say so: its ASCII characters
// leave NUL bytes between them. Returns iconv's name for it, or "" for anything else.
std::string_view wide_encoding_without_mark(std::string_view start) {
    const std::size_t n = std::min<std::size_t>(start.size(), 64) / 4 * 4;
    if (n == 0) return {};
    // Each character of UTF-32 is one non-zero byte beside three zeros; of UTF-16, beside one.
    const auto wide = [&](std::size_t period, bool little_endian) {
        for (std::size_t i = 0; i < n; i += period) {
            for (std::size_t k = 0; k < period; ++k) {
                const bool text_byte = little_endian ? k == 0 : k == period - 1;
                if ((start[i + k] == '\0') == text_byte) return false;
            }
        }
        return true;
    };
    if (wide(4, true)) return "UTF-32LE";
    if (wide(4, false)) return "UTF-32BE";
    if (wide(2, true)) return "UTF-16LE";
    if (wide(2, false)) return "UTF-16BE";
    return {};
}

}  // namespace

std::string unreadable_format(std::string_view start, const DumpInput& input,
                              const std::string& shown_name) {
    // A command line to paste, where the system has a POSIX shell and the name is one word of
    // it. "--" keeps a name that starts with '-' from reading as an option.
    const auto example = [&](std::string_view tool) {
        const std::string word = shell_word(input.name);
        if (!platform::has_posix_shell() || input.standard_input || word.empty())
            return std::string();
        std::string command = ", e.g. ";
        command += tool;
        if (input.name.front() != '-') {
            command += " " + word;
        } else if (tool == "unzip -p") {
            command += " ./" + word;  // unzip takes no "--"
        } else {
            command += " -- " + word;
        }
        return command + " | " + std::string(input.reader) + " -";
    };
    const auto with_tool = [&](std::string_view tool) {
        return platform::has_posix_shell() && input.standard_input ? " with " + std::string(tool)
                                                                   : std::string();
    };
    if (const CompressedFormat* format = compressed_format(start)) {
        const std::string tool(format->decompressor);
        return shown_name + ": compressed with " + std::string(format->format) +
               "; decompress it first" + with_tool(tool) + example(tool);
    }
    if (start.substr(0, 4) == std::string_view("PK\x03\x04", 4)) {
        return shown_name + ": a zip archive; extract the dump from it first" +
               with_tool("unzip -p") + example("unzip -p");
    }
    std::string_view wide;
    if (start.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4)) {
        wide = "UTF-32LE";
    } else if (start.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) {
        wide = "UTF-32BE";
    } else {
        wide = wide_encoding_without_mark(start);
    }
    if (wide.empty()) return {};
    const std::string encoding(wide);
    const bool utf16 = encoding.compare(0, 6, "UTF-16") == 0;
    const std::string iconv = "iconv -f " + encoding + " -t UTF-8";
    return shown_name + ": " +
           (utf16 ? encoding + " text without a byte-order mark" : encoding + " text") +
           "; convert it to UTF-8 first" + with_tool(iconv) + example(iconv);
}

}  // namespace qvl
