// quv-signing-service: the reference signing service.
//
//   quv-signing-service --config FILE [--listen HOST:PORT] [--port-file FILE]
//                       [--max-lifetime SECONDS] [--log-listen HOST:PORT]
//                       [limits and metrics, see --help]
//   quv-signing-service --check-config FILE
//   quv-signing-service audit-verify FILE...
//   quv-signing-service log-verify DIR [--log-key VKEY] [--log-origin ORIGIN]
//   quv-signing-service log-init DIR --origin ORIGIN --key-name NAME --key-file PEM [--group GROUP]
//   quv-signing-service --version
//
// Port 0 picks a free port; --port-file receives the bound port once the
// service accepts connections. SIGINT or SIGTERM stop it: health says
// unhealthy at once, requests are still served for --drain-ms (so that a
// balancer takes the instance out first), then the requests in flight finish;
// --max-lifetime stops it after that many seconds.
// SIGHUP reopens the audit log and reloads the configuration.
//
// Exit codes: 0 stopped as asked (also --help, --version); 1 serving failed
// after it had started; 2 a usage error on the command line; 3 the
// configuration, or a file it names, cannot be used; 4 an address cannot be
// listened on (e.g. a port in use). --check-config: 0 valid, 1 not.
// audit-verify: 0 every chain holds, 1 a line changed, removed or reordered
// or a file cut, 2 a file cannot be read. log-verify: 0 the transparency log
// and its checkpoints hold, 1 the first fault, 2 a file cannot be read.
// log-init: 0 the log was made (or an existing one's identity recorded), 1
// it was not, 2 a usage error.

#include "audit.h"
#include "log_tiles.h"
#include "net/server.h"
#include "net/tls.h"
#include "service_config.h"
#include "signing_service.h"

#include "quv/tlog/file_storage.h"
#include "quv/tlog/layout.h"
#include "quv/tlog/note.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#ifndef QUV_SERVICE_VERSION
#error "QUV_SERVICE_VERSION must be defined by the build"
#endif

namespace {

const char* const kAuditVerifyHelp =
    "check the hash chain of audit log files\n"
    "Usage: quv-signing-service audit-verify FILE...\n"
    "\n"
    "Positionals:\n"
    "  FILE...                     audit log files, the oldest first (audit.log.2\n"
    "                              audit.log.1 audit.log)\n"
    "\n"
    "Prints, per file, its line count and the digest of its last line. Whole lines\n"
    "removed at the end of the newest file leave no trace in the chain: compare its\n"
    "last digest with one noted earlier.\n"
    "Exit codes: 0 every chain holds; 1 a line changed, removed or reordered, or a\n"
    "file cut (the first fault is printed); 2 a file cannot be read, or no FILE.\n";

const char* const kLogVerifyHelp =
    "check a transparency log's directory offline\n"
    "Usage: quv-signing-service log-verify DIR [--log-key VKEY] [--log-origin ORIGIN]\n"
    "\n"
    "Recomputes the tree from the entries: every entry parses, the index and the\n"
    "stored hashes match, every kept checkpoint's root is the tree's at its size and\n"
    "the sizes never shrink. With --log-key (NAME+KEYID+KEY, as --check-config\n"
    "prints it), each checkpoint's signature and origin (the key's name unless\n"
    "--log-origin) are checked too; without it, those the log records (its identity,\n"
    "made by log-init), when it has them. Run it on a copy, or while the service is\n"
    "stopped or idle.\n"
    "Exit codes: 0 all holds; 1 the first fault (printed); 2 a file cannot be read.\n";

const char* const kLogInitHelp =
    "make a transparency log's directory\n"
    "Usage: quv-signing-service log-init DIR --origin ORIGIN --key-name NAME --key-file PEM\n"
    "                                    [--group GROUP]\n"
    "\n"
    "Makes DIR (a new or empty directory) the log of ORIGIN signed by the Ed25519\n"
    "key in PEM under NAME, the \"origin\", \"keyName\" and \"keyFile\" of the\n"
    "service's \"transparencyLog\". The service starts only on a log made so, of the\n"
    "origin and key it is configured with; a log keeps both for life. A directory\n"
    "that already holds a log without a recorded identity gets one once every entry\n"
    "and checkpoint of it checks with that key and origin. With --group, the files\n"
    "are 0640 with that group (the directory 0750).\n"
    "Exit codes: 0 made; 1 not (the reason is printed); 2 a usage error.\n";

enum ExitCode : int {
    kStopped = 0,
    kServingFailed = 1,
    kUsage = 2,
    kConfiguration = 3,
    kCannotListen = 4,
};

// --check-config: whether whoever runs the check (the service's user) can open
// the audit log for appending, as the service will at its start: an existing
// file itself, a missing one through its folder (the check creates nothing).
bool auditLogOpens(const std::string& path, std::string& error) {
    if (path.empty()) return true;  // standard error
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno != ENOENT) {
        error = "the audit log " + path + " cannot be opened for appending: " + std::strerror(errno);
        return false;
    }
    const auto slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = "the audit log " + path + " cannot be created in " + folder + ": " +
                std::strerror(errno);
        return false;
    }
    return true;
}

