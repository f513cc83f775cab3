/*
 * Keeps count of open connections, in total and per address, and makes room for a new one by
 * evicting an idle one. A caller asks admit first; the counts themselves move only in add, whose
 * returned entry is later handed to remove. Records hold weak pointers, so registration does not
 * keep a member alive.
 */
#include "net/connection_registry.h"

#include <utility>

namespace quv_service {

ConnectionRegistry::Admission ConnectionRegistry::admit(const std::string& address) {
    bool full = false;
    bool addressFull = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto count = perAddress_.find(address);
        // An address without an entry has no open connections and never counts as full here; with
        // a limit of 2, a count of 2 does.
        addressFull = count != perAddress_.end() && count->second >= maxPerAddress_;
        full = open_ >= maxConnections_;
    }
    if (!addressFull && !full) return Admission::kAdmitted;
    // Room is made by closing the connection idle the longest (of that
    // address when it is the address that holds too many).
    std::vector<std::pair<std::shared_ptr<Member>, std::string>> alive;
    {
        // Strong pointers are copied out so that phase, idleSince and evict run with the mutex
        // released: a member calling remove from inside them would otherwise block on it.
        const std::lock_guard<std::mutex> lock(mutex_);
        alive.reserve(records_.size());
        for (const Record& record : records_) {
            if (auto member = record.member.lock()) alive.emplace_back(std::move(member), record.address);
        }
    }
    std::shared_ptr<Member> oldest;
    for (const auto& [candidate, from] : alive) {
        // When both limits are reached, only this address's connections qualify, as closing one
        // lowers both counts. On equal idle times the earlier in the list stays chosen.
        if (candidate->phase() == Phase::kIdle && (!addressFull || from == address) &&
            (!oldest || candidate->idleSince() < oldest->idleSince())) {
            oldest = candidate;
        }
    }
    if (oldest) {
        oldest->evict();
        return Admission::kAdmitted;
    }
    return addressFull ? Admission::kAddressLimit : Admission::kConnectionLimit;
}

ConnectionRegistry::Entry ConnectionRegistry::add(std::weak_ptr<Member> member,
                                                  std::string address) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the record is built, since that moves the address away.
    ++perAddress_[address];
    ++open_;
    records_.push_back(Record{std::move(member), std::move(address)});
    return std::prev(records_.end());
}

void ConnectionRegistry::remove(Entry entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The address is read from the record, so this must precede the erase. Dropping zero counts
    // limits the map to addresses with open connections.
    const auto count = perAddress_.find(entry->address);
    if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
    records_.erase(entry);
    --open_;
    ++ended_;
}

std::uint64_t ConnectionRegistry::ended() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

std::size_t ConnectionRegistry::open() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::vector<std::shared_ptr<ConnectionRegistry::Member>> ConnectionRegistry::live() const {
    std::vector<std::shared_ptr<Member>> alive;
    const std::lock_guard<std::mutex> lock(mutex_);
    alive.reserve(records_.size());
    for (const Record& record : records_) {
        if (auto member = record.member.lock()) alive.push_back(std::move(member));
    }
    return alive;
}

void ConnectionRegistry::stopAll(bool force) {
    // live releases the mutex before returning, so stop runs without it.
    for (const auto& member : live()) member->stop(force);
}

}  // namespace quv_service
