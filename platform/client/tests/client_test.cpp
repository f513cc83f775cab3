// The Client layer on its own: its status words for local failures, the
// service's words passed through, buffer limits and connection reuse, against
// stand-in servers on loopback.
#include "quv/base64.h"
#include "quv_client.h"
#include "service_fixture.h"
#include "stand_in.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <pthread.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using quv_client_test::StandIn;
using quv_client_test::StandInReply;
using quv_service_test::Pki;

// The certificates, keys and folder that the tests share are made on the first call and kept until
// the process ends. The case tables below reach this only through lambdas, so nothing is built
// while globals are being initialised.
Pki& pki() {
    static Pki instance;
    return instance;
}

std::string base64(const std::vector<std::uint8_t>& bytes) { return quv::base64::encode(bytes); }

// Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
// the text has been handed to the system before a following call reads the file.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What one call gave back: its return value, where 0 is success, and the status word as it stood
// afterwards, written or not.
struct Outcome {
    std::int32_t rc;
    std::uint32_t status;
};

// Runs one sign_binary call with fixed ids and `dataSize` bytes of 0x42. Null `sigSize` or
// `signature` means the test doesn't care about that output. A given `sigSize` is used in both
// directions: the buffer size going in, the signature's length coming out on success.
Outcome sign(const std::string& file1, const std::string& file2, const std::string& param,
             std::uint32_t* sigSize = nullptr, const char* hexId = "00aa",
             std::vector<std::uint8_t>* signature = nullptr, std::size_t dataSize = 4) {
    const std::int32_t spid = 1;
    const std::int32_t keyId = 2;
    const std::vector<std::uint8_t> data(dataSize, 0x42);
    const auto length = static_cast<std::uint32_t>(data.size());
    // Starts as 256 zero bytes, so a test can tell an untouched buffer from one that was partly
    // filled.
    std::vector<std::uint8_t> sig(256);
    std::uint32_t size = 256;
    std::vector<std::uint8_t> extra(2048);
    std::uint32_t extraSize = 2048;
    // A marker that no failure case expects. If it is still there after the call, the layer did
    // not write the status word, which is what the tests demand of a success.
    std::uint32_t status = 0x11111111u;
    const std::int32_t rc =
        sign_binary(hexId, &spid, &keyId, data.data(), &length, sig.data(), sigSize ? sigSize : &size,
                    extra.data(), &extraSize, file1.c_str(), param.c_str(), file2.c_str(), &status);
    // Copied after failures too, and at the full 256 bytes whatever length was reported, so
    // callers can check what a refused call left in the buffer.
    if (signature != nullptr) *signature = sig;
    return {rc, status};
}

StandInReply replyWith(std::string body, int status = 200) {
    StandInReply reply;
    reply.body = std::move(body);
    reply.status = status;
    return reply;
}

// The body of a successful signing reply: status 0 and the bytes in base64. Tests also send it
// where the call has to fail, to show that a good body alone is not enough.
std::string signatureReply(const std::vector<std::uint8_t>& bytes) {
    return "{\"status\":0,\"signature\":\"" + base64(bytes) + "\"}";
}

class FakeReply : public testing::Test {
protected:
    std::string configFor(const StandIn& fake, const std::string& name) {
        return pki().clientConfig(name, fake.port(), pki().caCert);
    }
};

TEST_F(FakeReply, ServiceStatusWordsPassThrough) {
    // The reply carries the word in decimal: 65540 is 65536 + 4, or 0x00010004, the value expected
    // below.
    StandIn fake(pki().serverCert, pki().serverKey, replyWith("{\"status\":65540}"));
    const Outcome out = sign(configFor(fake, "pass"), pki().clientA, "NOTSET");
    EXPECT_NE(out.rc, 0);
    EXPECT_EQ(out.status, 0x00010004u);
    EXPECT_EQ(std::string(last_failure_cause()),
              "answered by the service at 127.0.0.1:" + std::to_string(fake.port()));
}

TEST_F(FakeReply, SignatureLongerThanTheBufferIsRefused) {
    // 300 bytes against the 256-byte buffer that sign() offers, so the reply itself is well formed
    // and only its length is at fault.
    const std::vector<std::uint8_t> big(300, 0x5A);
    StandIn fake(pki().serverCert, pki().serverKey, replyWith(signatureReply(big)));
    std::uint32_t size = 256;
    std::vector<std::uint8_t> sig;
    const Outcome out = sign(configFor(fake, "big"), pki().clientA, "NOTSET", &size, "00aa", &sig);
    EXPECT_NE(out.rc, 0);
    EXPECT_EQ(out.status, 0x00010003u);
    // The size stays at the caller's 256 rather than reporting the 300 that would be needed, and
    // the buffer is still all zeros: no truncated signature is handed out.
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(sig, std::vector<std::uint8_t>(256, 0));
    EXPECT_STREQ(last_failure_cause(), "the service's signature is longer than the caller's 256-byte buffer");
}

