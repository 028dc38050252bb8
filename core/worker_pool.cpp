#include "worker_pool.hpp"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace stripemark {

std::size_t worker_count() {
    const int concurrency = tbb::this_task_arena::max_concurrency();
    return concurrency < 1 ? 1 : static_cast<std::size_t>(concurrency);
}

namespace detail {

void run_indexed_jobs(std::size_t count, void (*job)(void*, std::size_t), void* context) {
    // One task per job: the chunks are already sized to the worker count, so letting the
    // library split or group them further would only unbalance them.
    tbb::task_group group;
    for (std::size_t index = 0; index < count; ++index) {
        group.run([=] { job(context, index); });
    }
    group.wait();
}

}  // namespace detail
}  // namespace stripemark