// --check-config: the same for the transparency log's folder: it must be a
// log made by log-init for this configuration's origin and key, and its files
// must open for appending. Nothing is created or locked.
bool transparencyLogOpens(const quv_service::TransparencyLogConfig& log, std::string& error) {
    namespace layout = quv::tlog::layout;
    const std::string& folder = log.directory;
    const std::string hint = "; make it with: " + quv_service::TransparencyLog::initCommand(log);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        error = "the transparency log folder " + folder +
                (errno == ENOENT ? " does not exist" + hint : ": " + std::string(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "the transparency log folder " + folder + " is not a folder";
        return false;
    }
    std::ifstream in(folder + "/" + layout::kIdentity, std::ios::binary);
    if (!in) {
        error = "the transparency log folder " + folder + " is not an initialised log" + hint;
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    layout::Identity recorded;
    std::string why;
    if (!layout::parseIdentity(text, recorded, why)) {
        error = folder + "/" + layout::kIdentity + " cannot be read: " + why;
        return false;
    }
    layout::Identity configured{log.origin, log.signer->verifierKey()};
    if (!layout::sameIdentity(recorded, configured)) {
        error = "the transparency log " + folder + " is the log of origin " + recorded.origin +
                " and key " + quv::tlog::formatVerifierKey(recorded.key) +
                ", not of this configuration's origin and key";
        return false;
    }
    for (const char* name : layout::kAppendedFiles) {
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != ENOENT) {
            error = "the transparency log file " + path + " cannot be opened for appending: " +
                    std::strerror(errno);
            return false;
        }
    }
    return true;
}

// --check-config: the folder the tiles are published in must be there and
// writable by whoever runs the check (the service's user); nothing is made.
bool publishFolderWritable(const std::string& folder, std::string& error) {
    const std::string what = "the transparency log's publish folder " + folder;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        error = what + (errno == ENOENT ? std::string(" does not exist")
                                        : ": " + std::string(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = what + " is not a folder";
        return false;
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = what + " cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Descriptors kept back from the connection cap: the listeners, the audit log,
// key files and token sessions, standard streams.
constexpr rlim_t kReservedDescriptors = 64;
// No more connections than this unless the operator asks for more.
constexpr std::size_t kDefaultMaxConnections = 10000;

bool splitListen(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string portText = text.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(portText);
    return port <= 65535;
}

// Raises the soft open-file limit to the hard one; the number of descriptors
// the process may then hold.
rlim_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
}

struct Options {
    std::string configPath;
    std::string checkPath;
    std::string listen = "127.0.0.1:8443";
    std::string portFile;
    unsigned maxLifetime = 0;
    std::string metricsListen;
    std::string logListen;
    unsigned logRate = 100;
    std::size_t maxConnections = 0;  // 0: what the descriptors allow, at most the default
    std::size_t maxPerAddress = 0;   // 0: a quarter of maxConnections
    std::size_t queueLimit = 0;      // 0: 64 per worker
    unsigned ioThreads = 0;          // 0: a quarter of the processors, 1 to 4
    unsigned logReaders = 0;         // 0: a quarter of the processors, at least 2
    unsigned handshakeMs = 10000;
    unsigned headMs = 10000;
    unsigned requestMs = 30000;
    unsigned writeMs = 30000;
    unsigned shutdownMs = 10000;
    unsigned drainMs = 0;
    std::uint64_t minRate = 64 * 1024;
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxHeaderCount = 64;
};

void addOptions(CLI::App& app, Options& o) {
    app.add_option("--config", o.configPath, "service configuration file (JSON)");
    app.add_option("--check-config", o.checkPath,
                   "check this configuration file (keys, CRL, TLS identity, log key) and exit: 0 "
                   "valid, 1 not; prints the transparency log's verifier key");
    app.add_option("--listen", o.listen, "HOST:PORT to listen on; port 0 picks a free one");
    app.add_option("--port-file", o.portFile, "file that receives the bound port");
    app.add_option("--max-lifetime", o.maxLifetime, "stop after this many seconds (0: never)");
    app.add_option("--metrics-listen", o.metricsListen,
                   "HOST:PORT of the plain-HTTP metrics listener (GET /metrics); off unless given");
    app.add_option("--log-listen", o.logListen,
                   "HOST:PORT of the plain-HTTP, read-only log listener: the transparency log as "
                   "c2sp.org/tlog-tiles (GET /checkpoint, /tile/...), no client certificate, no "
                   "audit line; off unless given");
    app.add_option("--log-rate", o.logRate,
                   "requests a second one client address may make of the log listener, in bursts "
                   "of twice that (default 100; HTTP 429 beyond)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--max-connections", o.maxConnections,
                   "client connections held at most (default: what the open-file limit allows, "
                   "at most 10000)");
    app.add_option("--max-connections-per-address", o.maxPerAddress,
                   "client connections held at most from one address (default: a quarter of "
                   "--max-connections)");
    app.add_option("--queue-limit", o.queueLimit,
                   "requests waiting for a signing worker before HTTP 503 (default: 64 per worker)");
    app.add_option("--io-threads", o.ioThreads, "network threads (default: by processors, 2..4)")
        ->check(CLI::Range(1, 64));
    app.add_option("--log-readers", o.logReaders,
                   "workers of the transparency log's reads, apart from the signing workers "
                   "(default: a quarter of the processors, at least 2)")
        ->check(CLI::Range(1, 256));
    app.add_option("--handshake-timeout-ms", o.handshakeMs, "TLS handshake deadline")
        ->check(CLI::Range(1, 600000));
    app.add_option("--head-timeout-ms", o.headMs, "deadline of a request's line and headers")
        ->check(CLI::Range(1, 600000));
    app.add_option("--request-timeout-ms", o.requestMs,
                   "deadline of a whole request, plus its length at --min-rate")
        ->check(CLI::Range(1, 3600000));
    app.add_option("--min-rate", o.minRate, "slowest body upload allowed, bytes per second")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40));
    app.add_option("--write-timeout-ms", o.writeMs, "deadline of writing one answer")
        ->check(CLI::Range(1, 600000));
    app.add_option("--shutdown-timeout-ms", o.shutdownMs,
                   "how long requests in flight may take to finish at a stop")
        ->check(CLI::Range(0, 600000));
    app.add_option("--drain-ms", o.drainMs,
                   "after SIGTERM, how long health says unhealthy while requests are still "
                   "served, before the stop (behind a balancer: at least its detection time)")
        ->check(CLI::Range(0, 600000));
    app.add_option("--max-header-bytes", o.maxHeaderBytes, "request line and headers, bytes")
        ->check(CLI::Range(1024, 1 << 20));
    app.add_option("--max-header-count", o.maxHeaderCount, "header lines of a request")
        ->check(CLI::Range(8, 1000));
}

// The processors this process may run on (its affinity: taskset, a cgroup's
// cpuset), not all the machine has: threads beyond them only take turns.
unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

quv_service::ServerLimits limitsFor(const Options& o, const quv_service::ServiceConfig& config,
                                    rlim_t descriptors) {
    quv_service::ServerLimits limits;
    const unsigned processors = usableProcessors();
    limits.workers = config.threads != 0 ? config.threads : processors;
    // At least two: one may sign a request itself while nothing else is
    // signed (a hand-off to a worker would only add wake-ups), and the other
    // keeps serving the connections meanwhile.
    limits.ioThreads = o.ioThreads != 0 ? o.ioThreads : std::clamp(processors / 4, 2u, 4u);
    limits.queueLimit = o.queueLimit != 0 ? o.queueLimit : std::size_t{64} * limits.workers;
    // Reads of the log never wait in the signing workers' queue, nor take
    // their turns: however many clients read, signing goes on beside them.
    if (config.transparencyLog) {
        limits.readWorkers = o.logReaders != 0 ? o.logReaders : std::max(2u, processors / 4);
    }
    std::size_t usable =
        descriptors > kReservedDescriptors ? static_cast<std::size_t>(descriptors - kReservedDescriptors) : 1;
    // The log listener's connections come out of the same descriptors.
    if (!o.logListen.empty()) {
        limits.logMaxConnections = std::clamp<std::size_t>(usable / 8, 1, limits.logMaxConnections);
        limits.logMaxConnectionsPerAddress = std::max<std::size_t>(
            1, std::min(limits.logMaxConnectionsPerAddress, limits.logMaxConnections / 4));
        limits.logRequestsPerSecond = o.logRate;
        usable = usable > limits.logMaxConnections ? usable - limits.logMaxConnections : 1;
    }
    limits.maxConnections = std::min(o.maxConnections != 0 ? o.maxConnections
                                                           : kDefaultMaxConnections,
                                     usable);
    limits.maxConnectionsPerAddress =
        o.maxPerAddress != 0 ? o.maxPerAddress : std::max<std::size_t>(1, limits.maxConnections / 4);
    limits.handshakeTimeout = std::chrono::milliseconds(o.handshakeMs);
    limits.headTimeout = std::chrono::milliseconds(o.headMs);
    limits.requestTimeout = std::chrono::milliseconds(o.requestMs);
    limits.writeTimeout = std::chrono::milliseconds(o.writeMs);
    limits.shutdownTimeout = std::chrono::milliseconds(o.shutdownMs);
    limits.drainTime = std::chrono::milliseconds(o.drainMs);
    limits.idleTimeout = std::chrono::seconds(config.keepAliveSeconds);
    limits.minBytesPerSecond = o.minRate;
    limits.maxHeaderBytes = o.maxHeaderBytes;
    limits.maxHeaderCount = o.maxHeaderCount;
    limits.maxBodyBytes = quv_service::bodyLimitFor(config.maxDataSize);
    return limits;
}

// Written under a temporary name and renamed, so that a reader never sees a
// partial number.
bool writePortFile(const std::string& path, int port) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        if (!out) return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int serve(const Options& o) {
    if (o.configPath.empty()) {
        std::cerr << "quv-signing-service: --config FILE is required\n";
        return kUsage;
    }
    std::string host;
    int port = 0;
    if (!splitListen(o.listen, host, port)) {
        std::cerr << "quv-signing-service: --listen wants HOST:PORT\n";
        return kUsage;
    }
    std::string metricsHost;
    int metricsPort = 0;
    if (!o.metricsListen.empty() && !splitListen(o.metricsListen, metricsHost, metricsPort)) {
        std::cerr << "quv-signing-service: --metrics-listen wants HOST:PORT\n";
        return kUsage;
    }
    std::string logHost;
    int logPort = 0;
    if (!o.logListen.empty() && !splitListen(o.logListen, logHost, logPort)) {
        std::cerr << "quv-signing-service: --log-listen wants HOST:PORT\n";
        return kUsage;
    }

    quv_service::ServiceConfig config;
    std::string error;
    if (!quv_service::loadServiceConfig(o.configPath, config, error)) {
        std::cerr << "quv-signing-service: " << o.configPath << ": " << error << '\n';
        return kConfiguration;
    }
    if (!o.logListen.empty() && !config.transparencyLog) {
        std::cerr << "quv-signing-service: --log-listen serves the transparency log, and "
                  << o.configPath << " has no \"transparencyLog\"\n";
        return kConfiguration;
    }
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
    if (!quv_service::loadServerTls(tls, quv_service::tlsFilesOf(config), error)) {
        std::cerr << "quv-signing-service: " << error << '\n';
        return kConfiguration;
    }
    const quv_service::ServerLimits limits = limitsFor(o, config, raiseOpenFileLimit());
    quv_service::SigningService service(std::move(config), o.configPath);
    if (!service.init(error)) {
        std::cerr << "quv-signing-service: " << error << '\n';
        return kConfiguration;
    }

    quv_service::Server server(limits, std::move(tls),
                               [&service](const quv_service::Request& req) { return service.handle(req); });
    server.setImmediateHandler([&service, &server](const quv_service::Request& req) {
        return service.handleImmediate(req, server.draining());
    });
    server.setReloadHandler([&service] {
        std::string message;
        service.reload(message);
        std::cerr << "quv-signing-service: " << message << std::endl;
    });
    server.metrics().auditFailures = [&service] { return service.auditFailures(); };
    server.metrics().auditSuppressed = [&service] { return service.auditSuppressed(); };
    server.metrics().more = [&service, &server] {
        return service.logMetrics() + server.logListenerMetrics();
    };

    const int bound = server.listen(host, port, error);
    if (bound <= 0) {
        std::cerr << "quv-signing-service: cannot listen on " << o.listen << ": " << error << '\n';
        return kCannotListen;
    }
    if (!o.metricsListen.empty()) {
        const int metricsBound = server.listenMetrics(metricsHost, metricsPort, error);
        if (metricsBound <= 0) {
            std::cerr << "quv-signing-service: cannot listen on " << o.metricsListen << ": "
                      << error << '\n';
            return kCannotListen;
        }
        std::cout << "quv-signing-service: metrics on http://" << metricsHost << ':'
                  << metricsBound << "/metrics\n";
    }
    if (!o.logListen.empty()) {
        const quv_service::TransparencyLog& log = *service.transparencyLog();
        const int logBound = server.listenLog(
            logHost, logPort,
            [&log](const quv_service::Request& req) { return quv_service::tileAnswer(log, req); },
            error);
        if (logBound <= 0) {
            std::cerr << "quv-signing-service: cannot listen on " << o.logListen << ": " << error
                      << '\n';
            return kCannotListen;
        }
        std::cout << "quv-signing-service: log tiles on http://" << logHost << ':' << logBound
                  << "/checkpoint (up to " << limits.logMaxConnections << " connections, "
                  << limits.logRequestsPerSecond << " requests a second per client address)\n";
    }
    std::cout << "quv-signing-service: holding up to " << limits.maxConnections
              << " connections (" << limits.maxConnectionsPerAddress << " per client address), "
              << limits.workers << " signing workers, " << limits.queueLimit
              << " requests queued at most\n";
    std::cout << "quv-signing-service: listening on " << host << ':' << bound << std::endl;
    if (!o.portFile.empty() && !writePortFile(o.portFile, bound)) {
        std::cerr << "quv-signing-service: cannot write " << o.portFile << '\n';
        return kConfiguration;
    }
    if (!server.run(std::chrono::seconds(o.maxLifetime))) {
        std::cerr << "quv-signing-service: serving failed\n";
        return kServingFailed;
    }
    return kStopped;
}

int logVerify(int argc, char** argv) {
    std::string directory;
    std::string keyText;
    std::string origin;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kLogVerifyHelp;
            return kStopped;
        }
        if ((arg == "--log-key" || arg == "--log-origin") && i + 1 < argc) {
            (arg == "--log-key" ? keyText : origin) = argv[++i];
        } else if (directory.empty() && !arg.empty() && arg[0] != '-') {
            directory = arg;
        } else {
            directory.clear();
            break;
        }
    }
    if (directory.empty()) {
        std::cerr << "usage: quv-signing-service log-verify DIR [--log-key VKEY] [--log-origin ORIGIN]\n";
        return kUsage;
    }
    quv::tlog::VerifierKey key;
    std::string error;
    if (!keyText.empty() && !quv::tlog::parseVerifierKey(keyText, key, error)) {
        std::cerr << "quv-signing-service: --log-key: " << error << '\n';
        return kUsage;
    }
    // Without --log-key, the key and origin the log records: a log copied
    // elsewhere is still checked with its own identity.
    bool recorded = false;
    if (keyText.empty()) {
        namespace layout = quv::tlog::layout;
        std::ifstream in(directory + "/" + layout::kIdentity, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        layout::Identity identity;
        std::string why;
        if (in && layout::parseIdentity(text, identity, why)) {
            key = identity.key;
            if (origin.empty()) origin = identity.origin;
            recorded = true;
        }
    }
    std::string report;
    const int result = quv::tlog::verifyLogDirectory(
        directory, keyText.empty() && !recorded ? nullptr : &key, origin, report);
    if (recorded && result == 0) report += "(signatures checked with the key the log records)\n";
    (result == 0 ? std::cout : std::cerr) << report << (report.empty() || report.back() != '\n' ? "\n" : "");
    return result;
}

