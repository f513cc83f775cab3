// A small cache of shared values by name for the back-ends' kept keys: at most
// `Capacity` entries, the one used longest ago making room, values freed when
// dropped or when the cache dies (for a function-local static: when the
// library is unloaded). Safe from several threads; values are shared, so one
// dropped while a call still holds it lives until that call lets it go.
#ifndef QUV_BACKENDS_BOUNDED_CACHE_H
#define QUV_BACKENDS_BOUNDED_CACHE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quv {

template <typename Name, typename Value, std::size_t Capacity>
class BoundedCache {
public:
    using Shared = std::shared_ptr<const Value>;

    BoundedCache() = default;
    BoundedCache(const BoundedCache&) = delete;
    BoundedCache& operator=(const BoundedCache&) = delete;

    /// The value kept under `name`, or null.
    Shared find(const Name& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* entry = locate(name);
        if (entry == nullptr) return nullptr;
        entry->lastUse = ++clock_;
        return entry->value;
    }

    /// Keeps `value` under `name`, in place of what was kept under it.
    void keep(const Name& name, Shared value) {
        Shared dropped;  // freed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        Entry* entry = locate(name);
        if (entry == nullptr && entries_.size() < Capacity) {
            entries_.push_back(Entry{name, std::move(value), ++clock_});
            return;
        }
        if (entry == nullptr) {
            entry = &*std::min_element(
                entries_.begin(), entries_.end(),
                [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
            entry->name = name;
        }
        dropped.swap(entry->value);
        entry->value = std::move(value);
        entry->lastUse = ++clock_;
    }

private:
    struct Entry {
        Name name;
        Shared value;
        std::uint64_t lastUse;
    };
    Entry* locate(const Name& name) {
        for (Entry& entry : entries_) {
            if (entry.name == name) return &entry;
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
};

}  // namespace quv

#endif  // QUV_BACKENDS_BOUNDED_CACHE_H
