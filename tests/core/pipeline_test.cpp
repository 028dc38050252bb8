// The whole pipeline behind one call: validation order and texts, trivial inputs, and a
// serpentine scan path whose scanline ids follow from its geometry.
#include "core/pipeline.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/reference/list_forms.hpp"
#include "core/routing.hpp"
#include "core/stages/spacing_threshold.hpp"
#include "test_support.hpp"

namespace stripemark {
namespace {

using test_support::eps;
using test_support::inf_value;
using test_support::nan_value;
using test_support::view_of;

using Ids = std::vector<std::int32_t>;

std::string error_of(const AnnotationOutcome& outcome) {
    const std::string* text = std::get_if<std::string>(&outcome);
    return text != nullptr ? *text : "(no error: ids)";
}

Ids ids_of(const AnnotationOutcome& outcome) {
    const ScanlineIds* ids = std::get_if<ScanlineIds>(&outcome);
    if (ids == nullptr) {
        ADD_FAILURE() << "error text: " << std::get<std::string>(outcome);
        return {};
    }
    return Ids(ids->begin(), ids->end());
}

template <Element T>
CoordinateView<T> strided(const std::vector<T>& storage, std::uint64_t length, std::int64_t stride_bytes) {
    return {reinterpret_cast<const std::byte*>(storage.data()), length, stride_bytes};
}

template <Element T>
constexpr std::int64_t size_of = static_cast<std::int64_t>(sizeof(T));

// Strides that are not the element size: for float64 16, 0, -8 and 12 bytes.
template <Element T>
std::vector<std::int64_t> non_contiguous_strides() {
    return {2 * size_of<T>, 0, -size_of<T>, size_of<T> + size_of<T> / 2};
}

// H hatches of 5 points, alternately rising and falling through y = 0, 3, .., 12, each
// slanted by 0.25 in x per point and 2 apart: hatch h holds points 5h .. 5h+4 at
// x = 2h + 0.25 t. The last point of a hatch and the first of the next share y and merge into
// one turn; every x is distinct, so each point is its own run. All arithmetic on it is exact.
template <Element T>
struct Serpentine {
    std::vector<T> x;
    std::vector<T> y;
};

template <Element T>
Serpentine<T> serpentine(std::uint64_t hatches, T y_offset = T(0)) {
    Serpentine<T> path;
    for (std::uint64_t h = 0; h < hatches; ++h) {
        for (std::uint64_t t = 0; t < 5; ++t) {
            path.x.push_back(static_cast<T>(2 * h) + T(0.25) * static_cast<T>(t));
            path.y.push_back(static_cast<T>(3 * (h % 2 == 0 ? t : 4 - t)) + y_offset);
        }
    }
    return path;
}

// The earliest turns (the seeds, the first top turn and the first bottom turn, which only
// serves as a predecessor) take no scanline: hatches 0 and 1 and the first point of hatch 2
// stay -1. Then hatch h gets id h - 1 up to hatch H - 2; the last hatch follows the last
// accepted turn and stays -1.
Ids serpentine_ids(std::uint64_t hatches) {
    Ids ids(5 * hatches, -1);
    for (std::uint64_t p = 11; p + 5 < 5 * hatches; ++p) {
        ids[p] = static_cast<std::int32_t>(p / 5) - 1;
    }
    return ids;
}

std::size_t one_worker() { return 1; }
std::size_t seven_workers() { return 7; }

constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

template <class T>
class AnnotatePointsTest : public ::testing::Test {};
TYPED_TEST_SUITE(AnnotatePointsTest, test_support::ElementTypes, test_support::ElementTypeNames);

TYPED_TEST(AnnotatePointsTest, LengthMismatchIsReportedFirst) {
    using T = TypeParam;
    const std::vector<T> storage(64, T(1));
    EXPECT_EQ(error_of(annotate_points(strided(storage, 3, size_of<T>), strided(storage, 4, size_of<T>))),
              "Input x and y length mismatch: 3 vs 4");
    EXPECT_EQ(error_of(annotate_points(strided(storage, 4, size_of<T>), strided(storage, 3, size_of<T>))),
              "Input x and y length mismatch: 4 vs 3");
    // Before the contiguity tests, and before an empty input is answered.
    for (std::int64_t stride : non_contiguous_strides<T>()) {
        SCOPED_TRACE(::testing::Message() << "stride " << stride);
        EXPECT_EQ(error_of(annotate_points(strided(storage, 2, stride), strided(storage, 3, stride))),
                  "Input x and y length mismatch: 2 vs 3");
    }
    // Never read: the lengths alone decide.
    const CoordinateView<T> unread{nullptr, 1234567, size_of<T>};
    const CoordinateView<T> empty{nullptr, 0, size_of<T>};
    EXPECT_EQ(error_of(annotate_points(unread, empty)), "Input x and y length mismatch: 1234567 vs 0");
    EXPECT_EQ(error_of(annotate_points(empty, unread)), "Input x and y length mismatch: 0 vs 1234567");
}

TYPED_TEST(AnnotatePointsTest, EmptyInputGivesNoIdsWhateverTheStrides) {
    using T = TypeParam;
    std::vector<std::int64_t> strides = non_contiguous_strides<T>();
    strides.push_back(size_of<T>);
    for (std::int64_t stride : strides) {
        SCOPED_TRACE(::testing::Message() << "stride " << stride);
        const CoordinateView<T> empty{nullptr, 0, stride};
        const AnnotationOutcome outcome = annotate_points(empty, empty);
        ASSERT_TRUE(std::holds_alternative<ScanlineIds>(outcome)) << error_of(outcome);
        EXPECT_TRUE(std::get<ScanlineIds>(outcome).empty());
    }
}

// One point forms no scanline; a view of one element is contiguous whatever its stride.
TYPED_TEST(AnnotatePointsTest, OnePointIsAcceptedWhateverTheStrides) {
    using T = TypeParam;
    const std::vector<T> storage{T(0.5), T(2)};
    std::vector<std::int64_t> strides = non_contiguous_strides<T>();
    strides.push_back(size_of<T>);
    for (std::int64_t stride_x : strides) {
        for (std::int64_t stride_y : strides) {
            SCOPED_TRACE(::testing::Message() << "strides " << stride_x << ", " << stride_y);
            EXPECT_EQ(ids_of(annotate_points(strided(storage, 1, stride_x), strided(storage, 1, stride_y))), Ids{-1});
        }
    }
}

TYPED_TEST(AnnotatePointsTest, NonContiguousViewsAreRejectedXFirst) {
    using T = TypeParam;
    const std::vector<T> storage(64, T(1));
    const CoordinateView<T> good = strided(storage, 8, size_of<T>);
    for (std::int64_t stride : non_contiguous_strides<T>()) {
        SCOPED_TRACE(::testing::Message() << "stride " << stride);
        const CoordinateView<T> bad = strided(storage, 8, stride);
        EXPECT_EQ(error_of(annotate_points(bad, good)), "x array must be contiguous");
        EXPECT_EQ(error_of(annotate_points(good, bad)), "y array must be contiguous");
        EXPECT_EQ(error_of(annotate_points(bad, bad)), "x array must be contiguous");
    }
}

// The tolerance is checked before anything else (the lengths and strides of the views
// included) and before any room for ids is asked for. Zero is a tolerance (it joins nothing),
// and so is -0.
TYPED_TEST(AnnotatePointsTest, ToleranceMustBeFiniteAndNonNegative) {
    using T = TypeParam;
    const std::string text = "tolerance must be a finite, non-negative number";
    const Serpentine<T> path = serpentine<T>(8);
    const CoordinateView<T> x = view_of(path.x);
    const CoordinateView<T> y = view_of(path.y);
    const CoordinateView<T> empty{nullptr, 0, size_of<T>};
    const CoordinateView<T> unread{nullptr, 1234567, 0};
    bool asked = false;
    const IdsStorage storage{[](void* context, std::uint64_t) -> std::int32_t* {
                                 *static_cast<bool*>(context) = true;
                                 return nullptr;
                             },
                             &asked};
    for (const T bad : {-eps<T>, -std::numeric_limits<T>::denorm_min(), std::numeric_limits<T>::lowest(), nan_value<T>,
                        -nan_value<T>, inf_value<T>, -inf_value<T>}) {
        SCOPED_TRACE(::testing::Message() << "tolerance " << bad);
        EXPECT_EQ(error_of(annotate_points(x, y, bad)), text);
        EXPECT_EQ(error_of(annotate_points(empty, empty, bad)), text);
        EXPECT_EQ(error_of(annotate_points(unread, empty, bad)), text);
        EXPECT_EQ(annotate_points_into(x, y, storage, bad), std::optional<std::string>(text));
        EXPECT_FALSE(asked);
    }
    // The serpentine's hatches meet in pairs of points of equal y, which only a tolerance above
    // 0 merges: at 0 (or -0) every run and group is one point, as the list forms give it.
    const Ids at_zero = ids_of(annotate_by_list_forms(x, y, Routing{one_worker, never, never}, T(0)));
    EXPECT_NE(at_zero, serpentine_ids(8));
    for (const T zero : {T(0), T(-0.0)}) {
        EXPECT_EQ(ids_of(annotate_points(x, y, zero)), at_zero);
    }
    EXPECT_EQ(ids_of(annotate_points(x, y, eps<T>)), serpentine_ids(8));
    ScanlineIds written;
    const IdsStorage into_written{[](void* context, std::uint64_t n) {
                                      auto& ids = *static_cast<ScanlineIds*>(context);
                                      ids.resize(n);
                                      return ids.data();
                                  },
                                  &written};
    EXPECT_EQ(annotate_points_into(x, y, into_written, T(0)), std::nullopt);
    EXPECT_EQ(Ids(written.begin(), written.end()), at_zero);
}

TYPED_TEST(AnnotatePointsTest, FewPointsFormNoScanline) {
    using T = TypeParam;
    const Serpentine<T> path = serpentine<T>(1);
    for (std::uint64_t n = 2; n <= 5; ++n) {
        SCOPED_TRACE(::testing::Message() << n << " points");
        const std::vector<T> x(path.x.begin(), path.x.begin() + n);
        const std::vector<T> y(path.y.begin(), path.y.begin() + n);
        EXPECT_EQ(ids_of(annotate_points(view_of(x), view_of(y))), Ids(n, -1));
    }
}

TYPED_TEST(AnnotatePointsTest, SerpentineHatchesAreNumberedAlongThePath) {
    using T = TypeParam;
    const Serpentine<T> path = serpentine<T>(8);
    const Ids expected = serpentine_ids(8);
    ASSERT_EQ(expected, (Ids{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
                             3,  3,  3,  3,  3,  4,  4,  4,  4,  4,  5,  5, 5, 5, 5, -1, -1, -1, -1, -1}));
    EXPECT_EQ(ids_of(annotate_points(view_of(path.x), view_of(path.y))), expected);
}

// Large enough for the chunked stages whenever the pool has two workers; the path has no
// run or group that a chunk boundary could change, so the ids are those of the pattern.
TYPED_TEST(AnnotatePointsTest, HalfAMillionPointSerpentine) {
    using T = TypeParam;
    const std::uint64_t hatches = 100000;
    const Serpentine<T> path = serpentine<T>(hatches);
    ASSERT_EQ(path.x.size(), 500000u);
    const Ids ids = ids_of(annotate_points(view_of(path.x), view_of(path.y)));
    const Ids expected = serpentine_ids(hatches);
    ASSERT_EQ(ids.size(), expected.size());
    for (std::size_t p = 0; p < ids.size(); ++p) {
        ASSERT_EQ(ids[p], expected[p]) << "point " << p;
    }
}

// Views need not be aligned to the element size.
TYPED_TEST(AnnotatePointsTest, UnalignedDataGivesTheSameIds) {
    using T = TypeParam;
    const Serpentine<T> path = serpentine<T>(8);
    const Ids aligned = ids_of(annotate_points(view_of(path.x), view_of(path.y)));
    const std::size_t bytes = path.x.size() * sizeof(T);
    for (std::size_t offset = 1; offset < sizeof(T); ++offset) {
        SCOPED_TRACE(::testing::Message() << "offset " << offset);
        std::vector<std::byte> x_bytes(bytes + sizeof(T));
        std::vector<std::byte> y_bytes(bytes + sizeof(T));
        std::memcpy(x_bytes.data() + offset, path.x.data(), bytes);
        std::memcpy(y_bytes.data() + offset, path.y.data(), bytes);
        const CoordinateView<T> x{x_bytes.data() + offset, path.x.size(), size_of<T>};
        const CoordinateView<T> y{y_bytes.data() + offset, path.y.size(), size_of<T>};
        EXPECT_EQ(ids_of(annotate_points(x, y)), aligned);
    }
}

// NaN and infinite coordinates are values, not errors: they make every slope NaN and
// every reversal test fail, so no point gets an id.
TYPED_TEST(AnnotatePointsTest, NonFiniteCoordinatesGiveNoScanlines) {
    using T = TypeParam;
    const Serpentine<T> path = serpentine<T>(8);
    for (const T bad : {nan_value<T>, inf_value<T>, -inf_value<T>}) {
        SCOPED_TRACE(::testing::Message() << "x = " << bad);
        const std::vector<T> x(path.x.size(), bad);
        EXPECT_EQ(ids_of(annotate_points(view_of(x), view_of(path.y))), Ids(x.size(), -1));
    }
}

// A NaN y inside hatch 4 disturbs the turns around it, but not the scanlines before it, and
// the ids still grow along the path.
TYPED_TEST(AnnotatePointsTest, NaNInsideAHatchLeavesEarlierScanlines) {
    using T = TypeParam;
    const Serpentine<T> path = serpentine<T>(12);
    std::vector<T> y = path.y;
    y[22] = nan_value<T>;
    const Ids ids = ids_of(annotate_points(view_of(path.x), view_of(y)));
    const Ids clean = serpentine_ids(12);
    ASSERT_EQ(ids.size(), clean.size());
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 20), Ids(clean.begin(), clean.begin() + 20));
    std::int32_t previous = 0;
    for (std::size_t p = 0; p < ids.size(); ++p) {
        if (ids[p] != -1) {
            EXPECT_GE(ids[p], previous) << "point " << p;
            previous = ids[p];
        }
    }
}