TEST_F(FakeReply, SuccessReportsTheLengthAndLeavesTheStatusWord) {
    const std::vector<std::uint8_t> bytes = {9, 8, 7, 6, 5};
    StandIn fake(pki().serverCert, pki().serverKey, replyWith(signatureReply(bytes)));
    std::uint32_t size = 256;
    std::vector<std::uint8_t> sig;
    // Fails on purpose first, so that there is a cause to forget. Without this call the empty
    // cause checked after the success would prove nothing.
    EXPECT_NE(sign(configFor(fake, "ok"), pki().clientA, "NOTSET", &size, "not-hex").rc, 0);
    EXPECT_STRNE(last_failure_cause(), "");
    const Outcome out = sign(configFor(fake, "ok"), pki().clientA, "NOTSET", &size, "00aa", &sig);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.status, 0x11111111u);
    EXPECT_STREQ(last_failure_cause(), "") << "a success forgets the last failure's cause";
    // The size has gone from the capacity, 256, to the signature's length, 5. Only those five
    // bytes are compared, since `sig` is always 256 long.
    ASSERT_EQ(size, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sig.begin()));
}

TEST_F(FakeReply, ConcurrentCallsReuseTheirConnections) {
    // The permissions text is a JSON string that itself looks like a dictionary with single
    // quotes. The caller must receive it character for character, not parsed or re-quoted.
    StandIn fake(pki().serverCert, pki().serverKey,
                 replyWith("{\"status\":0,\"permissions\":\"{'a': 1}\"}"));
    const std::string config = configFor(fake, "reuse");
    const int before = fake.handshakes();
    for (int i = 0; i < 20; ++i) {
        const char* text = nullptr;
        std::uint32_t status = 0;
        ASSERT_EQ(fetch_user_permissions(&text, config.c_str(), "NOTSET",
                                         pki().clientA.c_str(), &status),
                  0);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "{'a': 1}");
    }
    // Twenty calls in sequence, one TLS handshake: the first call opens the connection and the
    // other nineteen reuse it.
    EXPECT_EQ(fake.handshakes() - before, 1);

    // Several threads at once: each gets its own connection, reused after.
    constexpr int kThreads = 4;
    // One counter per thread. Each thread touches only its own element and the totals are read
    // after the joins, so no lock is needed.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const char* text = nullptr;
                std::uint32_t status = 0;
                if (fetch_user_permissions(&text, config.c_str(), "NOTSET",
                                           pki().clientA.c_str(), &status) == 0 &&
                    std::string(text) == "{'a': 1}") {
                    ++good[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int count : good) EXPECT_EQ(count, 10);
    // An upper bound, not an exact count: the connection left from the first part plus at most one
    // new one per thread, 5 in all. Threads that happen not to overlap can share, which makes the
    // number smaller.
    EXPECT_LE(fake.handshakes() - before, 1 + kThreads);
}

// A reply other than HTTP 200 is a failure of the service, whatever its body.
struct HttpStatusCase {
    int httpStatus;
    std::uint32_t status;
};

TEST_F(FakeReply, AnHttpStatusOtherThan200FailsWithAServiceWord) {
    // 413 has a word of its own; the other statuses share the general one for a failed service.
    const HttpStatusCase cases[] = {
        {503, 0xFFFF0003u}, {500, 0xFFFF0003u}, {404, 0xFFFF0003u}, {413, 0x00040001u}};
    for (const HttpStatusCase& c : cases) {
        // The body is a complete, valid signature reply, so the HTTP status is the only thing that
        // can make the call fail.
        StandIn fake(pki().serverCert, pki().serverKey,
                     replyWith(signatureReply(std::vector<std::uint8_t>(256, 1)), c.httpStatus));
        const Outcome out = sign(configFor(fake, "http" + std::to_string(c.httpStatus)),
                                 pki().clientA, "NOTSET");
        EXPECT_NE(out.rc, 0) << c.httpStatus;
        EXPECT_EQ(out.status, c.status) << c.httpStatus;
    }
}

