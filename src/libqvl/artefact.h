// SPDX-License-Identifier: MIT
// What a package, a wheel, an archive or a directory holds: its x86-64 ELF and PE objects,
// each named ARTEFACT:path (a directory's by their paths), with the archives inside opened in
// turn, and what was passed by and why. A .deb's data.tar.xz and a .conda's inner tar are its
// tree itself: their members are named as the package's own. A container image, as a
// directory or a tar, is the files its layers leave, each once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive_members.h"
#include "declarations.h"
#include "image_layout.h"
#include "library_search.h"

namespace qvl {

// Program: a program with the libraries this system's loader loads with it.
enum class ArtefactKind : std::uint8_t {
    Deb,
    Rpm,
    Wheel,
    Conda,
    Oci,
    Tar,
    Zip,
    Directory,
    Program
};

// "deb", "rpm", "wheel", "conda", "oci", "tar", "zip", "directory", "program".
[[nodiscard]] std::string_view artefact_kind_name(ArtefactKind kind);

// Whether `utf8_path` names a directory, or a link to one: a name the user gives is followed.
[[nodiscard]] bool names_directory(const std::string& utf8_path);

// Whether `bytes` begin as an x86-64 ELF program or library, or a PE32+ file for x86-64.
[[nodiscard]] bool is_x86_64_object(std::string_view bytes);

// A member left out, and why: "a FIFO", "larger than 1024 MiB, the most ...".
struct ArtefactNote {
    std::string where;
    std::string what;
};

class ArtefactWalk {
  public:
    // Called with each object's name and bytes, which live only for the call.
    using Visit = std::function<void(const std::string& name, std::string_view bytes)>;

    explicit ArtefactWalk(const UnpackLimits& limits) : limits_(limits) {}

    // The archive `bytes`, named `name`; returns its kind.
    ArtefactKind walk_archive(const std::string& name, std::string_view bytes, const Visit& visit);
    // The directory at `path`, named `name`, without following symbolic links; returns
    // Directory, or Oci where it holds an image layout.
    ArtefactKind walk_directory(const std::string& path, const std::string& name,
                                const Visit& visit);

    std::vector<ArtefactNote> notes;
    // What the artefact says of itself: a .deb's control file, an .rpm's architecture, a
    // wheel's variant.json, a .conda's info/index.json.
    std::string control;
    std::string rpm_arch;
    std::string variant;
    std::string conda_index;
    std::vector<PlatformVariant> platforms;  // an image's
    // The trees the walk met, by the name their members are shown under (the artefact's, an
    // image's among several, a package's inside a directory), and where in them each object
    // lies: (tree, path), by the object's name.
    std::map<std::string, ArtefactTree> trees;
    std::map<std::string, std::pair<std::string, std::string>> places;
    // What ended the walk before its end (a damaged archive, a bomb), or "".
    std::string error;

  private:
    // Opens the archive `bytes`, `depth` archives down; a package's tree (`tree`) names its
    // members as the package's own.
    ArtefactKind open(const std::string& name, std::string_view bytes, unsigned depth, bool tree);
    // One member of an archive of `kind` named `name`, `depth` archives down; `own` where
    // what the archive says of itself speaks for the artefact.
    void take(ArchiveMember& m, const std::string& name, ArtefactKind kind, unsigned depth,
              bool own);
    // Records a member of the tree `tree` for the loader's search.
    void place(const std::string& tree, const ArchiveMember& m);
    // The images of a layout whose files `file` gives, named `name`.
    void walk_image(const std::string& name, ImageLayoutKind layout, const LayoutFile& file);
    // The member named `path` of the archive `bytes`, kept in `into`.
    void keep_member(std::string_view bytes, std::string_view path, std::string& into);

    UnpackLimits limits_;
    UnpackBudget budget_;
    const Visit* visit_ = nullptr;
    bool speaks_for_itself_ = false;  // the walk is of one archive, not a directory
};

}  // namespace qvl
