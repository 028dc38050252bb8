// Stage 4: joining the two turn lists in path order, the upper median of the line distances
// and the spacing threshold from it.
#include "core/stages/spacing_threshold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/reference/list_forms.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::inf_value;
using test_support::nan_value;
using test_support::run_indices;

using Indices = std::vector<std::uint64_t>;

// Records whose dist_prev_sq carries a tag, so that a record can be followed through the sort.
template <Element T>
TurnList<T> turns_at(std::initializer_list<std::uint64_t> indices, T tag) {
    TurnList<T> out;
    for (std::uint64_t index : indices) {
        out.push_back({index, tag, T(1), T(0), T(0), index, index});
    }
    return out;
}

template <Element T>
TurnList<T> with_line_distances(const std::vector<T>& distances) {
    TurnList<T> out;
    for (std::uint64_t i = 0; i < distances.size(); ++i) {
        out.push_back({i + 1, T(0), distances[i], T(0), T(0), i, i});
    }
    return out;
}

template <class T>
class MergeTurnListsTest : public ::testing::Test {};
TYPED_TEST_SUITE(MergeTurnListsTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(MergeTurnListsTest, InterleavesByRunIndex) {
    using T = TypeParam;
    struct Case {
        std::string name;
        TurnSets<T> sets;
        Indices expected;
    };
    std::vector<Case> cases;
    cases.push_back({"both empty", {}, {}});
    cases.push_back({"set_a only", {turns_at<T>({2, 4}, T(1)), {}}, {2, 4}});
    cases.push_back({"set_b only", {{}, turns_at<T>({1, 9}, T(2))}, {1, 9}});
    cases.push_back({"3, 7 and 5, 9", {turns_at<T>({3, 7}, T(1)), turns_at<T>({5, 9}, T(2))}, {3, 5, 7, 9}});
    cases.push_back(
        {"set_b entirely first", {turns_at<T>({10, 11}, T(1)), turns_at<T>({1, 2, 3}, T(2))}, {1, 2, 3, 10, 11}});
    // The comparison is unsigned: an index above 2^63 sorts last.
    const std::uint64_t huge = (1ULL << 63) + 1;
    cases.push_back({"above 2^63", {turns_at<T>({huge}, T(1)), turns_at<T>({5}, T(2))}, {5, huge}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnList<T> set_a_copy = c.sets.set_a;
        const TurnList<T> turns = merge_turn_lists(std::move(c.sets));
        ASSERT_EQ(run_indices(turns), c.expected);
        // Each record moved whole: set_a's records carry tag 1.
        for (const TurnPoint<T>& turn : turns) {
            bool from_a = false;
            for (const TurnPoint<T>& a : set_a_copy) {
                from_a = from_a || a.run_index == turn.run_index;
            }
            EXPECT_EQ(turn.dist_prev_sq, from_a ? T(1) : T(2)) << "run " << turn.run_index;
            EXPECT_EQ(turn.first, turn.run_index);
        }
    }
}

template <class T>
class SpacingThresholdTest : public ::testing::Test {};
TYPED_TEST_SUITE(SpacingThresholdTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(SpacingThresholdTest, HundredTimesTheUpperMedianAndNeverBelowOne) {
    using T = TypeParam;
    const T nan = nan_value<T>;
    const T inf = inf_value<T>;
    struct Case {
        std::string name;
        std::vector<T> distances;
        T median;
        T expected;
    };
    const std::vector<Case> cases = {
        {"no turns", {}, T(0), T(1)},
        {"one value", {T(0.5)}, T(0.5), T(50)},
        {"product below one", {T(0.004)}, T(0.004), T(1)},
        {"odd count", {T(3), T(1), T(2)}, T(2), T(200)},
        // The upper of the two middle values, not their average (250).
        {"even count", {T(1), T(2), T(3), T(4)}, T(3), T(300)},
        {"even count, shuffled", {T(4), T(1), T(3), T(2)}, T(3), T(300)},
        {"all zero or at most 1e-8", {T(0), T(-0.0), static_cast<T>(1e-8), T(1e-9)}, T(0), T(1)},
        {"negative values left out", {T(-4), T(-3), T(2)}, T(2), T(200)},
        // NaN would otherwise shift the rank and break the order.
        {"NaN left out", {nan, T(1), nan, T(3)}, T(3), T(300)},
        {"only NaN", {nan, nan}, T(0), T(1)},
        {"infinity enters", {inf, T(1), T(2)}, T(2), T(200)},
        {"infinity selected", {inf}, inf, inf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spacing_median(with_line_distances(c.distances)), c.median);
        EXPECT_EQ(spacing_threshold(with_line_distances(c.distances)), c.expected);
    }
}

TYPED_TEST(SpacingThresholdTest, SelectsTheUpperMedianOfALargeSample) {
    using T = TypeParam;
    for (std::size_t count : {1000u, 1001u}) {
        SCOPED_TRACE(::testing::Message() << count << " values");
        std::vector<T> distances;
        test_support::Lcg random(count);
        for (std::size_t i = 1; i <= count; ++i) {
            distances.push_back(static_cast<T>(i));
        }
        for (std::size_t i = count - 1; i > 0; --i) {
            std::swap(distances[i], distances[random.below(i + 1)]);
        }
        // Zeros and NaNs around the sample do not shift the rank.
        distances.insert(distances.begin() + 17, 40, T(0));
        distances.insert(distances.begin() + 300, 40, nan_value<T>);
        EXPECT_EQ(spacing_threshold(with_line_distances(distances)), static_cast<T>(count / 2 + 1) * T(100));
    }
}

// With 2 and 3 beside it, the boundary value decides the rank: left out, the upper median of
// {2, 3} is 3; taken in, that of {b, 2, 3} is 2.
TYPED_TEST(SpacingThresholdTest, BoundaryValueIsLeftOut) {
    using T = TypeParam;
    const T boundary = static_cast<T>(1e-8);
    EXPECT_EQ(spacing_threshold(with_line_distances<T>({boundary, T(2), T(3)})), T(300));
    EXPECT_EQ(spacing_threshold(with_line_distances<T>({std::nextafter(boundary, T(1)), T(2), T(3)})), T(200));
}

// The float32 constant is the single-precision value nearest to 1e-8, which lies below 1e-8.
TEST(SpacingThresholdFloat32Test, BoundaryIsTheNearestSinglePrecisionValue) {
    const float nearest = 9.99999993922529e-09f;
    ASSERT_EQ(nearest, static_cast<float>(1e-8));
    EXPECT_EQ(spacing_threshold(with_line_distances<float>({nearest, 2.0f, 3.0f})), 300.0f);
    EXPECT_EQ(spacing_threshold(with_line_distances<float>({std::nextafter(nearest, 1.0f), 2.0f, 3.0f})), 200.0f);
    EXPECT_EQ(spacing_threshold(with_line_distances<float>({std::nextafter(nearest, 0.0f), 2.0f, 3.0f})), 300.0f);
}

}  // namespace
}  // namespace stripemark
