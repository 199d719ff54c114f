// SPDX-License-Identifier: MIT
#include "artefact.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>

#include "declarations.h"
#include "layer_stack.h"
#include "platform.h"

namespace qvl {
namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The caller must know that `at + 1` is inside `bytes`, as nothing is checked here. The casts stop
// a byte of 0x80 or more from being sign-extended over the other half; bytes 3e 00 give 62.
std::uint16_t little16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8U);
}

std::uint32_t little32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(little16(bytes, at)) |
           static_cast<std::uint32_t>(little16(bytes, at + 2)) << 16U;
}

// The members of a package that are its tree: a .deb's data.tar.*, a .conda's pkg-*.tar.*.
bool is_tree(ArtefactKind kind, std::string_view path) {
    // A member picked here is opened as a tar under the package's own name, so its files count as
    // the package's.
    if (kind == ArtefactKind::Deb) return path.rfind("data.tar", 0) == 0;
    if (kind == ArtefactKind::Conda) return path.rfind("pkg-", 0) == 0;
    return false;
}

// A package's members that say what it is rather than hold it.
bool is_metadata(ArtefactKind kind, std::string_view path) {
    if (kind == ArtefactKind::Deb) {
        return path == "debian-binary" || path.rfind("control.tar", 0) == 0;
    }
    if (kind == ArtefactKind::Conda) {
        return path == "metadata.json" || path.rfind("info-", 0) == 0;
    }
    return false;
}

// The leading bytes decide, and the name only tells zips apart. Whatever matches no test is a Tar,
// which takes in cpio files and single compressed streams as well as real tars.
ArtefactKind kind_of(std::string_view name, std::string_view bytes) {
    if (bytes.rfind("!<arch>\n", 0) == 0) return ArtefactKind::Deb;
    if (bytes.rfind("\xed\xab\xee\xdb", 0) == 0) return ArtefactKind::Rpm;
    if (bytes.rfind("PK", 0) == 0) {
        if (ends_with(name, ".whl")) return ArtefactKind::Wheel;
        if (ends_with(name, ".conda")) return ArtefactKind::Conda;
        return ArtefactKind::Zip;
    }
    return ArtefactKind::Tar;
}

}  // namespace

std::string_view artefact_kind_name(ArtefactKind kind) {
    switch (kind) {
        case ArtefactKind::Deb:
            return "deb";
        case ArtefactKind::Rpm:
            return "rpm";
        case ArtefactKind::Wheel:
            return "wheel";
        case ArtefactKind::Conda:
            return "conda";
        case ArtefactKind::Oci:
            return "oci";
        case ArtefactKind::Tar:
            return "tar";
        case ArtefactKind::Zip:
            return "zip";
        case ArtefactKind::Directory:
            return "directory";
        case ArtefactKind::Program:
            return "program";
    }
    return "tar";
}

bool names_directory(const std::string& utf8_path) {
    // The error code overload makes a path that is missing or cannot be examined give false
    // instead of throwing.
    std::error_code failure;
    return std::filesystem::is_directory(std::filesystem::u8path(utf8_path), failure);
}

bool is_x86_64_object(std::string_view bytes) {
    constexpr std::uint16_t kElfX86_64 = 62;
    constexpr std::uint16_t kPeAmd64 = 0x8664;
    if (bytes.size() >= 20 && bytes.rfind("\x7f"
                                          "ELF",
                                          0) == 0) {
        // A relocatable object (a static library's member) is neither a program nor a library:
        // what it needs is the program's that links it.
        constexpr std::uint16_t kExecutable = 2;
        constexpr std::uint16_t kShared = 3;
        const std::uint16_t type = little16(bytes, 16);
        // Byte 4 is the class (2 is 64-bit) and byte 5 the byte order (1 is little-endian), which
        // the two-byte reads rely on. The type is at 16 and the machine at 18, hence the 20 bytes
        // asked for above.
        return bytes[4] == 2 && bytes[5] == 1 && little16(bytes, 18) == kElfX86_64 &&
               (type == kExecutable || type == kShared);
    }
    if (bytes.size() >= 0x40 && bytes.rfind("MZ", 0) == 0) {
        const std::uint32_t pe = little32(bytes, 0x3c);
        // Six bytes are the signature and the machine field after it. The size is at least 0x40
        // here, so the subtraction cannot wrap: a file of 0x40 bytes allows an offset up to 0x3a.
        // This test must stay first, as the reads after it rely on it.
        return pe <= bytes.size() - 6 && bytes.substr(pe, 4) == std::string_view("PE\0\0", 4) &&
               little16(bytes, pe + 4) == kPeAmd64;
    }
    return false;
}

