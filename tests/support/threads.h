// Calls made from several threads at once, for the concurrency tests.
#ifndef QUV_TEST_SUPPORT_THREADS_H
#define QUV_TEST_SUPPORT_THREADS_H

#include <functional>
#include <thread>
#include <vector>

namespace quv_test {

/// Runs call(thread, i) for i = 0 .. calls - 1 in each of `threads` threads at
/// once, and `meanwhile()` in this thread while they run. Per thread, the sum
/// of what its calls returned: the checks that failed.
inline std::vector<int> failuresInThreads(int threads, int calls, const std::function<int(int, int)>& call,
                                          const std::function<void()>& meanwhile = {}) {
    std::vector<int> failures(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) failures[static_cast<std::size_t>(t)] += call(t, i);
        });
    }
    if (meanwhile) meanwhile();
    for (std::thread& thread : running) thread.join();
    return failures;
}

}  // namespace quv_test

#endif  // QUV_TEST_SUPPORT_THREADS_H