// HTTP 503 with Retry-After says the service did not process the request
// (busy, stopping, its audit log down): the call tries again on new
// connections (behind a balancer they reach other instances) while time
// remains, five tries in all, and ends with the service's word when it gave
// one. Without Retry-After a 503 is an answer like any other.
struct NotProcessedCase {
    // `tries` is both the number of requests and the number of handshakes expected, because each
    // try must use a fresh connection. `headers` holds raw header lines, each with its line
    // ending.
    const char* name;
    std::string headers;
    std::string body;
    int tries;
    std::uint32_t status;
};

TEST_F(FakeReply, ARequestTheServiceDidNotProcessIsTriedAgainOnNewConnections) {
    // 4294901761 is 0xFFFF0001 in decimal. "audit" ends with that word because the service gave
    // it, while "busy" has no status in its body and gets the general 0xFFFF0003.
    // "never-a-success" says status 0 under a 503, which must not count as a signature. The last
    // case has the same body as the first but no Retry-After, so it is tried once.
    const NotProcessedCase cases[] = {
        {"audit", "Retry-After: 1\r\n", "{\"status\":4294901761}", 5, 0xFFFF0001u},
        {"busy", "Retry-After: 1\r\n", "{\"error\":\"busy\"}", 5, 0xFFFF0003u},
        {"never-a-success", "Retry-After: 1\r\n", signatureReply(std::vector<std::uint8_t>(256, 1)),
         5, 0xFFFF0003u},
        {"no-retry-after", "", "{\"status\":4294901761}", 1, 0xFFFF0001u},
    };
    for (const NotProcessedCase& c : cases) {
        SCOPED_TRACE(c.name);
        StandInReply reply = replyWith(c.body, 503);
        reply.headers = c.headers;
        StandIn fake(pki().serverCert, pki().serverKey, reply);
        const Outcome out =
            sign(configFor(fake, std::string("not-processed-") + c.name), pki().clientA, "NOTSET");
        EXPECT_NE(out.rc, 0);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(fake.requests(), c.tries);
        // Equal to the number of requests: a retry over the same pooled connection would show up
        // here as fewer handshakes than tries.
        EXPECT_EQ(fake.handshakes(), c.tries);
    }
}

// Every disposition of the process and the calling thread's signal state.
struct SignalState {
    // Entry i belongs to signal i + 1, since signal numbers start at 1.
    std::vector<struct sigaction> actions;
    sigset_t mask;
    bool pipePending = false;

    static SignalState now() {
        SignalState state;
        for (int signal = 1; signal < NSIG; ++signal) {
            // Zeroed first, because sigaction refuses some numbers (glibc keeps a few for itself).
            // Such an entry then holds zeros in both snapshots and compares equal.
            struct sigaction action {};
            sigaction(signal, nullptr, &action);
            state.actions.push_back(action);
        }
        // With a null new set the call changes nothing and only reads the calling thread's mask. A
        // snapshot therefore has to be taken on the thread that makes the client calls.
        pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
        sigset_t pending;
        sigpending(&pending);
        state.pipePending = sigismember(&pending, SIGPIPE) == 1;
        return state;
    }
};

// Compares handlers, flags and masks signal by signal, since a sigset_t has no portable comparison
// of its own. For SIGPIPE it also demands that none is left pending: one held back by a block
// would strike the host as soon as it unblocked the signal.
void expectSame(const SignalState& before, const SignalState& after) {
    for (std::size_t i = 0; i < before.actions.size(); ++i) {
        EXPECT_EQ(before.actions[i].sa_handler, after.actions[i].sa_handler) << "signal " << i + 1;
        EXPECT_EQ(before.actions[i].sa_flags, after.actions[i].sa_flags) << "signal " << i + 1;
    }
    for (int signal = 1; signal < NSIG; ++signal) {
        EXPECT_EQ(sigismember(&before.mask, signal), sigismember(&after.mask, signal))
            << "signal " << signal;
    }
    EXPECT_FALSE(after.pipePending);
}