ArtefactKind ArtefactWalk::walk_archive(const std::string& name, std::string_view bytes,
                                        const Visit& visit) {
    budget_.limits = limits_;
    budget_.packed += bytes.size();
    // Only the address of the caller's function is kept, for `take` to call, so it is good no
    // longer than this call.
    visit_ = &visit;
    speaks_for_itself_ = true;
    const ArtefactKind kind = open(name, bytes, 0, false);
    // The architecture is read from the package's raw bytes, since the members that the walk sees
    // are those of the payload.
    if (kind == ArtefactKind::Rpm) rpm_arch = rpm_arch_of(bytes);
    return kind;
}

ArtefactKind ArtefactWalk::open(const std::string& name, std::string_view bytes, unsigned depth,
                                bool tree) {
    // A package's tree is read as a Tar whatever its name or bytes say, so that the rules for
    // package members are not applied to the files within it.
    const ArtefactKind kind = tree ? ArtefactKind::Tar : kind_of(name, bytes);
    // The artefact itself is at depth 0, so a limit of 4 reads depths 0 to 4 and notes an archive
    // at 5. A package's tree takes a level too: in a .deb, data.tar is at 1 and an archive inside
    // it at 2.
    if (depth > limits_.depth) {
        notes.push_back({name, "archives nested deeper than " + std::to_string(limits_.depth) +
                                   ": not opened"});
        return kind;
    }
    // What a package says of itself speaks for the artefact only where the package is the
    // artefact: a .deb inside a directory or a tar does not declare for its neighbours.
    const bool own = depth == 0 && speaks_for_itself_;
    // A tar may be an image, which only its last members may show: what may be part of its
    // layout is held (uncopied, where the tar is not compressed) until the end.
    const bool may_be_image = depth == 0 && kind == ArtefactKind::Tar && !tree;
    // Held members are moved, not copied. Their `stored` views point into `bytes`, which outlives
    // this call, and `content()` is asked for only when needed, so growth of the vector leaves no
    // stale view.
    std::vector<ArchiveMember> held;
    std::map<std::string, std::size_t, std::less<>> held_at;
    const std::string failed = read_members(bytes, budget_, [&](ArchiveMember& m) {
        if (may_be_image && m.type == MemberType::File && may_be_layout_part(m.path)) {
            held_at.emplace(m.path, held.size());
            held.push_back(std::move(m));
        } else {
            take(m, name, kind, depth, own);
        }
        // Once a nested walk has set `error`, this ends the reading at every level above.
        // `read_members` then returns "", so the inner message, with the inner name, is the one
        // kept.
        return error.empty();
    });
    // An image is looked for only after a complete reading: a tar cut short could lack the very
    // members that decide its layout.
    const ImageLayoutKind layout =
        failed.empty() && error.empty()
            ? image_layout_kind([&](std::string_view path) { return held_at.count(path) != 0; })
            : ImageLayoutKind::None;
    if (layout != ImageLayoutKind::None) {
        walk_image(name, layout, [&](const std::string& path) -> std::optional<std::string_view> {
            const auto it = held_at.find(path);
            // A member whose bytes were skipped for their size is reported as absent, so it is not
            // mistaken for an empty file.
            if (it == held_at.end() || !held[it->second].skipped.empty()) return std::nullopt;
            return held[it->second].content();
        });
        return ArtefactKind::Oci;
    }
    // No image after all: the held members now go the ordinary way, after all the others, so their
    // objects and notes may come later than their place in the archive.
    for (ArchiveMember& m : held) {
        if (!error.empty()) break;
        take(m, name, kind, depth, own);
    }
    // A damaged archive inside is passed by; the artefact's own, or a bomb, ends the walk.
    if (!failed.empty() && error.empty()) {
        // `exhausted` marks a budget refusal, which has to stop everything at any depth, since
        // going on would let the next archive unpack still more.
        if (depth == 0 || budget_.exhausted) {
            error = name + ": " + failed;
        } else {
            notes.push_back({name, failed});
        }
    }
    return kind;
}

