// SPDX-License-Identifier: MIT
// Outside text (file names, dump lines, brand strings) made safe for where it is shown: a
// message line, a shell command to paste, a JSON string.
#pragma once

#include <string>
#include <string_view>

namespace qvl {

// `name` as messages show it: quoted when empty, with control bytes escaped (\xNN), so that a
// message stays one readable line. Other bytes, UTF-8 included, are the user's own text.
std::string name_for_message(std::string_view name);

// Bytes of a file's line, quoted for a message: control bytes, bytes outside ASCII, '"' and
// '\' escaped.
std::string quoted_bytes(std::string_view bytes);

// `word` as one word of a POSIX shell command, quoted where needed; "" when it holds a control
// byte, which no pasted command should carry.
std::string shell_word(std::string_view word);

// `bytes` as a JSON string, quotes included, in pure ASCII: valid UTF-8 becomes its characters,
// each maximal ill-formed subsequence one U+FFFD (as Unicode's "substitution of maximal
// subparts" and Python's errors="replace" do), and every character outside printable ASCII a
// \uXXXX escape, with a surrogate pair above U+FFFF.
void append_json_string(std::string& out, std::string_view bytes);

}  // namespace qvl
