// SPDX-License-Identifier: MIT
// qvl-needs' reading of archives on arbitrary bytes: whatever an archive claims, the walk
// neither crashes, hangs, reads outside its input nor unpacks past its bounds, and every
// object it hands on is named inside the artefact; what the archive says of itself is then
// read as declarations, without a crash either.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "artefact.h"
#include "binary_image.h"
#include "declarations.h"
#include "report_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!qvl::looks_like_archive(bytes)) return 0;
    // Small bounds, so that a bomb is met within the fuzzer's memory.
    qvl::UnpackLimits limits;
    limits.member = std::uint64_t{1} << 20;
    limits.total = std::uint64_t{8} << 20;
    limits.ratio_floor = std::uint64_t{1} << 20;
    std::uint64_t handed = 0;
    qvl::ArtefactWalk walk(limits);
    // A zip is a wheel or a .conda by its name alone: each input is one, by its length.
    const std::string artefact = size % 2 == 0 ? "fuzz.whl" : "fuzz.conda";
    walk.walk_archive(artefact, bytes, [&](const std::string& name, std::string_view object) {
        if (name.rfind(artefact + ":", 0) != 0) qvl::fuzz::fail("an object named outside", name);
        if (!qvl::is_x86_64_object(object)) qvl::fuzz::fail("no object handed on", name);
        if (object.size() > limits.member) qvl::fuzz::fail("a member past its bound", name);
        handed += object.size();
        static_cast<void>(qvl::read_binary(object));
    });
    if (handed > limits.total) qvl::fuzz::fail("unpacked past the total", std::to_string(handed));
    qvl::ArtefactFacts facts;
    facts.control = walk.control;
    facts.rpm_arch = walk.rpm_arch;
    facts.variant = walk.variant;
    facts.conda_index = walk.conda_index;
    facts.platforms = walk.platforms;
    qvl::ObjectFacts object;
    object.name = artefact + ":x";
    object.path = "x";
    facts.objects.push_back(object);
    static_cast<void>(qvl::read_declarations(facts));
    return 0;
}
