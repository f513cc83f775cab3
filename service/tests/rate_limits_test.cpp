// The rate limits, on a clock the test moves: the report of a failure that
// repeats with every request, the token bucket of the audit log's lines
// about unauthenticated requests, and the log listener's bucket per address.
#include "net/address_rate_limit.h"
#include "rate_limited_report.h"
#include "token_bucket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quv_service::AddressRateLimit;
using quv_service::RateLimitedReport;
using quv_service::TokenBucket;

TEST(RateLimitedReport, OneLinePerSubjectAndCauseAnIntervalThenTheCountLeftOut) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<std::string> lines;
    RateLimitedReport report(
        10s, [&](const std::string& line) { lines.push_back(line); }, [&] { return now; });
    report.report("7/3", "signing: gone", "token gone");
    report.report("7/3", "signing: gone", "token gone");
    report.report("7/3", "signing: gone", "token gone");
    report.report("7/4", "signing: gone", "other key");         // another subject
    report.report("7/3", "public key fetch: gone", "other cause");  // another cause
    now += 9s;
    report.report("7/3", "signing: gone", "token gone");
    ASSERT_EQ(lines, (std::vector<std::string>{"token gone", "other key", "other cause"}));
    now += 2s;
    report.report("7/3", "signing: gone", "token gone");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "token gone (3 more like it in the last 11 s)");
    now += 11s;
    report.report("7/3", "signing: gone", "token gone");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "token gone");  // nothing was left out meanwhile
}

TEST(TokenBucket, BurstThenTheAverageRateNeverMoreThanTheBurst) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    TokenBucket bucket(4.0, 3, [&] { return now; });  // a token every 250 ms
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take()) << i;
    EXPECT_FALSE(bucket.take());
    now += 249ms;
    EXPECT_FALSE(bucket.take());
    now += 2ms;
    EXPECT_TRUE(bucket.take());
    EXPECT_FALSE(bucket.take());
    now += 1h;
    int taken = 0;
    while (bucket.take()) ++taken;
    EXPECT_EQ(taken, 3);
}

TEST(AddressRateLimit, EachAddressHasItsBurstAndOnlyRecentAddressesAreKept) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    AddressRateLimit limit(10.0, 20, [&] { return now; });  // full again 2 s after its last use
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(limit.take("192.0.2.1")) << i;
    EXPECT_FALSE(limit.take("192.0.2.1"));
    EXPECT_TRUE(limit.take("192.0.2.2"));  // another address, another bucket

    // Many addresses at once: the table is swept, but an address that is
    // still being refused keeps its empty bucket.
    for (int i = 0; i < 10000; ++i) limit.take("10.0." + std::to_string(i));
    EXPECT_FALSE(limit.take("192.0.2.1"));

    // One new address a millisecond for 20 s: only those of the last few
    // seconds are kept.
    for (int i = 0; i < 20000; ++i) {
        now += 1ms;
        limit.take("10.1." + std::to_string(i));
    }
    EXPECT_LT(limit.tracked(), 10000u);
    EXPECT_TRUE(limit.take("192.0.2.1"));  // refilled meanwhile
}

}  // namespace
