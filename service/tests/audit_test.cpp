// The audit log on its own: durable chained lines, reopening, failures that
// refuse and recover, the rate limit, and the chain check.
#include "audit.h"
#include "quv/hex.h"
#include "quv/tlog/entry.h"
#include "quv/tlog/file_storage.h"
#include "quv/tlog/merkle.h"
#include "test_keys.h"
#include "transparency_log.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// While it lives, files this process writes may grow to `bytes` at most: a
// write past that fails (EFBIG; SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uintmax_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previous_);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit limit = old_;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        sigaction(SIGXFSZ, &previous_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct sigaction previous_ {};
    rlimit old_{};
};

using quv_service::AuditLog;
using quv_service::AuditOptions;
using quv_service::verifyAuditFiles;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readAll(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int verify(const std::vector<std::string>& files, std::string* report = nullptr) {
    std::string text;
    const int result = verifyAuditFiles(files, text);
    if (report != nullptr) *report = text;
    return result;
}

AuditOptions at(const std::string& path) {
    AuditOptions options;
    options.path = path;
    options.retryInterval = std::chrono::milliseconds(50);
    return options;
}

std::unique_ptr<AuditLog> opened(const AuditOptions& options) {
    auto log = std::make_unique<AuditLog>(options);
    std::string error;
    EXPECT_TRUE(log->open(error)) << error;
    return log;
}

bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(AuditLog, ConcurrentLinesAreEachWrittenOnceInOneIntactChain) {
    quv_test::TempDir dir;
    const std::string path = dir.file("audit.log");
    {
        auto log = opened(at(path));
        std::vector<std::thread> threads;
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 40; ++i) {
                    EXPECT_TRUE(log->append("request=test n=" + std::to_string(t * 1000 + i)));
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_TRUE(log->healthy());
    }
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 16u * 40u);
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        const auto from = line.find("n=");
        seen.insert(line.substr(from, line.find(' ', from) - from));
    }
    EXPECT_EQ(seen.size(), lines.size());
    std::string report;
    EXPECT_EQ(verify({path}, &report), 0) << report;
    EXPECT_NE(lines[0].find(" prev=" + std::string(64, '0')), std::string::npos) << lines[0];
}