// The service closes the pooled connection (its keep-alive ran out) between
// two calls. The layer writes into the closed connection, which raises
// SIGPIPE: with the signal at its default disposition, as in most hosts, it
// must not end the process, and the call succeeds on a new connection.
TEST_F(FakeReply, AConnectionClosedByTheServiceRaisesNoSignalAndIsReplaced) {
    // The test runner may have SIGPIPE ignored, in which case a write to a closed connection just
    // returns an error and the test would pass without showing anything. The old disposition is
    // kept in `hostAction` and put back at the end.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    struct sigaction hostAction {};
    ASSERT_EQ(sigaction(SIGPIPE, &defaultAction, &hostAction), 0);
    // Taken after SIGPIPE was set to its default, so the comparison at the end also proves that
    // the layer left that default in place.
    const SignalState before = SignalState::now();

    const std::vector<std::uint8_t> bytes(256, 0x33);
    StandIn fake(pki().serverCert, pki().serverKey, replyWith(signatureReply(bytes)));
    const std::string config = configFor(fake, "expiry");
    // The first write after the peer has closed can still succeed; it is a later one that raises
    // SIGPIPE. A small request might go out in a single write and miss the case.
    constexpr std::size_t kDataSize = 1u << 20;  // written in many pieces
    std::vector<std::uint8_t> sig;
    // Opens the connection that the first round then finds closed.
    ASSERT_EQ(sign(config, pki().clientA, "NOTSET", nullptr, "00aa", &sig, kDataSize).rc, 0);
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        // Closes the connection left by the previous call, so each round starts with a dead one in
        // the pool.
        fake.closeIdle();
        const Outcome out = sign(config, pki().clientA, "NOTSET", nullptr, "00aa", &sig, kDataSize);
        EXPECT_EQ(out.rc, 0) << "round " << round << std::hex << " status " << out.status;
        EXPECT_EQ(out.status, 0x11111111u);
        EXPECT_EQ(sig, bytes);
    }
    // One handshake for the first call and one for each of the five rounds, 6 in all. The request
    // count is the same, so a try on a closed connection never reached the service as a request
    // and no request was answered twice.
    EXPECT_EQ(fake.handshakes(), 1 + kRounds);
    EXPECT_EQ(fake.requests(), 1 + kRounds);
    expectSame(before, SignalState::now());
    sigaction(SIGPIPE, &hostAction, nullptr);
}

// The highest resident size the process has had so far, which Linux reports in KiB. It never goes
// down, so a difference of two readings shows only growth beyond the earlier peak, even if that
// memory has been freed since.
long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A service that declares or sends a reply body above the layer's 1 MiB limit:
// refused (as a malformed reply) while reading, so the host's memory grows by
// far less than the reply.
TEST_F(FakeReply, AReplyAboveTheLimitIsRefusedWhileRead) {
    // 256 × 1 048 576 bytes, which is 256 times the limit: reading even a part of it into memory
    // would stand out clearly in the peak.
    constexpr std::uint64_t kHuge = 256ull << 20;
    StandInReply declared;
    declared.declaredLength = kHuge;
    StandInReply chunked;
    chunked.chunked = true;
    chunked.chunkedLimit = kHuge;
    StandInReply justAbove;
    // The edge of the limit: 1 048 577 bytes, one more than is allowed.
    justAbove.declaredLength = (1u << 20) + 1;
    const struct {
        const char* name;
        StandInReply reply;
    } cases[] = {{"declared", declared}, {"chunked", chunked}, {"justAbove", justAbove}};
    for (const auto& c : cases) {
        StandIn fake(pki().serverCert, pki().serverKey, c.reply);
        const long before = peakResidentKiB();
        const Outcome out = sign(configFor(fake, std::string("large-") + c.name), pki().clientA,
                                 "NOTSET");
        const long grown = peakResidentKiB() - before;
        EXPECT_NE(out.rc, 0) << c.name;
        EXPECT_EQ(out.status, 0xFFFF0003u) << c.name;
        // The limit, the layer's buffers and the stand-in's own: far below
        // the 256 MiB offered.
        EXPECT_LT(grown, 24 * 1024) << c.name << ": peak grew by " << grown << " KiB";
        // Shows that the layer gives up on the connection instead of reading the rest and throwing
        // it away. The slack leaves room for data already in socket buffers when the layer stops.
        EXPECT_LT(fake.bytesSent(), 64ull << 20) << c.name;
    }
}

// The service's name as RFC 6125 has it: a DNS name only against DNS
// subjectAltNames (the CN only without any subjectAltName), an address only
// against address subjectAltNames of its own length; no partial wildcards.
struct NameCase {
    const char* name;
    const char* host;        // in the client configuration
    const char* cn;
    const char* extensions;  // the certificate's subjectAltName line, or ""
    bool accepted;
};

