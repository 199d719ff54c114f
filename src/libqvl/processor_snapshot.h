// SPDX-License-Identifier: MIT
// The one record of what the processor answered to CPUID at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl {

// The answer to one CPUID query, in register order.
struct CpuidLeaf {
    std::int32_t eax = 0;
    std::int32_t ebx = 0;
    std::int32_t ecx = 0;
    std::int32_t edx = 0;
};

inline constexpr std::uint32_t kBasicLeafBase = 0x00000000;
inline constexpr std::uint32_t kExtendedLeafBase = 0x80000000;
// A processor or hypervisor may report any maximum; no range records more leaves than this.
inline constexpr std::uint32_t kMaxLeavesPerRange = 0x10000;

// Where CPUID answers come from: the instruction itself, or a recording of another processor.
class CpuidSource {
  public:
    virtual ~CpuidSource() = default;
    // Queries `leaf` with subleaf 0.
    [[nodiscard]] virtual CpuidLeaf query(std::uint32_t leaf) const = 0;
    // Queries `leaf` with `subleaf`; a source that keeps subleaf 0 alone answers zeros for the
    // others.
    [[nodiscard]] virtual CpuidLeaf query_subleaf(std::uint32_t leaf, std::uint32_t subleaf) const {
        return subleaf == 0 ? query(leaf) : CpuidLeaf{};
    }
};

class ProcessorSnapshot {
  public:
    // Runs the probe against `source`.
    explicit ProcessorSnapshot(const CpuidSource& source);

    [[nodiscard]] std::int32_t highest_basic_leaf() const { return highest_basic_leaf_; }
    [[nodiscard]] std::int32_t highest_extended_leaf() const { return highest_extended_leaf_; }
    [[nodiscard]] std::string vendor() const { return vendor_; }
    [[nodiscard]] std::string brand() const { return brand_; }
    [[nodiscard]] bool is_intel() const { return is_intel_; }
    [[nodiscard]] bool is_amd() const { return is_amd_; }
    [[nodiscard]] std::uint32_t leaf1_ecx() const { return leaf1_ecx_; }
    [[nodiscard]] std::uint32_t leaf1_edx() const { return leaf1_edx_; }
    [[nodiscard]] std::uint32_t leaf7_ebx() const { return leaf7_ebx_; }
    [[nodiscard]] std::uint32_t leaf7_ecx() const { return leaf7_ecx_; }
    [[nodiscard]] std::uint32_t ext1_ecx() const { return ext1_ecx_; }
    [[nodiscard]] std::uint32_t ext1_edx() const { return ext1_edx_; }
    // Element i answers leaf i.
    [[nodiscard]] const std::vector<CpuidLeaf>& basic_leaves() const { return basic_leaves_; }
    // Element i answers leaf 0x80000000 + i.
    [[nodiscard]] const std::vector<CpuidLeaf>& extended_leaves() const { return extended_leaves_; }

  private:
    std::int32_t highest_basic_leaf_ = 0;
    std::int32_t highest_extended_leaf_ = 0;
    std::string vendor_;
    std::string brand_;
    bool is_intel_ = false;
    bool is_amd_ = false;
    std::uint32_t leaf1_ecx_ = 0;
    std::uint32_t leaf1_edx_ = 0;
    std::uint32_t leaf7_ebx_ = 0;
    std::uint32_t leaf7_ecx_ = 0;
    std::uint32_t ext1_ecx_ = 0;
    std::uint32_t ext1_edx_ = 0;
    std::vector<CpuidLeaf> basic_leaves_;
    std::vector<CpuidLeaf> extended_leaves_;
};

}  // namespace qvl
