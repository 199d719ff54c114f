// SPDX-License-Identifier: MIT
// An image's files after its layers apply, as the OCI image format's layer.md defines them:
// each layer's entry replaces what lay below at its path, ".wh.NAME" deletes NAME and all
// under it from the layers below, ".wh..wh..opq" hides all that they held in its directory,
// and a layer's own deletions do not touch its own entries.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "layer_stack.h"

namespace qvl {
namespace {

// Each layer bottom first, each entry a path; a trailing "/" makes it a directory. Returns
// how often each file is kept, reading top to bottom as an image is read.
std::map<std::string, int> final_files(const std::vector<std::vector<std::string>>& layers) {
    LayerStack stack;
    std::map<std::string, int> kept;
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        for (const std::string& entry : *layer) {
            const bool directory = entry.back() == '/';
            const std::string path = *inside_root(entry);
            if (stack.meet(path, directory) == LayerStack::Entry::Kept && !directory) {
                ++kept[path];
            }
        }
        stack.end_layer();
    }
    return kept;
}

TEST(LayerStack, EachFileIsCountedOnceInItsFinalForm) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> layers;
        std::map<std::string, int> files;
    };
    const Case cases[] = {
        {"a file deleted by a whiteout above",
         {{"bin/", "bin/a", "bin/b"}, {"bin/.wh.a"}},
         {{"bin/b", 1}}},
        {"a file replaced above is counted once", {{"bin/p"}, {"bin/p"}}, {{"bin/p", 1}}},
        {"an opaque directory hides what lay below in it, not its own",
         {{"etc/a", "etc/b", "var/x"}, {"etc/", "etc/.wh..wh..opq", "etc/c"}},
         {{"etc/c", 1}, {"var/x", 1}}},
        {"a directory's whiteout deletes all under it",
         {{"opt/app/bin/x", "opt/app/lib/y", "opt/keep"}, {"opt/.wh.app"}},
         {{"opt/keep", 1}}},
        {"deleted, then added again higher up",
         {{"opt/app/bin/x"}, {"opt/.wh.app"}, {"opt/app/bin/z"}},
         {{"opt/app/bin/z", 1}}},
        {"a file below replaced by a directory above", {{"lib"}, {"lib/x"}}, {{"lib/x", 1}}},
        {"a directory below replaced by a file above", {{"lib/x", "lib/y"}, {"lib"}}, {{"lib", 1}}},
        {"directories above and below merge",
         {{"usr/bin/a"}, {"usr/", "usr/bin/", "usr/bin/b"}},
         {{"usr/bin/a", 1}, {"usr/bin/b", 1}}},
        {"a name that only begins like a deleted one stays",
         {{"usr/lib64/x", "usr/lib/y"}, {"usr/.wh.lib"}},
         {{"usr/lib64/x", 1}}},
        {"an opaque root hides every layer below",
         {{"a", "d/b"}, {".wh..wh..opq", "c"}},
         {{"c", 1}}},
        {"a whiteout three layers up", {{"x", "y"}, {"z"}, {".wh.x"}}, {{"y", 1}, {"z", 1}}},
        {"paths written differently are one",
         {{"./usr//bin/p"}, {"usr/bin/p"}},
         {{"usr/bin/p", 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(final_files(c.layers), c.files) << c.what;
}

TEST(LayerStack, PathsAndLinksThatClimbOutOfTheRoot) {
    struct PathCase {
        const char* path;
        std::optional<std::string> inside;
    };
    const PathCase paths[] = {
        {"./usr//bin/", "usr/bin"},  {"a/../b", "b"}, {"/abs/p", "abs/p"}, {"../x", std::nullopt},
        {"a/../../x", std::nullopt}, {".", ""},
    };
    for (const PathCase& c : paths) EXPECT_EQ(inside_root(c.path), c.inside) << c.path;
    struct LinkCase {
        const char* path;
        const char* target;
        bool climbs;
    };
    const LinkCase links[] = {
        {"usr/bin/x", "../lib/y", false},
        {"usr/bin/x", "../../../etc/passwd", true},
        {"usr/bin/x", "/etc/passwd", false},  // absolute: from the image's own root
        {"a/b", "../c", false},
        {"a/b", "../../c", true},
        {"top", "..", true},
        {"top", "other", false},
    };
    for (const LinkCase& c : links) {
        EXPECT_EQ(link_climbs_out(c.path, c.target), c.climbs) << c.path << " -> " << c.target;
    }
}

}  // namespace
}  // namespace qvl