// Each fault is a good log corrupted on purpose; the report names its line.
TEST(AuditVerify, FindsTheFirstChangedRemovedOrReorderedLineAndACutFile) {
    quv_test::TempDir dir;
    const std::string good = dir.file("good.log");
    {
        auto log = opened(at(good));
        for (int i = 1; i <= 6; ++i) ASSERT_TRUE(log->append("request=test n=" + std::to_string(i)));
    }
    const auto lines = linesOf(good);
    ASSERT_EQ(lines.size(), 6u);
    struct Case {
        const char* name;
        std::function<std::string(std::vector<std::string>&)> corrupt;  // returns the raw text
        const char* expected;
    };
    const auto join = [](const std::vector<std::string>& ls) {
        std::string text;
        for (const std::string& l : ls) text += l + "\n";
        return text;
    };
    const Case cases[] = {
        {"edited line",
         [&](std::vector<std::string>& ls) {
             ls[2].replace(ls[2].find("n=3"), 3, "n=9");
             return join(ls);
         },
         "line 4: does not follow line 3: line 3 was changed"},
        {"removed line",
         [&](std::vector<std::string>& ls) {
             ls.erase(ls.begin() + 3);
             return join(ls);
         },
         "line 4: does not follow line 3"},
        {"reordered lines",
         [&](std::vector<std::string>& ls) {
             std::swap(ls[1], ls[2]);
             return join(ls);
         },
         "line 2: out of order: it follows line 3"},
        {"chain field removed",
         [&](std::vector<std::string>& ls) {
             ls[4] = ls[4].substr(0, ls[4].find(" prev="));
             return join(ls);
         },
         "line 5: changed (no chain field)"},
        {"truncated last line",
         [&](std::vector<std::string>& ls) {
             const std::string text = join(ls);
             return text.substr(0, text.size() - 20);
         },
         "the file is cut: line 6 has no end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> copy = lines;
        const std::string bad = dir.file(std::string("bad.log"));
        {
            std::ofstream out(bad, std::ios::binary | std::ios::trunc);
            out << c.corrupt(copy);
        }
        std::string report;
        EXPECT_EQ(verify({bad}, &report), 1);
        EXPECT_NE(report.find(c.expected), std::string::npos) << report;
    }
    std::string report;
    EXPECT_EQ(verify({good}, &report), 0) << report;
    EXPECT_NE(report.find("6 lines, chain intact"), std::string::npos) << report;
    EXPECT_EQ(verify({dir.file("missing.log")}), 2);
}

TEST(AuditLog, ChainGoesOnAfterReopeningRotationAndRemoval) {
    quv_test::TempDir dir;
    const std::string path = dir.file("audit.log");
    const std::string rotated = dir.file("audit.log.1");
    const std::string removed = dir.file("audit.log.removed");
    opened(at(path))->append("request=test n=1");
    auto log = opened(at(path));  // a restart: the chain continues from the file's last line
    ASSERT_TRUE(log->append("request=test n=2"));
    std::string report;
    EXPECT_EQ(verify({path}, &report), 0) << report;

    // Rotation: rename, then reopen (SIGHUP); the new file chains to the old.
    ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
    // The renamed log is noticed at the next line already; SIGHUP makes it certain.
    ASSERT_TRUE(log->append("request=test n=3"));
    log->reopen();
    ASSERT_TRUE(log->append("request=test n=4"));
    EXPECT_EQ(verify({rotated, path}, &report), 0) << report;
    EXPECT_EQ(linesOf(rotated).size() + linesOf(path).size(), 4u);

    // A removed log is not written on silently: the next line opens a new one.
    ASSERT_EQ(std::rename(path.c_str(), removed.c_str()), 0);
    const auto before = linesOf(removed).size();
    ::unlink(removed.c_str());
    ASSERT_TRUE(log->append("request=test n=5"));
    ASSERT_EQ(linesOf(path).size(), 1u);
    EXPECT_NE(linesOf(path)[0].find("n=5"), std::string::npos);
    EXPECT_GE(before, 1u);
    // The new file continues the chain of the removed one: alone it is intact
    // but does not start a chain.
    EXPECT_EQ(verify({path}, &report), 0) << report;
    EXPECT_NE(report.find("continues an earlier file"), std::string::npos) << report;
    EXPECT_EQ(verify({rotated, path}), 1);  // the removed file's lines are missing between
}

TEST(AuditLog, CreatesItsFileForItsOwnUserOrItsGroup) {
    quv_test::TempDir dir;
    const mode_t old = ::umask(0);
    struct Case {
        const char* name;
        std::optional<gid_t> group;
        mode_t mode;
    };
    const Case cases[] = {{"no group", std::nullopt, 0600}, {"a group", ::getgid(), 0640}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuditOptions options = at(dir.file(std::string(c.name) + ".log"));
        options.group = c.group;
        ASSERT_TRUE(opened(options)->append("request=test"));
        struct stat st {};
        ASSERT_EQ(::stat(options.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    ::umask(old);
}

TEST(AuditLog, RefusesOnAFullDeviceAndCountsIt) {
    auto log = opened(at("/dev/full"));
    EXPECT_FALSE(log->append("request=test"));
    EXPECT_FALSE(log->healthy());
    EXPECT_FALSE(log->append("request=test"));
    EXPECT_GE(log->failures(), 2u);
}

// The log's folder disappears (an unwritable log); the log is unhealthy until
// the folder is back, then recovers by itself, without any request.
TEST(AuditLog, RecoversByItselfWhenWritableAgain) {
    quv_test::TempDir dir;
    const std::string folder = dir.file("logs");
    const std::string moved = dir.file("logs-away");
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/audit.log";
    auto log = opened(at(path));
    ASSERT_TRUE(log->append("request=test n=1"));
    ASSERT_EQ(std::rename(folder.c_str(), moved.c_str()), 0);
    EXPECT_FALSE(log->append("request=test n=2"));
    EXPECT_FALSE(log->healthy());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(log->healthy());
    ASSERT_EQ(std::rename(moved.c_str(), folder.c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return log->healthy(); }));
    ASSERT_TRUE(log->append("request=test n=3"));
    const auto lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("event=audit-resumed"), std::string::npos) << lines[1];
    EXPECT_EQ(readAll(path).find("n=2"), std::string::npos);
    std::string report;
    EXPECT_EQ(verify({path}, &report), 0) << report;
}

// A file-size limit (a full file system): a batch that fits only in part
// leaves nothing behind, and the chain stays intact.
TEST(AuditLog, LeavesNoPartOfAFailedLine) {
    quv_test::TempDir dir;
    const std::string path = dir.file("audit.log");
    auto log = opened(at(path));
    ASSERT_TRUE(log->append("request=test n=1"));
    const auto size = std::filesystem::file_size(path);
    bool written = false;
    {
        const FileSizeLimit limit(size + 40);  // half a line more
        written = log->append("request=test n=2");
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_TRUE(waitFor([&] { return log->healthy(); }));
    ASSERT_TRUE(log->append("request=test n=3"));
    std::string report;
    EXPECT_EQ(verify({path}, &report), 0) << report;
}

// A transparency log of its own in `directory`, made as log-init makes one.
std::unique_ptr<quv_service::TransparencyLog> newTransparencyLog(const std::string& directory) {
    quv::ossl::PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    quv::ossl::Bio bio(BIO_new(BIO_s_mem()));
    char* data = nullptr;
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return nullptr;
    }
    const long length = BIO_get_mem_data(bio.get(), &data);
    quv_service::TransparencyLogConfig config;
    config.origin = config.keyName = "signing.example.com/log";
    config.directory = directory;
    std::string error;
    config.signer = quv::tlog::NoteSigner::fromPem(std::string(data, static_cast<std::size_t>(length)),
                                                   config.keyName, error);
    std::string report;
    if (!config.signer ||
        !quv::tlog::initLogDirectory(directory, std::nullopt,
                                     {config.origin, config.signer->verifierKey()}, report, error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    auto log = quv_service::TransparencyLog::open(config, std::nullopt, error);
    if (!log || !log->start(error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return log;
}

// A request's transparency log entry goes with its audit line: both are
// durable when append returns true, the line names the entry, and when the
// entry cannot be written the line is not written either (the request is
// refused); that makes the transparency log unhealthy, not the audit log,
// until entries can be written again.
TEST(AuditLog, LinesWithALogEntryAreWrittenWithItOrNotAtAll) {
    quv_test::TempDir dir;
    const std::string path = dir.file("audit.log");
    std::string error;
    auto tlog = newTransparencyLog(dir.file("tlog"));
    ASSERT_TRUE(tlog);
    auto log = opened(at(path));
    log->attachTransparencyLog(tlog.get());
    quv::tlog::Entry entry;
    entry.time = "2026-12-31T15:07:36.123Z";
    entry.spid = 7;
    entry.keyId = 3;
    entry.hexId = "0123456789abcdef01234567";
    std::string line;
    ASSERT_TRUE(quv::tlog::formatEntry(entry, line, error)) << error;
    const quv::tlog::Hash leaf = quv::tlog::leafHash(line);
    const std::string leafHex = quv::hex::encode(leaf.data(), leaf.size());

    ASSERT_TRUE(log->append("request=sign n=1", line));
    EXPECT_EQ(tlog->store().size(), 1u);
    EXPECT_NE(readAll(path).find(" logIndex=0 logLeaf=" + leafHex + " prev="), std::string::npos);
    const auto size = std::filesystem::file_size(path);
    const auto entriesSize = std::filesystem::file_size(dir.file("tlog/entries"));
    bool written = false;
    {
        // The entries cannot grow (they are written first).
        const FileSizeLimit limit(entriesSize);
        written = log->append("request=sign n=2", line);
        EXPECT_FALSE(tlog->healthy());
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_EQ(tlog->store().size(), 1u);
    EXPECT_TRUE(log->healthy());
    EXPECT_EQ(log->failures(), 0u);
    EXPECT_NE(tlog->metricsText().find("quv_tlog_write_failures_total 1\n"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return tlog->healthy(); }));
    ASSERT_TRUE(log->append("request=sign n=3", line));
    EXPECT_EQ(tlog->store().size(), 2u);
    EXPECT_NE(readAll(path).find(" logIndex=1 logLeaf=" + leafHex + " prev="), std::string::npos);
    std::string report;
    EXPECT_EQ(verify({path}, &report), 0) << report;
    EXPECT_EQ(quv::tlog::verifyLogDirectory(dir.file("tlog"), nullptr, "", report), 0) << report;

    // The entries the audit lines name, read back from the end.
    std::map<std::uint64_t, std::string> named;
    bool complete = false;
    ASSERT_TRUE(quv_service::auditedLogEntries(path, 0, 1 << 20, named, complete, error)) << error;
    EXPECT_TRUE(complete);
    EXPECT_EQ(named, (std::map<std::uint64_t, std::string>{{0, leafHex}, {1, leafHex}}));
    ASSERT_TRUE(quv_service::auditedLogEntries(path, 1, 1 << 20, named, complete, error)) << error;
    EXPECT_EQ(named.count(1), 1u);

    // No log attached: a line with an entry cannot be written.
    auto unattached = opened(at(dir.file("other.log")));
    EXPECT_FALSE(unattached->append("request=sign n=4", line));
}

TEST(AuditLog, RemovesAPartialLineLeftByACrashAtOpen) {
    quv_test::TempDir dir;
    const std::string path = dir.file("audit.log");
    opened(at(path))->append("request=test n=1");
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "2026-12-31T00:00:00Z request=test n=2 pr";
    }
    ASSERT_TRUE(opened(at(path))->append("request=test n=3"));
    EXPECT_EQ(linesOf(path).size(), 2u);
    std::string report;
    EXPECT_EQ(verify({path}, &report), 0) << report;
}

TEST(AuditLog, RateLimitsLinesAboutUnauthenticatedRequestsAndCountsTheRest) {
    quv_test::TempDir dir;
    AuditOptions options = at(dir.file("audit.log"));
    options.unauthenticatedBurst = 5;
    options.unauthenticatedPerSecond = 20;  // a token every 50 ms
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    options.clock = [&now] { return now; };
    auto log = opened(options);
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(log->appendUnauthenticated("request=noise"));
    EXPECT_EQ(linesOf(options.path).size(), 5u);
    EXPECT_EQ(log->suppressed(), 20u);
    // Authenticated lines are never held back.
    EXPECT_TRUE(log->append("request=test"));
    now += std::chrono::milliseconds(49);  // not yet a whole token
    EXPECT_TRUE(log->appendUnauthenticated("request=noise"));
    EXPECT_EQ(linesOf(options.path).size(), 6u);
    EXPECT_EQ(log->suppressed(), 21u);
    now += std::chrono::milliseconds(2);
    EXPECT_TRUE(log->appendUnauthenticated("request=noise"));
    auto lines = linesOf(options.path);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_NE(lines.back().find("suppressedBefore=21"), std::string::npos) << lines.back();
    // A long pause refills the bucket to its burst, no more.
    now += std::chrono::hours(1);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(log->appendUnauthenticated("request=noise"));
    lines = linesOf(options.path);
    EXPECT_EQ(lines.size(), 12u);
    EXPECT_EQ(log->suppressed(), 22u);
}

}  // namespace