const NameCase kNameCases[] = {
    {"AddressInAddressSan", "127.0.0.1", "quv-svc", "subjectAltName=IP:127.0.0.1", true},
    {"AddressAmongOthers", "127.0.0.1", "quv-svc",
     "subjectAltName=DNS:other.example,IP:10.0.0.1,IP:127.0.0.1", true},
    {"AddressSanForAnotherHostWithMatchingCn", "127.0.0.1", "127.0.0.1",
     "subjectAltName=DNS:other.example", false},
    {"AddressInCnOnly", "127.0.0.1", "127.0.0.1", "", false},
    {"Ipv6SanWithTheIpv4Bytes", "127.0.0.1", "quv-svc", "subjectAltName=IP:7f00:1::", false},
    {"Ipv4MappedIpv6San", "127.0.0.1", "quv-svc", "subjectAltName=IP:::ffff:127.0.0.1", false},
    {"AddressInDnsSan", "127.0.0.1", "quv-svc", "subjectAltName=DNS:127.0.0.1", false},
    {"AnotherAddress", "127.0.0.1", "quv-svc", "subjectAltName=IP:127.0.0.2", false},
    {"NameInDnsSan", "localhost", "quv-svc", "subjectAltName=DNS:localhost", true},
    {"NameInDnsSanOtherCase", "localhost", "quv-svc", "subjectAltName=DNS:LocalHost", true},
    {"NameInCnOnly", "localhost", "localhost", "", true},
    {"NameSanForAnotherHostWithMatchingCn", "localhost", "localhost",
     "subjectAltName=DNS:other.example", false},
    {"NameAddressSanOnlyWithMatchingCn", "localhost", "localhost",
     "subjectAltName=IP:127.0.0.1", false},
    {"NameCnOfAnotherHost", "localhost", "other.example", "", false},
    {"WildcardAlone", "localhost", "quv-svc", "subjectAltName=DNS:*", false},
    {"WildcardOverAWholeName", "localhost", "quv-svc", "subjectAltName=DNS:*.localhost", false},
    {"PartialWildcard", "localhost", "quv-svc", "subjectAltName=DNS:local*", false},
    {"WildcardInCnOnly", "localhost", "*", "", false},
};

class NameCheck : public testing::TestWithParam<NameCase> {};

// Each case gets a certificate from the test CA with its own CN and subjectAltName. The chain is
// therefore good every time, and the name alone decides the outcome.
TEST_P(NameCheck, AcceptsOnlyACertificateThatNamesTheHost) {
    const NameCase& c = GetParam();
    const std::string certificate =
        pki().issueServerCert(std::string("name-") + c.name, c.cn, c.extensions);
    const std::vector<std::uint8_t> bytes(256, 0x44);
    StandIn fake(certificate, pki().dir + "/name-" + c.name + ".key",
                 replyWith(signatureReply(bytes)));
    const std::string config = pki().clientConfig(std::string("name-") + c.name, fake.port(),
                                                  pki().caCert, 2000, 5000, c.host);
    std::vector<std::uint8_t> sig;
    const Outcome out = sign(config, pki().clientA, "NOTSET", nullptr, "00aa", &sig);
    if (c.accepted) {
        EXPECT_EQ(out.rc, 0) << std::hex << out.status;
        EXPECT_EQ(sig, bytes);
    } else {
        EXPECT_NE(out.rc, 0);
        EXPECT_EQ(out.status, 0xFFFF0001u) << std::hex << out.status;
        // Refused during the handshake: no request, and so none of the caller's data, was sent to
        // a server with the wrong name.
        EXPECT_EQ(fake.requests(), 0);
        // rfind with position 0 tests for a prefix. The list of names after "(it names " differs
        // from case to case and is left unchecked.
        EXPECT_EQ(std::string(last_failure_cause())
                      .rfind("TLS: the service's certificate does not name " + std::string(c.host) +
                                 " (it names ",
                             0),
                  0u)
            << last_failure_cause();
    }
}

INSTANTIATE_TEST_SUITE_P(Certificates, NameCheck, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& testInfo) {
                             // GoogleTest takes only letters, digits and underscores here and
                             // needs each name to be unique, so the names in the table have to
                             // keep to that.
                             return std::string(testInfo.param.name);
                         });

// Failures found before or while reaching the service.
struct LocalCase {
    const char* name;
    // A plain function pointer, called in the test body. The file is written just before its own
    // case runs, and the table can be initialised without touching the PKI folder.
    std::string (*config)();  // clientFile1
    std::string credentials;  // clientFile2 name in the PKI folder ("" = client-a)
    std::string passphrase;
    std::uint32_t status;
    std::string cause;  // how last_failure_cause() begins; "DIR/" is the PKI folder
};

std::string dirFile(const std::string& name) { return pki().dir + "/" + name; }

