// SPDX-License-Identifier: MIT
#include "layer_stack.h"

#include <vector>

namespace qvl {
namespace {

constexpr std::string_view kWhiteout = ".wh.";
constexpr std::string_view kOpaque = ".wh..wh..opq";

std::string_view parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Each directory above `path`, nearest first: "a/b/c" gives "a/b", then "a".
template <typename F>
bool any_ancestor(std::string_view path, F&& f) {
    for (std::string_view up = parent_of(path); !up.empty(); up = parent_of(up)) {
        if (f(std::string(up))) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> inside_root(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string joined;
    for (const std::string_view part : parts) {
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

bool link_climbs_out(std::string_view path, std::string_view target) {
    if (!target.empty() && target.front() == '/') return !inside_root(target).has_value();
    std::string from(parent_of(path));
    if (!from.empty()) from += '/';
    // The path itself is inside its root; a climb it makes is counted from its directory.
    return !inside_root(from.append(target)).has_value();
}

bool LayerStack::removed(const std::string& path) const {
    // An opaque root ("" here) hides every lower layer.
    if (deleted_.count(path) != 0 || opaque_.count(std::string()) != 0) return true;
    return any_ancestor(path, [&](const std::string& up) {
        return deleted_.count(up) != 0 || opaque_.count(up) != 0;
    });
}

void LayerStack::define(const std::string& path) {
    layer_defined_.insert(path);
    any_ancestor(path, [&](const std::string& up) { return !layer_defined_.insert(up).second; });
}

LayerStack::Entry LayerStack::meet(const std::string& path, bool directory) {
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (name.substr(0, kWhiteout.size()) == kWhiteout) {
        const std::string dir(parent_of(path));
        if (!dir.empty()) define(dir);
        if (name == kOpaque) {
            layer_opaque_.insert(dir);
        } else {
            std::string deleted = dir.empty() ? std::string() : dir + '/';
            deleted.append(name.substr(kWhiteout.size()));
            layer_deleted_.insert(deleted);
        }
        return Entry::Whiteout;
    }
    // A directory above merges with one below; anything else above replaces what is below.
    // A file a layer holds twice is counted once: the first is as good as the last here.
    const bool replaced =
        removed(path) ||
        (!directory && (defined_.count(path) != 0 || layer_deleted_.count(path) != 0));
    define(path);
    if (!directory) layer_deleted_.insert(path);
    return replaced ? Entry::Replaced : Entry::Kept;
}

void LayerStack::end_layer() {
    defined_.merge(layer_defined_);
    deleted_.merge(layer_deleted_);
    opaque_.merge(layer_opaque_);
    layer_defined_.clear();
    layer_deleted_.clear();
    layer_opaque_.clear();
}

}  // namespace qvl
