// SPDX-License-Identifier: MIT
// qvl-needs' reading of archives on arbitrary bytes: whatever an archive claims, the walk
// neither crashes, hangs, reads outside its input nor unpacks past its bounds, and every
// object it hands on is named inside the artefact.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "artefact.h"
#include "binary_image.h"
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
    walk.walk_archive("fuzz", bytes, [&](const std::string& name, std::string_view object) {
        if (name.rfind("fuzz:", 0) != 0) qvl::fuzz::fail("an object named outside", name);
        if (!qvl::is_x86_64_object(object)) qvl::fuzz::fail("no object handed on", name);
        if (object.size() > limits.member) qvl::fuzz::fail("a member past its bound", name);
        handed += object.size();
        static_cast<void>(qvl::read_binary(object));
    });
    if (handed > limits.total) qvl::fuzz::fail("unpacked past the total", std::to_string(handed));
    return 0;
}
