// Admission and eviction of connections, without sockets: members that say
// where they are and record what they were asked.
#include "net/connection_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using quv_service::ConnectionRegistry;
using quv_service::Phase;
using Admission = ConnectionRegistry::Admission;
using namespace std::chrono_literals;

// Takes itself out of the registry in its destructor, so the registry has to outlive it. Phase and
// idle time stay as constructed, so each test fixes who can be evicted.
class FakeConnection : public ConnectionRegistry::Member {
public:
    FakeConnection(ConnectionRegistry& registry, const std::string& address, Phase phase,
                   ConnectionRegistry::Clock::time_point idleSince)
        : registry_(registry), phase_(phase), idleSince_(idleSince) {
        address_ = address;
    }
    ~FakeConnection() override {
        // Without a join() there is no entry to give back, and entry_ still holds its default
        // value.
        if (registered_) registry_.remove(entry_);
    }
    // Separate from the constructor because add() takes a shared_ptr to the member, which exists
    // only once make_shared has returned.
    void join(const std::shared_ptr<FakeConnection>& self) {
        entry_ = registry_.add(self, address_);
        registered_ = true;
    }

    Phase phase() const override { return phase_; }
    ConnectionRegistry::Clock::time_point idleSince() const override { return idleSince_; }
    // Only counts: the evicted member stays registered and keeps its phase.
    void evict() override { ++evictions; }
    void stop(bool force) override { stops.push_back(force); }

    int evictions = 0;
    std::vector<bool> stops;

private:
    ConnectionRegistry& registry_;
    std::string address_;
    Phase phase_;
    ConnectionRegistry::Clock::time_point idleSince_;
    ConnectionRegistry::Entry entry_{};
    bool registered_ = false;
};

const auto kT0 = ConnectionRegistry::Clock::time_point{} + 1000s;

struct Fixture {
    // Declared before members and so destroyed after them: their destructors still call remove()
    // on it.
    ConnectionRegistry registry;
    std::vector<std::shared_ptr<FakeConnection>> members;

    Fixture(std::size_t max, std::size_t perAddress) : registry(max, perAddress) {}

    // Asks for admission before joining, so the caps are judged without the newcomer. The returned
    // reference survives growth of the vector, which moves the pointers and not the objects.
    FakeConnection& connect(const std::string& address, Phase phase,
                            std::chrono::seconds idleAt = 0s) {
        EXPECT_EQ(registry.admit(address), Admission::kAdmitted);
        // A larger idleAt means idle since later, so idle for a shorter time.
        auto member = std::make_shared<FakeConnection>(registry, address, phase, kT0 + idleAt);
        member->join(member);
        members.push_back(member);
        return *member;
    }
    int evictions() const {
        int n = 0;
        for (const auto& m : members) n += m->evictions;
        return n;
    }
};

TEST(ConnectionRegistry, CountsConnectionsInAllAndPerAddressAndForgetsTheGone) {
    Fixture f(3, 2);
    f.connect("10.0.0.1", Phase::kBody);
    f.connect("10.0.0.1", Phase::kHead);
    f.connect("10.0.0.2", Phase::kWriting);
    EXPECT_EQ(f.registry.open(), 3u);
    EXPECT_EQ(f.registry.live().size(), 3u);
    // The count of 2 below requires that this runs the destructor, so the registry must not own
    // its members. The address then has one of its two places taken, and admit() needs no
    // eviction.
    f.members.erase(f.members.begin());  // one of 10.0.0.1's goes
    EXPECT_EQ(f.registry.open(), 2u);
    EXPECT_EQ(f.registry.admit("10.0.0.1"), Admission::kAdmitted);
    EXPECT_EQ(f.evictions(), 0);
}

// With nothing idle to evict, a connection over a cap is refused, and an idle
// connection of another address is no room under the per-address cap.
TEST(ConnectionRegistry, OverACapWithNothingToEvictTheNewOneIsRefused) {
    struct Member {
        const char* address;
        Phase phase;
    };
    struct Case {
        const char* name;
        std::size_t max, perAddress;
        std::vector<Member> members;
        const char* newcomer;
        Admission expected;
    };
    const std::vector<Case> cases = {
        {"the cap, none idle", 2, 2,
         {{"10.0.0.1", Phase::kHandshake}, {"10.0.0.2", Phase::kQueued}}, "10.0.0.3",
         Admission::kConnectionLimit},
        {"the address cap, idle only elsewhere", 10, 2,
         {{"10.0.0.1", Phase::kBody}, {"10.0.0.1", Phase::kFirstRequest}, {"10.0.0.2", Phase::kIdle}},
         "10.0.0.1", Admission::kAddressLimit},
        {"another address under the address cap", 10, 2,
         {{"10.0.0.1", Phase::kBody}, {"10.0.0.1", Phase::kFirstRequest}, {"10.0.0.2", Phase::kIdle}},
         "10.0.0.3", Admission::kAdmitted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.max, c.perAddress);
        for (const Member& m : c.members) f.connect(m.address, m.phase);
        EXPECT_EQ(f.registry.admit(c.newcomer), c.expected);
        EXPECT_EQ(f.evictions(), 0);
    }
}

TEST(ConnectionRegistry, RoomIsMadeByEvictingTheConnectionIdleTheLongest) {
    struct Case {
        const char* name;
        std::size_t max, perAddress;
        const char* newcomer;
        std::size_t evicted;  // index of the member asked to close
    };
    // Members: 0 busy (10.0.0.1), 1 idle since 5 s (10.0.0.2), 2 idle since
    // 10 s (10.0.0.1), 3 idle since 20 s (10.0.0.1).
    const std::vector<Case> cases = {
        {"at the cap: the oldest idle of any address", 4, 10, "10.0.0.9", 1},
        {"at the address cap: the oldest idle of that address", 10, 3, "10.0.0.1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a cap of 4 the four members fill it, and member 1, idle since 5 s, is the oldest.
        // With an address cap of 3, members 0, 2 and 3 fill it: 0 is busy, 1 has another address,
        // and 2 has been idle longer than 3.
        Fixture f(c.max, c.perAddress);
        f.connect("10.0.0.1", Phase::kBody);
        f.connect("10.0.0.2", Phase::kIdle, 5s);
        f.connect("10.0.0.1", Phase::kIdle, 10s);
        f.connect("10.0.0.1", Phase::kIdle, 20s);
        EXPECT_EQ(f.registry.admit(c.newcomer), Admission::kAdmitted);
        for (std::size_t i = 0; i < f.members.size(); ++i) {
            EXPECT_EQ(f.members[i]->evictions, i == c.evicted ? 1 : 0) << "member " << i;
        }
    }
}

TEST(ConnectionRegistry, StopReachesEveryLiveMember) {
    Fixture f(10, 10);
    f.connect("10.0.0.1", Phase::kIdle);
    f.connect("10.0.0.2", Phase::kBody);
    f.registry.stopAll(false);
    // The second call has to reach members that were already stopped once; the recorded flags also
    // show the order.
    f.registry.stopAll(true);
    for (const auto& m : f.members) EXPECT_EQ(m->stops, (std::vector<bool>{false, true}));
}

}  // namespace