// The ids of the list forms composed as `routing` routes them.
template <Element T>
Ids composed_ids(const std::vector<T>& x, const std::vector<T>& y, const Routing& routing) {
    const ScanlineIds ids = annotate_by_list_forms(view_of(x), view_of(y), routing, eps<T>);
    return Ids(ids.begin(), ids.end());
}

template <Element T>
Ids routed_ids(const std::vector<T>& x, const std::vector<T>& y, const Routing& routing) {
    return ids_of(annotate_points_routed(view_of(x), view_of(y), routing, eps<T>));
}

// The serpentine around y = 0, with the middle point of hatch 3 (point 17) replaced by three
// points: 42 points in all. With 7 workers the chunks of either stage start at 18, the
// second of the three, where a drift within the tolerance is cut differently:
// - in y (stage 2): y = 0, 0.6 eps, 1.2 eps at distinct x. The chunked join keeps the three in
//   one group and the hatch stays clean; the sequential path cuts before 1.2 eps and sees a
//   small rise, two extra turns, inside the hatch.
// - in x (stage 1, the path moved so that the point lies at x = 0): x = 0, 0.6 eps, 1.2 eps
//   with y = -1, -1, 1. The chunked join makes them one run of mean y -1/3; the sequential
//   path cuts before 1.2 eps into runs at y = -1 and y = 1, again a small rise.
enum class Wiggle { in_x, in_y };

