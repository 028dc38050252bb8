// Typed suites over the element types and the kernels' instruction sets. A processor without
// AVX2 has no 32-byte kernels (asking for them gives the 16-byte ones), so those cases are
// skipped there rather than passing on a second run of the 16-byte kernels.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "core/drivers/plain_stretches.hpp"
#include "core/element.hpp"

namespace stripemark::test_support {

template <Element T, LaneSet L>
struct LaneCase {
    using Element = T;
    static constexpr LaneSet lanes = L;
};

using LaneCases = ::testing::Types<LaneCase<float, LaneSet::one_element>, LaneCase<float, LaneSet::bytes16>,
                                   LaneCase<float, LaneSet::bytes32>, LaneCase<double, LaneSet::one_element>,
                                   LaneCase<double, LaneSet::bytes16>, LaneCase<double, LaneSet::bytes32>>;

// The sets of lanes proper, compared with one element at a time.
using WideLaneCases = ::testing::Types<LaneCase<float, LaneSet::bytes16>, LaneCase<float, LaneSet::bytes32>,
                                       LaneCase<double, LaneSet::bytes16>, LaneCase<double, LaneSet::bytes32>>;

inline std::string name_of(LaneSet lanes) {
    switch (lanes) {
        case LaneSet::one_element:
            return "one_element";
        case LaneSet::bytes16:
            return "bytes16";
        case LaneSet::bytes32:
            return "bytes32";
        default:
            return "best";
    }
}

struct LaneCaseNames {
    template <class Case>
    static std::string GetName(int) {
        return std::string(std::is_same_v<typename Case::Element, float> ? "float32_" : "float64_") +
               name_of(Case::lanes);
    }
};

template <class Case>
class LaneSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Case::lanes == LaneSet::bytes32 && best_lane_set() != LaneSet::bytes32) {
            GTEST_SKIP() << "no AVX2 on this processor: the 32-byte kernels are not available here";
        }
    }
};

}  // namespace stripemark::test_support
