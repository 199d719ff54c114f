// SPDX-License-Identifier: MIT
// The two places CPUID answers come from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "processor_snapshot.h"

namespace qvl {

// The CPUID instruction of the processor this process runs on.
class HardwareCpuid final : public CpuidSource {
  public:
    [[nodiscard]] CpuidLeaf query(std::uint32_t leaf) const override;
    [[nodiscard]] CpuidLeaf query_subleaf(std::uint32_t leaf, std::uint32_t subleaf) const override;
};

// Runs XGETBV for XCR0: the platform's in the programs, a stand-in in tests.
using Xcr0Reader = std::uint64_t (*)();

// The state the system of this processor has enabled (XCR0), when it uses XSAVE. XGETBV faults
// unless `snapshot`, of this processor, has OSXSAVE (leaf 1 ECX bit 27) set: a processor with
// XSAVE (bit 26) whose system did not turn it on has XSAVE without OSXSAVE. `read_xcr0` runs
// only when OSXSAVE is set; nullopt otherwise.
std::optional<std::uint64_t> enabled_state_of_this_system(const ProcessorSnapshot& snapshot,
                                                          Xcr0Reader read_xcr0);
std::optional<std::uint64_t> enabled_state_of_this_system(const ProcessorSnapshot& snapshot);

// Answers recorded from some processor: subleaf 0 of each leaf, and whatever other subleaves
// were recorded. A leaf or subleaf that was not recorded answers four zeros.
class RecordedCpuid final : public CpuidSource {
  public:
    RecordedCpuid() = default;
    explicit RecordedCpuid(std::map<std::uint32_t, CpuidLeaf> answers)
        : answers_(std::move(answers)) {}

    // Keeps the first answer recorded for a leaf or subleaf.
    void record(std::uint32_t leaf, const CpuidLeaf& answer) { answers_.emplace(leaf, answer); }
    void record(std::uint32_t leaf, std::uint32_t subleaf, const CpuidLeaf& answer) {
        if (subleaf == 0) {
            record(leaf, answer);
        } else {
            subleaves_.emplace(std::make_pair(leaf, subleaf), answer);
        }
    }
    [[nodiscard]] bool has(std::uint32_t leaf) const { return answers_.count(leaf) != 0; }

    [[nodiscard]] CpuidLeaf query(std::uint32_t leaf) const override;
    [[nodiscard]] CpuidLeaf query_subleaf(std::uint32_t leaf, std::uint32_t subleaf) const override;

  private:
    std::map<std::uint32_t, CpuidLeaf> answers_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidLeaf> subleaves_;
};

}  // namespace qvl