// Returns the path so that a case can write its file and name it in one expression. Each case uses
// a file name of its own, so none overwrites another's.
std::string configText(const std::string& name, const std::string& text) {
    const std::string path = dirFile(name);
    write(path, text);
    return path;
}

// A valid configuration unless `extra` spoils it. `extra` must start with a comma:
// ",\"timeoutMs\":0" gives {"service":…,"caFile":"ca.pem","timeoutMs":0}. Port 1 is one where
// nothing is expected to listen.
std::string caJson(const std::string& extra) {
    return "{\"service\":\"https://127.0.0.1:1\",\"caFile\":\"ca.pem\"" + extra + "}";
}

// The words fall into groups: 0x00010006 for a configuration that can't be read, 0x00010007 for
// one with wrong contents, 0x00020003 for the client's certificate and key, and 0xFFFF0001 when
// the service is not reached. A relative "caFile" is looked up beside the configuration, hence
// DIR/none.pem. Port 70000 has five digits, so it passes the length check in parseServiceAddress
// and is turned down by the range check, being above 65535.
const LocalCase kLocalCases[] = {
    {"MissingConfig", [] { return dirFile("no-such-config.json"); }, "", "NOTSET", 0x00010006u,
     "the client configuration DIR/no-such-config.json cannot be read: No such file or directory"},
    {"NotJson", [] { return configText("c1.json", "service = x"); }, "", "NOTSET", 0x00010007u,
     "DIR/c1.json is not a JSON object"},
    {"NoService", [] { return configText("c2.json", "{\"caFile\":\"ca.pem\"}"); }, "", "NOTSET",
     0x00010007u, "\"service\" of DIR/c2.json is not a string https://HOST[:PORT]"},
    {"PlainHttp",
     [] { return configText("c3.json", "{\"service\":\"http://127.0.0.1:1\",\"caFile\":\"ca.pem\"}"); },
     "", "NOTSET", 0x00010007u,
     "\"service\" of DIR/c3.json is not a string https://HOST[:PORT]"},
    {"ServiceWithPath",
     [] { return configText("c4.json", "{\"service\":\"https://127.0.0.1:1/x\",\"caFile\":\"ca.pem\"}"); },
     "", "NOTSET", 0x00010007u,
     "\"service\" of DIR/c4.json is not a string https://HOST[:PORT]"},
    {"PortOutOfRange",
     [] { return configText("c5.json", "{\"service\":\"https://127.0.0.1:70000\",\"caFile\":\"ca.pem\"}"); },
     "", "NOTSET", 0x00010007u,
     "\"service\" of DIR/c5.json is not a string https://HOST[:PORT]"},
    {"NoCaFile", [] { return configText("c6.json", "{\"service\":\"https://127.0.0.1:1\"}"); }, "",
     "NOTSET", 0x00010007u,
     "DIR/c6.json names no \"caFile\""},
    {"CaFileMissing",
     [] { return configText("c7.json", "{\"service\":\"https://127.0.0.1:1\",\"caFile\":\"none.pem\"}"); },
     "", "NOTSET", 0x00010007u,
     "the CA file DIR/none.pem (\"caFile\" of DIR/c7.json) cannot be read: No such file or directory"},
    {"CaFileHoldsNoCertificate",
     [] { return configText("c8.json", "{\"service\":\"https://127.0.0.1:1\",\"caFile\":\"client.ext\"}"); },
     "", "NOTSET", 0x00010007u,
     "the CA file DIR/client.ext (\"caFile\" of DIR/c8.json) holds no PEM certificate"},
    {"TimeoutZero", [] { return configText("c9.json", caJson(",\"timeoutMs\":0")); }, "", "NOTSET",
     0x00010007u,
     "\"timeoutMs\" of DIR/c9.json is not an integer from 1 to 300000"},
    {"TimeoutTooLong", [] { return configText("c10.json", caJson(",\"connectTimeoutMs\":3600000")); },
     "", "NOTSET", 0x00010007u,
     "\"connectTimeoutMs\" of DIR/c10.json is not an integer from 1 to 60000"},
    {"TimeoutNotANumber", [] { return configText("c11.json", caJson(",\"timeoutMs\":\"5\"")); }, "",
     "NOTSET", 0x00010007u,
     "\"timeoutMs\" of DIR/c11.json is not an integer from 1 to 300000"},
    {"CredentialsMissing", [] { return configText("ok1.json", caJson("")); }, "none.pem", "NOTSET",
     0x00020003u,
     "the client certificate file DIR/none.pem cannot be read: No such file or directory"},
    {"CertificateWithoutKey", [] { return configText("ok2.json", caJson("")); }, "client-a.pem",
     "NOTSET", 0x00020003u,
     "DIR/client-a.pem holds no PEM private key"},
    {"KeyOfAnotherCertificate",
     [] {
         // Certificate and key are each valid and readable but come from different clients, so
         // only a check of one against the other can find the fault.
         write(dirFile("mixed.pem"), quv_service_test::readText(dirFile("client-a.pem")) +
                                         quv_service_test::readText(dirFile("client-b.key")));
         return configText("ok3.json", caJson(""));
     },
     "mixed.pem", "NOTSET", 0x00020003u,
     "the private key in DIR/mixed.pem is not the key of its certificate"},
    {"WrongPassphrase", [] { return configText("ok4.json", caJson("")); }, "client-enc.bundle.pem",
     "wrong", 0x00020003u,
     "the pass phrase does not decrypt the client key in DIR/client-enc.bundle.pem"},
    {"EncryptedKeyWithoutPassphrase", [] { return configText("ok6.json", caJson("")); },
     "client-enc.bundle.pem", "NOTSET", 0x00020003u,
     "the client key in DIR/client-enc.bundle.pem is encrypted and no pass phrase was given"},
    {"ServiceDown", [] { return configText("ok5.json", caJson("")); }, "", "NOTSET", 0xFFFF0001u,
     "connection refused by 127.0.0.1:1 (nothing listens there)"},
    {"NameThatDoesNotResolve",
     [] {
         // The .invalid domain is reserved and never resolves. The expected cause stops at the
         // bracket because the resolver's own wording varies between systems.
         return configText("ok7.json",
                           "{\"service\":\"https://quv-no-such-host.invalid:1\",\"caFile\":\"ca.pem\"}");
     },
     "", "NOTSET", 0xFFFF0001u, "the service's host name quv-no-such-host.invalid does not resolve ("},
};

