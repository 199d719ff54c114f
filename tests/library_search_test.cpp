// SPDX-License-Identifier: MIT
// Where the loader finds a library, as ld.so(8) orders its search: DT_RPATH (of the object,
// then of the program) where the object has no DT_RUNPATH, then DT_RUNPATH, then the
// directories of /etc/ld.so.conf and its includes, then the defaults; $ORIGIN the object's
// directory; links followed inside the tree, directories among them; a copy under
// glibc-hwcaps/x86-64-vN/ found alone only for a machine of that level; a PE file's DLLs beside
// it, whatever their case.
#include <gtest/gtest.h>

#include <string>

#include "library_search.h"

namespace qvl {
namespace {

// A small merged-/usr system: /lib is a link to usr/lib, libz.so.1 a link to its file.
ArtefactTree system_tree() {
    ArtefactTree t;
    t.add_link("/lib", "usr/lib");
    t.add_file("/usr/lib/x86_64-linux-gnu/libz.so.1.2.13");
    t.add_link("/usr/lib/x86_64-linux-gnu/libz.so.1", "libz.so.1.2.13");
    t.add_file("/opt/app/lib/libz.so.1");
    t.add_file("/opt/rpath/libz.so.1");
    t.add_file("/opt/conf/libconf.so");
    t.add_file("/usr/lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v3/libfast.so.1");
    t.add_file("/usr/lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v2/libboth.so.1");
    t.add_file("/usr/lib/x86_64-linux-gnu/libboth.so.1");
    t.add_link("/usr/lib/x86_64-linux-gnu/libloop.so", "libloop.so");
    t.add_link("/usr/lib/x86_64-linux-gnu/libout.so", "../../../../../etc/libout.so");
    t.add_text("/etc/ld.so.conf", "# comment\ninclude /etc/ld.so.conf.d/*.conf\n");
    t.add_text("/etc/ld.so.conf.d/app.conf", "/opt/conf  # the app's\n");
    t.add_text("/etc/ld.so.conf.d/other.txt", "/opt/rpath\n");  // not *.conf
    t.add_file("/win/app.exe");
    t.add_file("/win/Helper.DLL");
    return t;
}

TEST(LibrarySearch, FoundWhereTheLoaderFindsIt) {
    const ArtefactTree tree = system_tree();
    const LibrarySearch search(tree, "");
    struct Case {
        const char* what;
        std::string name;
        NeedingObject object;
        NeedingObject program;  // where its path is empty, the object itself
        std::string found;      // "" where not found
        IsaLevel hwcaps;
    };
    const NeedingObject plain{"/usr/bin/app", false, "", ""};
    const Case cases[] = {
        {"the defaults, a link followed",
         "libz.so.1",
         plain,
         {},
         "/usr/lib/x86_64-linux-gnu/libz.so.1.2.13",
         IsaLevel::None},
        {"RUNPATH with $ORIGIN",
         "libz.so.1",
         {"/opt/app/bin/app", false, "", "$ORIGIN/../lib"},
         {},
         "/opt/app/lib/libz.so.1",
         IsaLevel::None},
        {"RPATH, where there is no RUNPATH",
         "libz.so.1",
         {"/usr/bin/app", false, "/opt/rpath", ""},
         {},
         "/opt/rpath/libz.so.1",
         IsaLevel::None},
        {"RPATH is ignored beside a RUNPATH",
         "libz.so.1",
         {"/usr/bin/app", false, "/opt/rpath", "/nowhere"},
         {},
         "/usr/lib/x86_64-linux-gnu/libz.so.1.2.13",
         IsaLevel::None},
        {"the program's RPATH serves its libraries",
         "libz.so.1",
         {"/usr/lib/libx.so", false, "", ""},
         {"/usr/bin/app", false, "/opt/rpath", ""},
         "/opt/rpath/libz.so.1",
         IsaLevel::None},
        {"ld.so.conf's include", "libconf.so", plain, {}, "/opt/conf/libconf.so", IsaLevel::None},
        {"through a directory that is a link",
         "libz.so.1",
         {"/usr/bin/app", false, "", "/lib/x86_64-linux-gnu"},
         {},
         "/usr/lib/x86_64-linux-gnu/libz.so.1.2.13",
         IsaLevel::None},
        {"only under glibc-hwcaps/x86-64-v3/",
         "libfast.so.1",
         plain,
         {},
         "/usr/lib/x86_64-linux-gnu/glibc-hwcaps/x86-64-v3/libfast.so.1",
         IsaLevel::V3},
        {"the plain copy beside a hwcaps one",
         "libboth.so.1",
         plain,
         {},
         "/usr/lib/x86_64-linux-gnu/libboth.so.1",
         IsaLevel::None},
        {"a link to itself", "libloop.so", plain, {}, "", IsaLevel::None},
        {"a link out of the tree", "libout.so", plain, {}, "", IsaLevel::None},
        {"not there", "libnone.so.1", plain, {}, "", IsaLevel::None},
        {"a PE file's DLL beside it, in another case",
         "helper.dll",
         {"/win/app.exe", true, "", ""},
         {},
         "/win/Helper.DLL",
         IsaLevel::None},
        {"a system DLL is not beside it",
         "KERNEL32.dll",
         {"/win/app.exe", true, "", ""},
         {},
         "",
         IsaLevel::None},
    };
    for (const Case& c : cases) {
        const NeedingObject& program = c.program.path.empty() ? c.object : c.program;
        const std::optional<FoundLibrary> found = search.find(c.name, c.object, program);
        EXPECT_EQ(found ? found->path : "", c.found) << c.what;
        if (found) {
            EXPECT_EQ(found->hwcaps, c.hwcaps) << c.what;
        }
    }
}

TEST(LibrarySearch, LdLibraryPathComesBeforeRunpathAndAfterRpath) {
    const ArtefactTree tree = system_tree();
    const LibrarySearch search(tree, "/opt/app/lib");
    const NeedingObject runpath{"/usr/bin/app", false, "", "/opt/rpath"};
    EXPECT_EQ(search.find("libz.so.1", runpath, runpath)->path, "/opt/app/lib/libz.so.1");
    const NeedingObject rpath{"/usr/bin/app", false, "/opt/rpath", ""};
    EXPECT_EQ(search.find("libz.so.1", rpath, rpath)->path, "/opt/rpath/libz.so.1");
}

}  // namespace
}  // namespace qvl