void ArtefactWalk::place(const std::string& tree, const ArchiveMember& m) {
    // The loader's configuration is small text; anything larger is no configuration.
    constexpr std::size_t kLargestConfiguration = std::size_t{64} << 10;
    // Tree paths are absolute while member paths are not: "etc/ld.so.conf" is kept as
    // "/etc/ld.so.conf".
    const std::string path = "/" + m.path;
    if (m.type == MemberType::Symlink) {
        // A symbolic link's target is kept as written, relative or absolute, unlike the hard
        // link's below.
        trees[tree].add_link(path, m.link);
    } else if (m.type == MemberType::HardLink) {
        trees[tree].add_link(path, "/" + m.link);  // a tar's hard link names a path of its own
    } else if (m.type == MemberType::File && m.skipped.empty() &&
               (m.path == "etc/ld.so.conf" || m.path.rfind("etc/ld.so.conf.d/", 0) == 0) &&
               m.content().size() <= kLargestConfiguration) {
        trees[tree].add_text(path, std::string(m.content()));
    }
}

void ArtefactWalk::take(ArchiveMember& m, const std::string& name, ArtefactKind kind,
                        unsigned depth, bool own) {
    const std::string where = name + ":" + m.path;
    // `usable` guards the branches that fill `control`, `conda_index` and `variant`, so a nested
    // package cannot overwrite what the artefact says of itself.
    const bool usable = own && m.type == MemberType::File && m.skipped.empty();
    place(name, m);
    if (m.type == MemberType::Other) {
        notes.push_back({where, m.description});
    } else if ((m.type == MemberType::Symlink && link_climbs_out(m.path, m.link)) ||
               (m.type == MemberType::HardLink && !inside_root(m.link))) {
        notes.push_back({where, "a link to " + m.link + ", which climbs out of the root: refused"});
    } else if (usable && kind == ArtefactKind::Deb && m.path.rfind("control.tar", 0) == 0) {
        // The control member is itself a tar, compressed or not, so it takes a second reading to
        // reach the one file wanted.
        keep_member(m.content(), "control", control);
    } else if (usable && kind == ArtefactKind::Conda && m.path.rfind("info-", 0) == 0) {
        keep_member(m.content(), "info/index.json", conda_index);
    } else if (usable && kind == ArtefactKind::Wheel &&
               ends_with(m.path, ".dist-info/variant.json")) {
        variant = std::string(m.content());
    } else if (m.type == MemberType::File && !is_metadata(kind, m.path)) {
        // Metadata members are kept out of this branch even when they are not usable; otherwise a
        // nested .deb's control.tar would be opened as one more archive. The path is tested before
        // the content, so a file that climbs out is noted and not visited.
        if (!inside_root(m.path)) {
            notes.push_back({where, "a path that climbs out of the root: not read"});
        } else if (!m.skipped.empty()) {
            notes.push_back({where, m.skipped});
        } else if (is_tree(kind, m.path)) {
            // Passing `name` and not `where` leaves the inner tar out of what is shown:
            // "a.deb:usr/bin/x", not "a.deb:data.tar.xz:usr/bin/x". It also puts the files in the
            // tree of the package.
            open(name, m.content(), depth + 1, true);
        } else if (is_x86_64_object(m.content())) {
            trees[name].add_file("/" + m.path);
            // The tree and the place are recorded before the visit, so the visitor can already
            // look up the name it is given.
            places[where] = {name, "/" + m.path};
            (*visit_)(where, m.content());
        } else if (looks_like_archive(m.content())) {
            // An archive that is not a package's tree gets a tree of its own, keyed by its full
            // name, so its paths do not mix with those around it.
            open(where, m.content(), depth + 1, false);
        }
    }
}

