// SPDX-License-Identifier: MIT
// Where the loader finds the libraries an object needs. For ELF, glibc's order (ld.so(8)):
// the needing object's DT_RPATH, and its loader's, where it has no DT_RUNPATH; then
// LD_LIBRARY_PATH (on this system only); DT_RUNPATH; the directories of /etc/ld.so.conf, of
// which ld.so.cache is made; and the defaults. In each directory, a copy under
// glibc-hwcaps/x86-64-vN/ is taken only on a machine of that level. For PE, the directory of
// the program: of the DLL search order, the one place that travels with it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "isa_level.h"

namespace qvl {

// A tree of files, absolute paths inside it ("/usr/lib/libz.so.1"): this system's, or an
// artefact's.
class LibraryTree {
  public:
    virtual ~LibraryTree() = default;
    // The x86-64 object `path` leads to, links followed inside the tree, as a path of the
    // tree; or "" where it leads to none: the loader passes by what it cannot load.
    [[nodiscard]] virtual std::string object(const std::string& path) const = 0;
    // The text of a small file of the tree (etc/ld.so.conf), or nothing.
    [[nodiscard]] virtual std::optional<std::string> text(const std::string& path) const = 0;
    // The names in the directory `path`.
    [[nodiscard]] virtual std::vector<std::string> names_in(const std::string& path) const = 0;
};

// This system's files.
class SystemTree : public LibraryTree {
  public:
    // `path` made absolute, as the tree's paths are.
    [[nodiscard]] static std::string absolute(const std::string& path);
    [[nodiscard]] std::string object(const std::string& path) const override;
    [[nodiscard]] std::optional<std::string> text(const std::string& path) const override;
    [[nodiscard]] std::vector<std::string> names_in(const std::string& path) const override;
};

// An artefact's files, as its walk met them: its objects, its links, and the loader's
// configuration (etc/ld.so.conf and what it includes).
class ArtefactTree : public LibraryTree {
  public:
    void add_file(const std::string& path);
    void add_link(const std::string& path, const std::string& target);
    void add_text(const std::string& path, std::string text);

    [[nodiscard]] std::string object(const std::string& path) const override;
    [[nodiscard]] std::optional<std::string> text(const std::string& path) const override;
    [[nodiscard]] std::vector<std::string> names_in(const std::string& path) const override;

  private:
    std::map<std::string, std::string> links_;  // path -> target, as written
    std::map<std::string, std::string> texts_;
    std::set<std::string> files_;
};

// What the loader knows of an object that needs libraries.
struct NeedingObject {
    std::string path;  // in the tree
    bool pe = false;
    std::string rpath;
    std::string runpath;
};

struct FoundLibrary {
    std::string path;  // in the tree
    // Where only a glibc-hwcaps/x86-64-vN/ copy was found: the level below which the loader
    // does not take it.
    IsaLevel hwcaps = IsaLevel::None;
};

class LibrarySearch {
  public:
    // `ld_library_path` as the environment gives it, for this system; "" in an artefact.
    LibrarySearch(const LibraryTree& tree, std::string ld_library_path);

    // Where `name`, needed by `object` as `program` loads it, is found; nothing where it is
    // not.
    [[nodiscard]] std::optional<FoundLibrary> find(const std::string& name,
                                                   const NeedingObject& object,
                                                   const NeedingObject& program) const;

  private:
    [[nodiscard]] std::optional<FoundLibrary> in_directory(const std::string& directory,
                                                           const std::string& name) const;

    const LibraryTree& tree_;
    std::string ld_library_path_;
    std::vector<std::string> configured_;  // /etc/ld.so.conf's directories, then the defaults
};

}  // namespace qvl
