// SPDX-License-Identifier: MIT
#include "library_search.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "artefact.h"
#include "layer_stack.h"

namespace qvl {
namespace {

// Debian's multiarch directories come first among the defaults; /lib64 is x86-64's own.
constexpr std::array<const char*, 6> kDefaults{"/lib/x86_64-linux-gnu",
                                               "/usr/lib/x86_64-linux-gnu",
                                               "/lib64",
                                               "/usr/lib64",
                                               "/lib",
                                               "/usr/lib"};

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string joined(const std::string& directory, const std::string& name) {
    return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// A DT_RPATH or DT_RUNPATH, its tokens replaced (ld.so(8): $ORIGIN the object's directory,
// $LIB the libraries' directory); a directory with a token it does not know is dropped.
std::vector<std::string> path_list(const std::string& list, const std::string& origin) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t colon = std::min(list.find(':', from), list.size());
        std::string dir = list.substr(from, colon - from);
        from = colon + 1;
        for (const auto& [token, value] : {std::pair<std::string, std::string>{"${ORIGIN}", origin},
                                           {"$ORIGIN", origin},
                                           {"${LIB}", "lib/x86_64-linux-gnu"},
                                           {"$LIB", "lib/x86_64-linux-gnu"}}) {
            for (std::size_t at = dir.find(token); at != std::string::npos;
                 at = dir.find(token, at + value.size())) {
                dir.replace(at, token.size(), value);
            }
        }
        if (!dir.empty() && dir.front() == '/' && dir.find('$') == std::string::npos) {
            out.push_back(dir);
        }
    }
    return out;
}

// Whether `name` matches the glob `pattern` of '*' and plain characters, as ld.so.conf's
// include lines use it.
bool matches(const std::string& pattern, const std::string& name) {
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && (pattern[p] == name[n] || pattern[p] == '?')) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// ld.so.conf(5): a directory a line, "include GLOB" read in turn, '#' to the end of a line.
void read_conf(const LibraryTree& tree, const std::string& path, unsigned depth,
               std::vector<std::string>& dirs) {
    constexpr unsigned kDeepestInclude = 8;
    const std::optional<std::string> text = tree.text(path);
    if (!text || depth > kDeepestInclude) return;
    std::size_t from = 0;
    while (from < text->size()) {
        const std::size_t end = std::min(text->find('\n', from), text->size());
        std::string line = text->substr(from, end - from);
        from = end + 1;
        line.resize(std::min(line.find('#'), line.size()));
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        if (line.rfind("include", 0) == 0 && line.size() > 7 && std::isspace(line[7]) != 0) {
            std::string glob = line.substr(line.find_first_not_of(" \t", 7));
            if (glob.front() != '/') glob = joined(directory_of(path), glob);
            const std::string dir = directory_of(glob);
            const std::string pattern = glob.substr(glob.rfind('/') + 1);
            std::vector<std::string> names = tree.names_in(dir);
            std::sort(names.begin(), names.end());
            for (const std::string& name : names) {
                if (matches(pattern, name)) read_conf(tree, joined(dir, name), depth + 1, dirs);
            }
        } else if (line.front() == '/') {
            dirs.push_back(line);
        }
    }
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::string SystemTree::absolute(const std::string& path) {
    std::error_code failed;
    const std::filesystem::path made =
        std::filesystem::absolute(std::filesystem::u8path(path), failed);
    return failed ? path : made.lexically_normal().generic_u8string();
}

std::string SystemTree::object(const std::string& path) const {
    namespace fs = std::filesystem;
    std::error_code failed;
    const fs::path real = fs::canonical(fs::u8path(path), failed);
    if (failed || !fs::is_regular_file(real, failed)) return {};
    std::ifstream in(real, std::ios::binary);
    std::array<char, 4096> header{};
    in.read(header.data(), header.size());
    const std::string_view bytes(header.data(), static_cast<std::size_t>(in.gcount()));
    return is_x86_64_object(bytes) ? real.generic_u8string() : std::string();
}

std::optional<std::string> SystemTree::text(const std::string& path) const {
    constexpr std::streamsize kLargest = std::streamsize{1} << 20;
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(kLargest), '\0');
    in.read(text.data(), kLargest);
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::vector<std::string> SystemTree::names_in(const std::string& path) const {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code failed;
    for (fs::directory_iterator it(fs::u8path(path), failed), end; !failed && it != end;
         it.increment(failed)) {
        names.push_back(it->path().filename().u8string());
    }
    return names;
}

namespace {

// `path` as the tree keys it: absolute, without "." or "..", or "" where it climbs out.
std::string tree_path(const std::string& path) {
    const std::optional<std::string> inside = inside_root(path);
    return inside ? "/" + *inside : std::string();
}

}  // namespace

void ArtefactTree::add_file(const std::string& path) {
    files_.insert(tree_path(path));
}

void ArtefactTree::add_link(const std::string& path, const std::string& target) {
    links_[tree_path(path)] = target;
}

void ArtefactTree::add_text(const std::string& path, std::string text) {
    texts_[tree_path(path)] = std::move(text);
}

std::string ArtefactTree::object(const std::string& path) const {
    // The kernel's own bound on links followed in one lookup.
    constexpr int kMostLinks = 40;
    std::string current = tree_path(path);
    for (int hops = 0; hops <= kMostLinks && !current.empty(); ++hops) {
        // The first directory or file on the way that is a link, replaced by its target.
        bool replaced = false;
        for (std::size_t at = current.find('/', 1);; at = current.find('/', at + 1)) {
            const std::string prefix = current.substr(0, at);
            const auto link = links_.find(prefix);
            if (link != links_.end()) {
                const std::string rest = at == std::string::npos ? "" : current.substr(at);
                const std::string& target = link->second;
                if (target.empty()) return {};
                std::string next = target.front() == '/' ? target : directory_of(prefix);
                if (target.front() != '/') next.append("/").append(target);
                current = tree_path(next.append(rest));
                replaced = true;
                break;
            }
            if (at == std::string::npos) break;
        }
        if (!replaced) return files_.count(current) != 0 ? current : std::string();
    }
    return {};
}

std::optional<std::string> ArtefactTree::text(const std::string& path) const {
    const auto found = texts_.find(tree_path(path));
    if (found == texts_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::string> ArtefactTree::names_in(const std::string& path) const {
    const std::string dir = tree_path(path);
    std::vector<std::string> names;
    const auto add = [&](const std::string& p) {
        if (p.size() > dir.size() + 1 && directory_of(p) == dir)
            names.push_back(p.substr(p.rfind('/') + 1));
    };
    for (const std::string& f : files_) add(f);
    for (const auto& l : links_) add(l.first);
    for (const auto& t : texts_) add(t.first);
    return names;
}

LibrarySearch::LibrarySearch(const LibraryTree& tree, std::string ld_library_path)
    : tree_(tree), ld_library_path_(std::move(ld_library_path)) {
    read_conf(tree_, "/etc/ld.so.conf", 0, configured_);
    configured_.insert(configured_.end(), kDefaults.begin(), kDefaults.end());
}

std::optional<FoundLibrary> LibrarySearch::in_directory(const std::string& directory,
                                                        const std::string& name) const {
    const std::string plain = tree_.object(joined(directory, name));
    if (!plain.empty()) return FoundLibrary{plain, IsaLevel::None};
    // glibc 2.33 NEWS: the loader looks in glibc-hwcaps/x86-64-v4, v3 and v2 first, each on
    // a machine of that level; with no plain copy, the lowest is where the most machines
    // find it.
    for (const IsaLevel level : {IsaLevel::V2, IsaLevel::V3, IsaLevel::V4}) {
        const std::string copy = tree_.object(joined(
            joined(joined(directory, "glibc-hwcaps"), std::string(level_name(level))), name));
        if (!copy.empty()) return FoundLibrary{copy, level};
    }
    return std::nullopt;
}

std::optional<FoundLibrary> LibrarySearch::find(const std::string& name,
                                                const NeedingObject& object,
                                                const NeedingObject& program) const {
    const std::string origin = directory_of(object.path);
    if (object.pe) {
        // Windows matches names without regard to case.
        for (const std::string& entry : tree_.names_in(origin)) {
            if (lower(entry) != lower(name)) continue;
            const std::string found = tree_.object(joined(origin, entry));
            if (!found.empty()) return FoundLibrary{found, IsaLevel::None};
        }
        return std::nullopt;
    }
    // A name with a slash is a path, taken as it is.
    if (name.find('/') != std::string::npos) {
        if (name.front() != '/') return std::nullopt;
        const std::string found = tree_.object(name);
        if (found.empty()) return std::nullopt;
        return FoundLibrary{found, IsaLevel::None};
    }
    std::vector<std::string> order;
    const auto add = [&](const std::vector<std::string>& directories) {
        order.insert(order.end(), directories.begin(), directories.end());
    };
    if (object.runpath.empty()) {
        add(path_list(object.rpath, origin));
        if (program.path != object.path && program.runpath.empty()) {
            add(path_list(program.rpath, directory_of(program.path)));
        }
    }
    add(path_list(ld_library_path_, directory_of(program.path)));
    add(path_list(object.runpath, origin));
    add(configured_);
    const auto hit = std::find_if(order.begin(), order.end(), [&](const std::string& directory) {
        return in_directory(directory, name).has_value();
    });
    return hit != order.end() ? in_directory(*hit, name) : std::nullopt;
}

}  // namespace qvl