void ArtefactWalk::walk_image(const std::string& name, ImageLayoutKind layout,
                              const LayoutFile& file) {
    const ImageLayoutRead read = read_image_layout(layout, file);
    if (!read.error.empty()) {
        error = name + ": " + read.error;
        return;
    }
    std::transform(read.passed.begin(), read.passed.end(), std::back_inserter(notes),
                   [&](const std::string& passed) {
                       return ArtefactNote{name, passed};
                   });
    // `shown` is also the key of the tree, so the images of one layout do not share files. With
    // one image the tag is left out.
    for (const LayoutImage& image : read.images) {
        // Several images of one layout are told apart by their tags.
        const std::string shown = read.images.size() > 1 ? name + "@" + image.ref : name;
        if (!image.variant_source.empty()) {
            platforms.push_back({shown, image.variant, image.variant_source});
        }
        LayerStack stack;
        // Layers are listed from the base up and read from the top down, so a path is first met in
        // the layer whose version the image shows.
        for (auto layer = image.layers.rbegin(); layer != image.layers.rend(); ++layer) {
            // The view may last only until the next call of `file`, as it does for a directory, so
            // nothing may ask for another file while this layer is being read.
            const std::optional<std::string_view> blob = file(*layer);
            if (!blob) {
                notes.push_back(
                    {shown + ":" + *layer, "a layer the image does not hold: not read"});
                continue;
            }
            const std::string failed = read_members(*blob, budget_, [&](ArchiveMember& m) {
                const std::optional<std::string> path = inside_root(m.path);
                if (!path) {
                    notes.push_back({shown + ":" + m.path,
                                     "a path that climbs out of the image's root: not read"});
                    return true;
                }
                // An empty path is the root directory itself, which has nothing to record.
                if (path->empty()) return true;
                // By now the member's bytes have been read and charged to the budget, even if a
                // higher layer hides it and it is dropped here.
                const LayerStack::Entry entry = stack.meet(*path, m.type == MemberType::Directory);
                if (entry != LayerStack::Entry::Kept) return true;
                m.path = *path;
                // Depth 1 and `own` false keep a layer's members from declaring anything for the
                // image. An archive found in a layer is opened at depth 2.
                take(m, shown, ArtefactKind::Tar, 1, false);
                return error.empty();
            });
            if (!error.empty()) return;
            if (!failed.empty()) {
                if (budget_.exhausted) {
                    error = name;
                    error.append(": ").append(failed);
                    return;
                }
                // What was taken from a damaged layer before the damage stays, and the layers
                // below are still read.
                notes.push_back({shown + ":" + *layer, failed});
            }
            stack.end_layer();
        }
    }
}

void ArtefactWalk::keep_member(std::string_view bytes, std::string_view path, std::string& into) {
    // Reading stops at the first match, so the rest of the metadata is not unpacked. If there is
    // no match, `into` keeps what it held. `read_members` has already removed a leading "./", so
    // "./control" matches "control".
    const std::string failed = read_members(bytes, budget_, [&](ArchiveMember& m) {
        if (m.type == MemberType::File && m.path == path && m.skipped.empty()) {
            into = std::string(m.content());
            return false;
        }
        return true;
    });
    if (!failed.empty()) notes.push_back({std::string(path), failed});
}

