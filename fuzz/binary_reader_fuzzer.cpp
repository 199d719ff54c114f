// SPDX-License-Identifier: MIT
// qvl-needs' reading of a binary on arbitrary bytes: the reader, the decoder and the dispatch
// analysis must neither crash, hang nor read outside the input, whatever the file claims.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "binary_image.h"
#include "code_map.h"
#include "dispatch_analysis.h"
#include "report_properties.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const qvl::BinaryReadResult read = qvl::read_binary(bytes);
    if (!read.image) {
        if (read.error.empty()) qvl::fuzz::fail("refused without saying why", "");
        return 0;
    }
    const qvl::CodeMap code = qvl::decode_code(*read.image);
    const qvl::DispatchResult result = qvl::analyse_dispatch(*read.image, code);
    if (qvl::format_requirement(result.requirement).rfind("x86-64", 0) != 0) {
        qvl::fuzz::fail("a requirement without a level",
                        qvl::format_requirement(result.requirement));
    }
    return 0;
}
