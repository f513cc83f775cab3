#include "backends/hsm_key_cache.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace quv {

namespace {

class HsmKeyCache {
public:
    HsmPublicKey find(const HsmKeyName& name) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                        [&name](const Entry& e) { return e.name == name; });
        if (entry == entries_.end()) return nullptr;
        entry->lastUse = ++clock_;
        return entry->key;
    }

    void keep(const HsmKeyName& name, HsmPublicKey key) {
        HsmPublicKey replaced;  // freed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        auto slot = std::find_if(entries_.begin(), entries_.end(),
                                 [&name](const Entry& e) { return e.name == name; });
        if (slot == entries_.end() && entries_.size() < kHsmKeyCacheEntries) {
            entries_.push_back(Entry{name, std::move(key), ++clock_});
            return;
        }
        if (slot == entries_.end()) {
            slot = std::min_element(entries_.begin(), entries_.end(),
                                    [](const Entry& a, const Entry& b) { return a.lastUse < b.lastUse; });
            slot->name = name;
        }
        replaced.swap(slot->key);
        slot->key = std::move(key);
        slot->lastUse = ++clock_;
    }

private:
    struct Entry {
        HsmKeyName name;
        HsmPublicKey key;
        std::uint64_t lastUse;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t clock_ = 0;
};

// Destroyed, and its keys freed, when the library is unloaded.
HsmKeyCache& cache() {
    static HsmKeyCache instance;
    return instance;
}

}  // namespace

HsmKeyName hsmKeyName(const std::string& token, const std::string& label) {
    const char* module = std::getenv("HSMLIB2_MODULE");
    return HsmKeyName{module == nullptr ? std::string() : std::string(module), token, label};
}

HsmPublicKey keptHsmPublicKey(const HsmKeyName& name) { return cache().find(name); }

void keepHsmPublicKey(const HsmKeyName& name, HsmPublicKey der) {
    if (der) cache().keep(name, std::move(der));
}

}  // namespace quv
