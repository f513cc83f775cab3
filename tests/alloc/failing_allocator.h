// A replaced global allocator for this test binary: it can make one chosen
// allocation fail (operator new throws std::bad_alloc, the nothrow form returns
// null) and counts the blocks that are live, so that leaks show.
#ifndef QUV_TEST_ALLOC_FAILING_ALLOCATOR_H
#define QUV_TEST_ALLOC_FAILING_ALLOCATOR_H

#include <cstdint>
#include <functional>

namespace quv_test::alloc {

/// Lets `n` allocations succeed, fails the next one, then lets all succeed.
void failAfter(std::int64_t n);
/// No allocation fails any more.
void disarm();
/// True when the armed failure happened since the last failAfter.
bool failed();
/// Number of blocks allocated through operator new and not yet freed.
std::int64_t liveBlocks();

/// Runs `attempt(arm)` with the n-th allocation failing, n = 0, 1, ..., until
/// an attempt passes without the failure being reached. `attempt` calls `arm`
/// right before exactly the call under test (its own set-up allocates freely).
/// Checks each time that nothing stayed allocated; stops at the first test
/// failure. Returns the number of allocation points found.
int sweep(const std::function<void(const std::function<void()>& arm)>& attempt);

}  // namespace quv_test::alloc

#endif  // QUV_TEST_ALLOC_FAILING_ALLOCATOR_H
