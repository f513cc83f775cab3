#include "failing_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace quv_test::alloc {

namespace {

// -1: nothing armed. Otherwise the number of allocations still to let through.
std::atomic<std::int64_t> countdown{-1};
std::atomic<bool> hasFailed{false};
std::atomic<std::int64_t> live{0};

void* allocate(std::size_t size) noexcept {
    std::int64_t left = countdown.load();
    while (left >= 0) {
        if (countdown.compare_exchange_weak(left, left - 1)) {
            if (left == 0) {
                hasFailed = true;
                return nullptr;
            }
            break;
        }
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) ++live;
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    --live;
    std::free(p);
}

}  // namespace

void failAfter(std::int64_t n) {
    hasFailed = false;
    countdown = n;
}
void disarm() { countdown = -1; }
bool failed() { return hasFailed; }
std::int64_t liveBlocks() { return live; }

}  // namespace quv_test::alloc

using quv_test::alloc::allocate;
using quv_test::alloc::release;

void* operator new(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
