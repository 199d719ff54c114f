// SPDX-License-Identifier: MIT
// What an artefact declares of the processors it is for, held against what its code needs: a
// Debian package's dependency on an isa-support package, Ubuntu's architecture variant, an
// .rpm's architecture, a wheel's variant properties, a .conda's microarchitecture package, a
// library placed in a glibc-hwcaps directory, a Go program's GOAMD64, an object's ELF ISA
// marker. Each is read by a row of a table, which cites the standard or document it follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isa_level.h"

namespace qvl {

// One object of an artefact, as the analysis left it.
struct ObjectFacts {
    std::string name;                   // ARTEFACT:path
    std::string path;                   // inside the artefact
    std::vector<std::uint16_t> always;  // what its always-run code needs, in table order
    std::optional<IsaLevel> marker;     // its ELF ISA marker's level
    std::string go_amd64;               // a Go program's GOAMD64 build setting ("v3")
    // What the loader knows of it: whether it starts as a program, what it loads with it
    // and where it looks.
    bool program = false;
    bool pe = false;
    std::vector<std::string> needed;
    std::string rpath;
    std::string runpath;
};

// The processor variant an image's platform names ("v3"), for its objects: those named
// under `image` ("IMAGE:path").
struct PlatformVariant {
    std::string image;
    std::string variant;
    std::string source;  // where it was read: "OCI index platform.variant: v3"
};

// What the artefact says of itself beyond its objects.
struct ArtefactFacts {
    std::string control;                     // a .deb's control file
    std::string rpm_arch;                    // an .rpm's architecture ("x86_64_v2")
    std::string variant;                     // a wheel's variant.json
    std::string conda_index;                 // a .conda's info/index.json
    std::vector<PlatformVariant> platforms;  // an image's
    std::vector<ObjectFacts> objects;
};

// The GOAMD64 setting that a Go program's build information records ("v3"), or "".
[[nodiscard]] std::string go_amd64_of(std::string_view object);

// The architecture an .rpm's header names (RPMTAG_ARCH), or "".
[[nodiscard]] std::string rpm_arch_of(std::string_view rpm);

enum class ClaimVerdict : std::uint8_t {
    Consistent,
    UnderClaimed,  // the code needs more: it dies by SIGILL on a machine the claim admits
    OverClaimed,   // the code needs less: the claim turns away machines that would run it
};

// "consistent", "under-claimed", "over-claimed".
[[nodiscard]] std::string_view claim_verdict_name(ClaimVerdict verdict);

struct Declaration {
    std::string source;               // "Debian Pre-Depends: sse4.2-support"
    std::string claim;                // as --require takes it
    std::vector<std::string> covers;  // the objects it speaks for
    ClaimVerdict verdict = ClaimVerdict::Consistent;
    std::string remark;  // what else is worth saying: a hwcaps copy no better than the baseline's
    std::string_view reference;  // the standard or document the reader follows
};

// Every declaration the artefact carries, each held against the objects it covers.
[[nodiscard]] std::vector<Declaration> read_declarations(const ArtefactFacts& facts);

// The level whose glibc-hwcaps directory holds `path` (".../glibc-hwcaps/x86-64-v3/lib.so"),
// or None.
[[nodiscard]] IsaLevel hwcaps_level(std::string_view path);

// Of `needed`, what a machine of `level` may lack: what lies outside the level's features and
// what a check of them proves.
[[nodiscard]] std::vector<std::uint16_t> beyond_level(const std::vector<std::uint16_t>& needed,
                                                      IsaLevel level);

// The verdict on `claim` (features and levels, as --require takes them) for code that needs
// `needed` and, where the loader holds it to one, `level`.
[[nodiscard]] ClaimVerdict judge_claim(const std::vector<std::uint16_t>& needed, IsaLevel level,
                                       std::string_view claim);

}  // namespace qvl
