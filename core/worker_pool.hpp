// The process-wide worker pool behind a two-function face, so that only one translation
// unit knows which library provides it.
#pragma once

#include <cstddef>
#include <utility>

#include "buffers.hpp"

namespace stripemark {

// Number of workers the pool would use for one call; at least 1. Follows the process's
// CPU affinity as the pool library sees it.
std::size_t worker_count();

namespace detail {
void run_indexed_jobs(std::size_t count, void (*job)(void* context, std::size_t index), void* context);
}

// Runs make_result(0) .. make_result(count-1) concurrently on the pool and returns the
// results in index order. The calling thread blocks (and helps) until all are done.
template <class Result, class MakeResult>
Buffer<Result> run_jobs(std::size_t count, MakeResult&& make_result) {
    Buffer<Result> results(count);
    struct Context {
        MakeResult& make_result;
        Buffer<Result>& results;
    } context{make_result, results};
    // Each job writes only its own slot, so the jobs share nothing mutable.
    detail::run_indexed_jobs(
        count,
        [](void* raw, std::size_t index) {
            auto& ctx = *static_cast<Context*>(raw);
            ctx.results[index] = ctx.make_result(index);
        },
        &context);
    return results;
}

}  // namespace stripemark
