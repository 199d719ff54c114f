// SPDX-License-Identifier: MIT
// The files of a container image, whose layers apply bottom to top (the OCI image format's
// layer.md, which docker save's layers follow too): a layer's entry replaces what the layers
// below held at its path, ".wh.NAME" deletes NAME and all under it from them, and a
// directory's ".wh..wh..opq" hides all that they held in it. Read top to bottom, each file is
// met first in its final form, and a lower layer's entry is kept only where no layer above
// replaced or deleted it: one pass, holding paths alone.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qvl {

// `path` made relative to the root it is in ("./usr//bin/" is "usr/bin", "a/../b" is "b"),
// or nothing where it climbs out of that root.
[[nodiscard]] std::optional<std::string> inside_root(std::string_view path);

// Whether a link at `path` (inside its root) to `target` points out of that root: a
// relative target is taken from the link's directory, an absolute one from the root.
[[nodiscard]] bool link_climbs_out(std::string_view path, std::string_view target);

class LayerStack {
  public:
    enum class Entry : std::uint8_t {
        Kept,      // the path's final form
        Replaced,  // a layer above replaced or deleted it
        Whiteout,  // a deletion, which holds no file
    };

    // What the current layer's entry at `path` (as `inside_root` made it) is.
    Entry meet(const std::string& path, bool directory);
    // Ends the current layer: what it held and deleted now hides what lies below it.
    void end_layer();

  private:
    // Whether the layers above deleted `path`, or replaced it or a directory above it with a
    // non-directory, or made a directory above it opaque.
    [[nodiscard]] bool removed(const std::string& path) const;
    void define(const std::string& path);

    // Of the layers above: every path they hold (directories implied by a path included);
    // the paths they deleted, or replaced with a non-directory, with all under them; the
    // directories they made opaque.
    std::set<std::string> defined_, deleted_, opaque_;
    // Of the current layer, which applies only to the layers below it.
    std::set<std::string> layer_defined_, layer_deleted_, layer_opaque_;
};

}  // namespace qvl