class LocalFailure : public testing::TestWithParam<LocalCase> {};

TEST_P(LocalFailure, SetsItsStatusWord) {
    const LocalCase& c = GetParam();
    const std::string file2 = c.credentials.empty() ? pki().clientA : dirFile(c.credentials);
    const Outcome out = sign(c.config(), file2, c.passphrase);
    EXPECT_NE(out.rc, 0);
    EXPECT_EQ(out.status, c.status) << std::hex << out.status;
    std::string cause = c.cause;
    // Replaces the three letters "DIR" and keeps the slash. Some causes name two files, as with a
    // missing CA file, hence the loop. Each search resumes after the inserted folder, so a folder
    // path that itself contained "DIR/" would not be expanded again.
    for (std::size_t at = cause.find("DIR/"); at != std::string::npos; at = cause.find("DIR/", at)) {
        cause.replace(at, 3, pki().dir);
        at += pki().dir.size();
    }
    EXPECT_EQ(std::string(last_failure_cause()).rfind(cause, 0), 0u) << last_failure_cause();
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalFailure, testing::ValuesIn(kLocalCases),
                         [](const testing::TestParamInfo<LocalCase>& testInfo) {
                             return std::string(testInfo.param.name);
                         });

TEST(ClientArguments, NullAndInvalidInputsFailWithoutTheService) {
    // Nothing listens on port 1, and ServiceDown above shows that trying it gives 0xFFFF0001. Any
    // other word here means the call failed before it tried to connect.
    const std::string config = pki().clientConfig("args", 1, pki().caCert);
    const std::string file2 = pki().clientA;
    EXPECT_EQ(sign(config, file2, "NOTSET", nullptr, "not-hex").status, 0x00010002u);
    // An empty id is refused just like one with characters that aren't hex digits.
    EXPECT_EQ(sign(config, file2, "NOTSET", nullptr, "").status, 0x00010002u);
    std::uint32_t status = 0;
    EXPECT_NE(sign_binary(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, &status),
              0);
    EXPECT_EQ(status, 0x00010002u);
    EXPECT_NE(fetch_public_key(nullptr, nullptr, 1, nullptr, nullptr, nullptr, nullptr, nullptr,
                               &status),
              0);
    // The public-key call reports bad arguments with a word of its own, not the 0x00010002 of the
    // other two calls.
    EXPECT_EQ(status, 0x00050001u);
    // Everything but the place for the result is valid, so the null output pointer is the sole
    // reason for the failure.
    EXPECT_NE(fetch_user_permissions(nullptr, config.c_str(), "NOTSET", file2.c_str(), &status), 0);
    EXPECT_EQ(status, 0x00010002u);
    // No status word to write to: still a failure, and nothing is written.
    EXPECT_NE(fetch_user_permissions(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// A file changed between two calls takes effect at the next call, however it
// was changed: rewritten in place at once (within the file system's time
// tick, same size), rewritten with its modification time put back as it was,
// or replaced by a rename of a file with the same time. The files are left to
// settle first, so that the layer has come to trust their stamps.
enum class Change { kInPlaceAtOnce, kInPlaceTimeKept, kRenamedTimeKept };

void change(const std::string& path, const std::string& text, Change how) {
    namespace fs = std::filesystem;
    // Read before anything is written, as the write itself moves the time on.
    const fs::file_time_type before = fs::last_write_time(path);
    if (how == Change::kRenamedTimeKept) {
        const std::string next = path + ".next";
        write(next, text);
        // Set before the rename, so there is no moment at which `path` shows the new contents with
        // a newer time. The size may match as well, which leaves the file's identity to tell the
        // two apart.
        fs::last_write_time(next, before);
        fs::rename(next, path);
        return;
    }
    write(path, text);
    // Puts back the modification time only. On POSIX systems the change time can't be set this way
    // and still moves on, so it remains as a sign of the rewrite.
    if (how == Change::kInPlaceTimeKept) fs::last_write_time(path, before);
}

// Folds both results into one string for easy comparison: the permissions text, or "failed " and
// the status word in decimal, so 0xFFFF0001 reads "failed 4294901761".
std::string permissionsOf(const std::string& config) {
    const char* text = nullptr;
    std::uint32_t status = 0;
    if (fetch_user_permissions(&text, config.c_str(), "NOTSET", pki().clientA.c_str(), &status) !=
        0) {
        return "failed " + std::to_string(status);
    }
    return text;
}

TEST(ClientFiles, AChangedFileTakesEffectAtTheNextCall) {
    StandIn first(pki().serverCert, pki().serverKey,
                  replyWith("{\"status\":0,\"permissions\":\"first\"}"));
    // "other" is as long as "first", and the two servers differ only in port and reply, so the
    // text that comes back tells which configuration the call used.
    StandIn second(pki().serverCert, pki().serverKey,
                   replyWith("{\"status\":0,\"permissions\":\"other\"}"));
    struct Case {
        const char* name;
        Change how;
        bool caFile;  // the CA file changes (to another CA), not the configuration
        std::string config;
    };
    std::vector<Case> cases = {{"in place at once", Change::kInPlaceAtOnce, false, ""},
                               {"in place, time kept", Change::kInPlaceTimeKept, false, ""},
                               {"renamed over, time kept", Change::kRenamedTimeKept, false, ""},
                               {"CA in place, time kept", Change::kInPlaceTimeKept, true, ""}};
    // Every case has its own configuration and its own copy of the CA file, because each one is
    // altered later. All are written before the one wait, so a single pause lets them all settle.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case& c = cases[i];
        const std::string ca = dirFile("changing-ca-" + std::to_string(i) + ".pem");
        write(ca, quv_service_test::readText(pki().caCert));
        c.config = pki().clientConfig("changing-" + std::to_string(i), first.port(), ca);
    }
    // Older than the coarsest tick of file times the layer allows for.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    for (const Case& c : cases) {
        EXPECT_EQ(permissionsOf(c.config), "first") << c.name;
        // The repeat matters: the change below must be noticed by a layer that is already relying
        // on what it remembers of the files.
        EXPECT_EQ(permissionsOf(c.config), "first") << c.name;  // from stamps now
        if (c.caFile) {
            // Takes the CA file's path from the configuration itself, so the file changed is the
            // one the layer reads.
            const std::string ca =
                nlohmann::json::parse(quv_service_test::readText(c.config)).at("caFile").get<std::string>();
            change(ca, quv_service_test::readText(pki().otherCaCert), c.how);
            EXPECT_EQ(permissionsOf(c.config), "failed " + std::to_string(0xFFFF0001u)) << c.name;
        } else {
            // Another port of as many digits mostly: the same size.
            std::string text = quv_service_test::readText(c.config);
            const std::string port = std::to_string(first.port());
            // Swaps the first server's port for the second's and leaves the rest of the text
            // alone.
            text.replace(text.find(port), port.size(), std::to_string(second.port()));
            change(c.config, text, c.how);
            EXPECT_EQ(permissionsOf(c.config), "other") << c.name;
        }
    }
}

}  // namespace
