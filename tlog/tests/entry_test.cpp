// The entry line: what the service writes, the parser reads back, and the
// parser refuses every line that is not exactly of that form.
#include <gtest/gtest.h>

#include <chrono>

#include "quv/tlog/entry.h"
#include "tlog_test_support.h"

namespace {

TEST(Entry, FormatsAndParsesBack) {
    const quv::tlog::Entry entry = tlog_test::entryNumber(5);
    std::string line;
    std::string error;
    ASSERT_TRUE(quv::tlog::formatEntry(entry, line, error)) << error;
    EXPECT_EQ(line,
              "quv-tlog/1 2026-12-31T15:07:36.123Z spid=7 keyId=2 hexId=0a1b2c3d4e5f60718293a4b5 "
              "data=" + quv::hex::encode(entry.dataSha256.data(), 32) +
                  " sig=" + quv::hex::encode(entry.signatureSha256.data(), 32) +
                  " cert=" + quv::hex::encode(entry.certificateSha256.data(), 32));
    quv::tlog::Entry parsed;
    ASSERT_TRUE(quv::tlog::parseEntry(line, parsed, error)) << error;
    EXPECT_EQ(parsed.time, entry.time);
    EXPECT_EQ(parsed.spid, entry.spid);
    EXPECT_EQ(parsed.keyId, entry.keyId);
    EXPECT_EQ(parsed.hexId, entry.hexId);
    EXPECT_EQ(parsed.dataSha256, entry.dataSha256);
    EXPECT_EQ(parsed.signatureSha256, entry.signatureSha256);
    EXPECT_EQ(parsed.certificateSha256, entry.certificateSha256);
    for (const char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << int(c);
    EXPECT_LE(line.size(), quv::tlog::kMaxEntryLength);
}

TEST(Entry, TimeIsUtcWithMilliseconds) {
    // 2026-12-31T15:07:36.123Z: 1798729656 s after the epoch (date -u -d @1798729656).
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1798729656123));
    EXPECT_EQ(quv::tlog::entryTime(when), "2026-12-31T15:07:36.123Z");
    const auto epoch = std::chrono::system_clock::time_point(std::chrono::milliseconds(7));
    EXPECT_EQ(quv::tlog::entryTime(epoch), "1970-01-01T00:00:00.007Z");
}

TEST(Entry, StrictParserRefusesEveryOtherShape) {
    const std::string good = tlog_test::lineNumber(1);
    const std::string digest(64, 'a');
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string line = good;
        const std::size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return line.replace(at, from.size(), to);
    };
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"empty", ""},
        {"another version", replaced("quv-tlog/1", "quv-tlog/2")},
        {"trailing newline", good + "\n"},
        {"trailing space", good + " "},
        {"double space", replaced(" spid=", "  spid=")},
        {"extra field", good + " more=1"},
        {"time without milliseconds", replaced("36.123Z", "36Z")},
        {"time with month 13", replaced("2026-12-", "2026-13-")},
        {"time not UTC", replaced(".123Z", ".123+")},
        {"spid with leading zero", replaced("spid=7", "spid=07")},
        {"spid beyond 32 bits", replaced("spid=7", "spid=4294967296")},
        {"spid negative", replaced("spid=7", "spid=-7")},
        {"fields swapped", replaced("spid=7 keyId=1", "keyId=1 spid=7")},
        {"field renamed", replaced("keyId=", "keyid=")},
        {"hexId of 32 digits", replaced("0a1b2c3d4e5f60718293a4b5", std::string(32, 'a'))},
        {"hexId not hex", replaced("0a1b2c3d4e5f60718293a4b5", "0a1b2c3d4e5f60718293a4bg")},
        {"digest in upper case", replaced("cert=", "cert=A") .substr(0, good.size())},
        {"digest short", good.substr(0, good.size() - 1)},
        {"digest long", good + "0"},
        {"control character", replaced("spid=7", "spid=7\t")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quv::tlog::Entry entry;
        std::string error;
        EXPECT_FALSE(quv::tlog::parseEntry(c.line, entry, error));
        EXPECT_FALSE(error.empty());
    }
    // The formatter refuses what the parser would.
    quv::tlog::Entry bad = tlog_test::entryNumber(1);
    bad.hexId = "xyz";
    std::string line;
    std::string error;
    EXPECT_FALSE(quv::tlog::formatEntry(bad, line, error));
    bad = tlog_test::entryNumber(1);
    bad.time = "yesterday";
    EXPECT_FALSE(quv::tlog::formatEntry(bad, line, error));
}

}  // namespace
