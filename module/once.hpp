// One-time initialisation of process-wide resources that is safe in the free-threaded
// interpreter.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

namespace stripemark::module {

class OneTimeInit {
public:
    // Runs init() unless an earlier call succeeded. init returns true on success; on
    // failure (a Python error set, or an exception) a later call tries again.
    template <class Init>
    void run(Init&& init) {
        if (done_.load(std::memory_order_acquire)) {
            return;
        }
        // Block on the mutex while detached from the interpreter: the thread holding it may
        // be importing NumPy, which can need a stop-the-world pause that an attached waiter
        // would never let happen.
        Py_BEGIN_ALLOW_THREADS
        mutex_.lock();
        Py_END_ALLOW_THREADS
        const std::lock_guard<std::mutex> guard(mutex_, std::adopt_lock);
        if (!done_.load(std::memory_order_relaxed) && init()) {
            done_.store(true, std::memory_order_release);
        }
    }

    bool done() const noexcept { return done_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> done_{false};
    std::mutex mutex_;
};

}  // namespace stripemark::module