template <Element T>
Serpentine<T> serpentine_with_a_wiggle(Wiggle wiggle) {
    Serpentine<T> path = serpentine<T>(8, T(-6));
    const std::size_t middle = 17;
    const T x = path.x[middle];
    path.x.erase(path.x.begin() + middle);
    path.y.erase(path.y.begin() + middle);
    if (wiggle == Wiggle::in_y) {
        path.x.insert(path.x.begin() + middle, {x - T(0.05), x, x + T(0.05)});
        path.y.insert(path.y.begin() + middle, {T(0), T(0.6) * eps<T>, T(1.2) * eps<T>});
    } else {
        for (T& value : path.x) {
            value -= x;
        }
        path.x.insert(path.x.begin() + middle, {T(0), T(0.6) * eps<T>, T(1.2) * eps<T>});
        path.y.insert(path.y.begin() + middle, {T(-1), T(-1), T(1)});
    }
    return path;
}

// Each of stages 1 and 2 takes its chunked form exactly when the worker count is at least
// 2 and its input reaches its own threshold, whichever form the other stage took.
TYPED_TEST(AnnotatePointsTest, RoutingFollowsTheThresholds) {
    using T = TypeParam;
    // Hatch 3 now holds points 15 .. 21.
    Ids clean(42, -1);
    for (std::size_t p = 11; p < 37; ++p) {
        clean[p] = p < 15 ? 1 : p < 22 ? 2 : static_cast<std::int32_t>((p - 2) / 5) - 1;
    }
    {
        SCOPED_TRACE("stage 2");
        const Serpentine<T> path = serpentine_with_a_wiggle<T>(Wiggle::in_y);
        ASSERT_EQ(path.x.size(), 42u);
        ASSERT_EQ(composed_ids(path.x, path.y, {seven_workers, 0, 0}), clean);
        const Ids sequential = composed_ids(path.x, path.y, {one_worker, never, never});
        ASSERT_NE(sequential, clean);
        ASSERT_EQ(composed_ids(path.x, path.y, {seven_workers, 0, never}), sequential);
        EXPECT_EQ(routed_ids(path.x, path.y, {seven_workers, 42, 42}), clean);
        EXPECT_EQ(routed_ids(path.x, path.y, {seven_workers, 43, 42}), clean);
        EXPECT_EQ(routed_ids(path.x, path.y, {seven_workers, 42, 43}), sequential);
        EXPECT_EQ(routed_ids(path.x, path.y, {seven_workers, 43, 43}), sequential);
        EXPECT_EQ(routed_ids(path.x, path.y, {one_worker, 1, 1}), sequential);
    }
    {
        SCOPED_TRACE("stage 1");
        const Serpentine<T> path = serpentine_with_a_wiggle<T>(Wiggle::in_x);
        ASSERT_EQ(path.x.size(), 42u);
        ASSERT_EQ(composed_ids(path.x, path.y, {seven_workers, 0, never}), clean);
        const Ids sequential = composed_ids(path.x, path.y, {one_worker, never, never});
        ASSERT_NE(sequential, clean);
        EXPECT_EQ(routed_ids(path.x, path.y, {seven_workers, 42, never}), clean);
        EXPECT_EQ(routed_ids(path.x, path.y, {seven_workers, 43, never}), sequential);
        EXPECT_EQ(routed_ids(path.x, path.y, {one_worker, 1, 1}), sequential);
    }
}

}  // namespace
}  // namespace stripemark
