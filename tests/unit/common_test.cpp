// What every component shares: the never-prompting pass-phrase callback, the
// secret string, the table of the service's status words and the group
// commit (base64 is in base64_test.cpp).
#include "quv/group_commit.h"
#include "quv/passphrase.h"
#include "quv/secret_string.h"
#include "quv/service_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(NeverPromptingPassphrase, GivesThePhraseOrNothing) {
    struct Case {
        const char* name;
        std::string phrase;
        bool given;  // false: userdata is null
        int size;
        int expected;
    };
    const Case cases[] = {
        {"no pass phrase", "", false, 64, 0},
        {"a pass phrase", "secret", true, 64, 6},
        {"exactly the buffer", "secret", true, 6, 6},
        {"longer than the buffer", "secret", true, 5, 0},
        {"an embedded NUL is refused, not cut", std::string("sec\0ret", 7), true, 64, 0},
        {"no buffer", "secret", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buf[64] = {};
        const int n = quv::neverPromptingPassphrase(
            buf, c.size, 0, c.given ? const_cast<std::string*>(&c.phrase) : nullptr);
        EXPECT_EQ(n, c.expected);
        if (n > 0) {
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), c.phrase);
        }
    }
}

TEST(NeverPromptingPassphrase, NotsetMeansNoPassPhrase) {
    const std::string notset = "NOTSET", other = "NOTSETX", lower = "notset";
    EXPECT_EQ(quv::passphraseArgument(notset), nullptr);
    EXPECT_EQ(quv::passphraseArgument(other), &other);
    EXPECT_EQ(quv::passphraseArgument(lower), &lower);
}

TEST(SecretString, AssignReplacesAndWipeEmpties) {
    quv::SecretString secret;
    EXPECT_TRUE(secret.empty());
    secret.assign("first-secret", 12);
    secret.assign("pin", 3);
    EXPECT_EQ(secret.value(), "pin");
    secret.wipe();
    EXPECT_TRUE(secret.empty());
}

TEST(ServiceStatusTable, NamesAndMessagesByWord) {
    namespace st = quv::service_status;
    EXPECT_STREQ(st::name(st::kUnknownKey), "UnknownKey");
    EXPECT_EQ(st::kUnknownKey, 0x00050002u);
    EXPECT_STREQ(st::message(0x00050002u), "SPID + KeyID combination is unknown");
    EXPECT_EQ(st::name(0x11111111u), nullptr);
    EXPECT_STREQ(st::message(0x11111111u), "General signing error");
}

// Threads that submit while a batch is committed go together into a later
// one, each item is committed once, and every item gets its batch's result:
// here a batch fails whole when it holds an odd item.
TEST(GroupCommit, BatchesCommitWholeOrNotAtAll) {
    std::mutex mutex;
    std::condition_variable release;
    bool open = false;
    std::atomic<int> started{0};
    std::vector<std::pair<std::vector<int>, bool>> batches;  // items, result
    quv::GroupCommit<int> group([&](const std::vector<int*>& batch) {
        std::unique_lock<std::mutex> lock(mutex);
        // The first batch waits until the others are under way behind it.
        release.wait(lock, [&] { return open; });
        std::vector<int> values;
        bool allEven = true;
        for (const int* item : batch) {
            values.push_back(*item);
            allEven = allEven && *item % 2 == 0;
        }
        batches.emplace_back(values, allEven);
        return allEven;
    });
    constexpr int kThreads = 9;
    std::vector<int> items(kThreads);
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        items[t] = t;
        threads.emplace_back([&, t] {
            ++started;
            results[t] = group.submit(items[t]) ? 1 : 0;
        });
    }
    while (started.load() < kThreads) std::this_thread::yield();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    release.notify_all();
    for (std::thread& thread : threads) thread.join();
    std::vector<int> seen(kThreads, 0);
    for (const auto& [values, result] : batches) {
        for (const int v : values) {
            ++seen[v];
            EXPECT_EQ(results[v], result ? 1 : 0) << "item " << v;
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], 1) << "item " << t;
}

// An exception from the commit fails its batch and reaches only the thread
// that ran it; the next batch runs as usual.
TEST(GroupCommit, AnExceptionFailsItsBatchOnly) {
    bool throwNext = true;
    quv::GroupCommit<int> group([&](const std::vector<int*>&) {
        if (throwNext) {
            throwNext = false;
            throw std::runtime_error("disk on fire");
        }
        return true;
    });
    int item = 1;
    EXPECT_THROW(group.submit(item), std::runtime_error);
    EXPECT_TRUE(group.submit(item));
}

// A patient item starts no batch while it may wait: it rides with the next
// one an urgent submitter starts, and commits alone only once its patience
// is over.
TEST(GroupCommit, PatientItemsRideWithTheNextBatch) {
    std::mutex mutex;
    std::vector<std::vector<int>> batches;
    quv::GroupCommit<int> group([&](const std::vector<int*>& batch) {
        std::vector<int> values;
        for (const int* item : batch) values.push_back(*item);
        const std::lock_guard<std::mutex> lock(mutex);
        batches.push_back(values);
        return true;
    });
    // Alone: committed by itself after its patience.
    int lone = 1;
    EXPECT_TRUE(group.submit(lone, std::chrono::milliseconds(20)));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], std::vector<int>{1});
    // With an urgent item submitted meanwhile: both in the urgent one's batch.
    int patient = 2;
    std::thread waiting([&] { EXPECT_TRUE(group.submit(patient, std::chrono::seconds(60))); });
    while (group.waiting() == 0) std::this_thread::yield();
    int urgent = 3;
    EXPECT_TRUE(group.submit(urgent));
    waiting.join();
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(batches.size(), 2u) << "the patient item started a batch of its own";
    EXPECT_EQ(batches[1], (std::vector<int>{2, 3}));
}

}  // namespace