int logInit(int argc, char** argv) {
    std::string directory;
    std::string origin;
    std::string keyName;
    std::string keyFile;
    std::string group;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kLogInitHelp;
            return kStopped;
        }
        std::string* value = arg == "--origin"     ? &origin
                             : arg == "--key-name" ? &keyName
                             : arg == "--key-file" ? &keyFile
                             : arg == "--group"    ? &group
                                                   : nullptr;
        if (value != nullptr && i + 1 < argc && value->empty()) {
            *value = argv[++i];
        } else if (value == nullptr && directory.empty() && !arg.empty() && arg[0] != '-') {
            directory = arg;
        } else {
            directory.clear();
            break;
        }
    }
    if (directory.empty() || origin.empty() || keyName.empty() || keyFile.empty()) {
        std::cerr << "usage: quv-signing-service log-init DIR --origin ORIGIN --key-name NAME "
                     "--key-file PEM [--group GROUP]\n";
        return kUsage;
    }
    std::optional<gid_t> gid;
    if (!group.empty()) {
        const ::group* entry = ::getgrnam(group.c_str());
        if (entry == nullptr) {
            std::cerr << "quv-signing-service: log-init: no group " << group << '\n';
            return kUsage;
        }
        gid = entry->gr_gid;
    }
    std::string error;
    const auto signer = quv::tlog::NoteSigner::fromPemFile(keyFile, keyName, error);
    if (!signer) {
        std::cerr << "quv-signing-service: log-init: " << error << '\n';
        return 1;
    }
    quv::tlog::layout::Identity identity;
    identity.origin = origin;
    identity.key = signer->verifierKey();
    std::string report;
    if (!quv::tlog::initLogDirectory(directory, gid, identity, report, error)) {
        std::cerr << "quv-signing-service: log-init: " << error << '\n';
        return 1;
    }
    std::cout << "quv-signing-service: " << report << '\n';
    return kStopped;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "log-verify") return logVerify(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "log-init") return logInit(argc, argv);
    if (argc >= 2 && std::string(argv[1]) == "audit-verify") {
        if (argc == 3 && (std::string(argv[2]) == "--help" || std::string(argv[2]) == "-h")) {
            std::cout << kAuditVerifyHelp;
            return kStopped;
        }
        if (argc < 3) {
            std::cerr << "usage: quv-signing-service audit-verify FILE...  (oldest file first)\n";
            return kUsage;
        }
        std::string report;
        const int result =
            quv_service::verifyAuditFiles(std::vector<std::string>(argv + 2, argv + argc), report);
        (result == 0 ? std::cout : std::cerr) << report;
        return result;
    }
    // Files the service creates (audit log, port file) are for its own user
    // only, whatever the umask; the audit log may grant its group read access.
    ::umask(::umask(0) | 077);
    // A file-size limit makes an audit write fail (and the request refused)
    // instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);

    CLI::App app{"Reference signing service: HTTPS with client certificates"};
    app.set_version_flag("--version", "quv-signing-service " QUV_SERVICE_VERSION);
    app.footer("Audit log check: quv-signing-service audit-verify FILE... (see audit-verify --help)\n"
               "Transparency log check: quv-signing-service log-verify DIR (see log-verify --help)\n"
               "New transparency log: quv-signing-service log-init DIR ... (see log-init --help)");
    Options options;
    addOptions(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e) == 0 ? kStopped : kUsage;
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e) == 0 ? kStopped : kUsage;
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return kUsage;
    }
    if (!options.checkPath.empty()) {
        std::string error;
        quv_service::ServiceConfig config;
        if (!quv_service::checkServiceConfig(options.checkPath, error) ||
            !quv_service::loadServiceConfig(options.checkPath, config, error) ||
            !auditLogOpens(config.auditLog, error) ||
            (config.transparencyLog && !transparencyLogOpens(*config.transparencyLog, error)) ||
            (config.transparencyLog && !config.transparencyLog->publishDirectory.empty() &&
             !publishFolderWritable(config.transparencyLog->publishDirectory, error))) {
            std::cerr << "quv-signing-service: " << options.checkPath << ": " << error << '\n';
            return 1;
        }
        std::cout << "quv-signing-service: " << options.checkPath << ": valid\n";
        if (config.transparencyLog) {
            std::cout << "transparency log verifier key: "
                      << quv::tlog::formatVerifierKey(config.transparencyLog->signer->verifierKey())
                      << '\n';
        }
        return 0;
    }
    return serve(options);
}