ArtefactKind ArtefactWalk::walk_directory(const std::string& path, const std::string& name,
                                          const Visit& visit) {
    namespace fs = std::filesystem;
    budget_.limits = limits_;
    const fs::path root = fs::u8path(path);
    // A layout's file, where neither it nor a directory on the way to it is a link: a link
    // could lead out of the tree.
    const auto regular = [&](std::string_view relative) {
        // Each part is tested without following links: for "blobs/sha256/x", first "blobs", then
        // "blobs/sha256", then the file. An empty path stands for every refusal, a missing file
        // included.
        std::error_code failed;
        fs::path at = root;
        for (const fs::path& part : fs::u8path(relative)) {
            at /= part;
            if (fs::is_symlink(fs::symlink_status(at, failed))) return fs::path();
        }
        return fs::is_regular_file(fs::symlink_status(at, failed)) ? at : fs::path();
    };
    const ImageLayoutKind layout =
        image_layout_kind([&](std::string_view relative) { return !regular(relative).empty(); });
    if (layout != ImageLayoutKind::None) {
        visit_ = &visit;
        platform::MappedFile last;  // the file handed out last, which lives until the next
        walk_image(
            name, layout, [&](const std::string& relative) -> std::optional<std::string_view> {
                // The link test runs again for each file asked for, so the layers named by the
                // layout pass it as well as the files that show which layout it is.
                const fs::path file = regular(relative);
                std::string kind;
                const std::unique_ptr<std::FILE, int (*)(std::FILE*)> opened(
                    file.empty() ? nullptr : platform::open_regular_file(file.u8string(), kind),
                    &std::fclose);
                if (!opened) return std::nullopt;
                // Assigning replaces the mapping handed out before. The FILE is closed on return,
                // so the view depends on `last` alone, which is why `last` is declared outside the
                // function.
                last = platform::MappedFile::of(opened.get());
                budget_.packed += last.bytes().size();
                return last.bytes();
            });
        return ArtefactKind::Oci;
    }
    // Files are only listed here and opened after the listing is complete, so a listing that fails
    // ends the walk before any object is visited.
    std::vector<fs::path> files;
    std::error_code failure;
    // Symbolic links are neither followed nor read: a link inside the tree names a file
    // counted where it is, and one out of it names what the tree does not hold.
    for (fs::recursive_directory_iterator
             it(fs::u8path(path), fs::directory_options::skip_permission_denied, failure),
         end;
         !failure && it != end; it.increment(failure)) {
        const fs::file_status status = it->symlink_status(failure);
        if (failure) break;
        if (fs::is_regular_file(status)) {
            files.push_back(it->path());
        } else if (fs::is_symlink(status)) {
            ArchiveMember link;
            // The path is made relative to the root, with forward slashes, to match an archive
            // member's: "usr/lib/a.so", to which `place` adds the leading slash.
            link.path = it->path().lexically_relative(root).generic_u8string();
            link.type = MemberType::Symlink;
            link.link = fs::read_symlink(it->path(), failure).generic_u8string();
            if (failure) break;
            place(name, link);
        } else if (!fs::is_directory(status)) {
            notes.push_back({it->path().u8string(), fs::is_fifo(status)         ? "a FIFO"
                                                    : fs::is_socket(status)     ? "a socket"
                                                    : fs::is_block_file(status) ? "a block device"
                                                    : fs::is_character_file(status)
                                                        ? "a character device"
                                                        : "no regular file"});
        }
    }
    // The loop ends in the same way at the end of the tree and on a failure; only the error code
    // tells them apart.
    if (failure) {
        error = name + ": " + failure.message();
        return ArtefactKind::Directory;
    }
    // Directory order is unspecified, so sorting keeps the order of visits and notes the same from
    // one run to the next.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::string relative = file.lexically_relative(root).generic_u8string();
        std::string shown = name;
        // "dir" and "dir/" both show a file as "dir/usr/bin/x"; a slash marks a file on disk,
        // where a colon marks an archive's member.
        if (!ends_with(shown, "/")) shown += '/';
        shown += relative;
        std::string kind;
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> opened(
            platform::open_regular_file(file.u8string(), kind), &std::fclose);
        if (!opened) {
            // `errno` is used only if no kind was given, and has to be read before another call
            // can change it.
            notes.push_back({shown, kind.empty() ? std::strerror(errno) : kind});
            continue;
        }
        const platform::MappedFile mapped = platform::MappedFile::of(opened.get());
        const std::string_view bytes = mapped.bytes();
        // The file is dressed as a member so that `place` applies the same rules for the loader's
        // configuration as in an archive; `stored` points into the mapping, so nothing is copied.
        ArchiveMember member;
        member.path = relative;
        member.stored = bytes;
        place(name, member);
        if (is_x86_64_object(bytes)) {
            trees[name].add_file("/" + relative);
            places[shown] = {name, "/" + relative};
            visit(shown, bytes);
        } else if (looks_like_archive(bytes)) {
            // Only archives are added to `packed`. Counting plain files too would let a small bomb
            // beside large programs unpack up to 200 times their size as well.
            budget_.packed += bytes.size();
            visit_ = &visit;
            // Each archive starts again at depth 0, so the nesting limit counts from the file, and
            // a tar in the directory may be read as an image. The budget is not reset: all the
            // archives share it.
            open(shown, bytes, 0, false);
        }
        if (!error.empty()) break;
    }
    return ArtefactKind::Directory;
}

}  // namespace qvl
