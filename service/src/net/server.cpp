#include "net/server.h"

#include "net/session_start.h"
#include "net/listener.h"
#include "net/log_session.h"
#include "net/metrics_session.h"
#include "net/worker_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <csignal>
#include <deque>
#include <optional>
#include <algorithm>
#include <thread>
#include <vector>

namespace quv_service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr std::chrono::seconds kTrimInterval{1};
constexpr std::uint64_t kTrimAfterConnections = 64;

struct Server::Core {
    Core(const ServerLimits& l, asio::ssl::context t, RequestHandler h)
        : context(l, std::move(h)),
          tls(std::move(t)),
          listener(ioc, [this] { return nextNetworkExecutor(); }, context.stopping,
                   [this](tcp::socket s) { onSocket(std::move(s)); },
                   [this] {
                       failed = true;
                       beginStop();
                   }),
          metricsListener(ioc, [this] { return asio::any_io_executor(ioc.get_executor()); },
                          context.stopping,
                          [this](tcp::socket s) { onMetricsSocket(std::move(s)); }, nullptr),
          logListener(ioc, [this] { return asio::any_io_executor(logLoop.get_executor()); },
                      context.stopping, [this](tcp::socket s) { onLogSocket(std::move(s)); },
                      nullptr),
          pool(l.workers, l.queueLimit) {
        context.workers = &pool;
        if (l.readWorkers > 0) {
            readPool.emplace(l.readWorkers, l.queueLimit);
            context.readers = &*readPool;
        }
        for (unsigned i = 0; i < std::max(1u, l.ioThreads); ++i) network.emplace_back(1);
    }

    // The connections' shared state outlives the io_contexts, whose
    // destruction frees the sessions still queued on them.
    ServerContext context;
    std::optional<LogReadContext> logReads;  // with a log listener; outlives logLoop too
    asio::ssl::context tls;
    std::function<void()> reload;
    std::atomic<bool> failed{false};
    Clock::time_point stopDeadline{};
    std::atomic<int> metricsConnections{0};

    // The control loop (the listeners, the signals, the timers, the stop and
    // the metrics connections) on the thread that runs the server, and one
    // loop per network thread, each running the connections given to it for
    // their whole life. A connection's reads, writes and answers stay on one
    // thread, and the threads never wake each other for it.
    asio::io_context ioc{1};
    std::deque<asio::io_context> network;
    // The log listener's connections, on a thread of their own (run only
    // with a log listener): a tile is a few reads of the log's files, and
    // neither the clients' connections nor the control loop wait for them.
    asio::io_context logLoop{1};
    std::size_t nextNetwork = 0;  // the control loop's own
    Listener listener;
    Listener metricsListener;
    Listener logListener;
    std::optional<asio::steady_timer> stopTimer;
    std::optional<asio::steady_timer> drainTimer;
    std::optional<asio::steady_timer> trimTimer;
    std::uint64_t endedAtTrim = 0;
    WorkerPool pool;  // destroyed before the io_contexts the jobs post to
    std::optional<WorkerPool> readPool;  // the same

    asio::any_io_executor nextNetworkExecutor() {
        asio::io_context& next = network[nextNetwork];
        nextNetwork = (nextNetwork + 1) % network.size();
        return next.get_executor();
    }
    void stopLoops() {
        for (asio::io_context& loop : network) loop.stop();
        logLoop.stop();
        ioc.stop();
    }
    std::size_t openConnections() const {
        return context.registry.open() + (logReads ? logReads->registry.open() : 0);
    }
    void stopConnections(bool force) {
        context.registry.stopAll(force);
        if (logReads) logReads->registry.stopAll(force);
    }
    void onSocket(tcp::socket socket);
    void onMetricsSocket(tcp::socket socket);
    void onLogSocket(tcp::socket socket);
    void watchMemory();
    void beginDrain();
    void beginStop();
    void watchStop();
};

void Server::Core::onSocket(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string address = addressText(socket);
    switch (context.registry.admit(address)) {
        case ConnectionRegistry::Admission::kAdmitted:
            startTlsSession(context, std::move(address), std::move(socket), tls);
            return;
        case ConnectionRegistry::Admission::kConnectionLimit:
            context.metrics.countClose(CloseReason::kConnectionLimit);
            break;
        case ConnectionRegistry::Admission::kAddressLimit:
            context.metrics.countClose(CloseReason::kAddressLimit);
            break;
    }
    socket.close(ignored);
}

void Server::Core::onMetricsSocket(tcp::socket socket) {
    // An operator's tool, not the clients: a few at a time are enough.
    if (++metricsConnections > 16) {
        --metricsConnections;
        error_code ignored;
        socket.close(ignored);
        return;
    }
    serveMetrics(std::move(socket), context.metrics, metricsConnections);
}

void Server::Core::onLogSocket(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string address = addressText(socket);
    switch (logReads->registry.admit(address)) {
        case ConnectionRegistry::Admission::kAdmitted:
            startLogSession(*logReads, std::move(address), std::move(socket));
            return;
        case ConnectionRegistry::Admission::kConnectionLimit:
            logReads->metrics.countConnectionLimit();
            break;
        case ConnectionRegistry::Admission::kAddressLimit:
            logReads->metrics.countAddressLimit();
            break;
    }
    socket.close(ignored);
}

// Memory that connections used goes back to the system once they are gone:
// the allocator keeps freed pages of its arenas (one per thread that
// allocates) otherwise, and a flood of connections would leave its peak
// behind for good. Checked every second; trimmed after enough connections ended.
void Server::Core::watchMemory() {
    trimTimer->expires_after(kTrimInterval);
    trimTimer->async_wait([this](error_code ec) {
        if (ec || context.stopping) return;
        const std::uint64_t ended = context.registry.ended();
        if (ended - endedAtTrim >= kTrimAfterConnections) {
            endedAtTrim = ended;
#if defined(__GLIBC__)
            ::malloc_trim(0);
#endif
        }
        watchMemory();
    });
}

// SIGTERM: health turns unhealthy at once and answers close their
// connections; the instance goes on serving for the drain time, so that the
// balancer's checks take it out first, then stops. A second signal during the
// drain stops at once.
void Server::Core::beginDrain() {
    if (context.draining.exchange(true) || context.limits.drainTime.count() == 0) {
        return beginStop();
    }
    drainTimer.emplace(ioc);
    drainTimer->expires_after(context.limits.drainTime);
    drainTimer->async_wait([this](error_code ec) {
        if (!ec) beginStop();
    });
}

void Server::Core::beginStop() {
    context.draining = true;
    if (context.stopping.exchange(true)) return;
    if (drainTimer) drainTimer->cancel();
    listener.close();
    metricsListener.close();
    logListener.close();
    stopConnections(false);
    stopDeadline = Clock::now() + context.limits.shutdownTimeout;
    stopTimer.emplace(ioc);
    watchStop();
}

// After a stop: done when the last connection is gone, or at the deadline
// (what is still open then is closed).
void Server::Core::watchStop() {
    if (openConnections() == 0) return stopLoops();
    if (Clock::now() >= stopDeadline) {
        stopConnections(true);
        stopDeadline = Clock::now() + std::chrono::seconds(1);
        // The forced closes run first; then the loop ends whatever is left.
        stopTimer->expires_after(std::chrono::milliseconds(200));
        stopTimer->async_wait([this](error_code) { stopLoops(); });
        return;
    }
    stopTimer->expires_after(std::chrono::milliseconds(20));
    stopTimer->async_wait([this](error_code ec) {
        if (!ec) watchStop();
    });
}

Server::Server(const ServerLimits& limits, asio::ssl::context tls, RequestHandler handler)
    : core_(std::make_unique<Core>(limits, std::move(tls), std::move(handler))) {
    core_->context.metrics.openConnections = [core = core_.get()] {
        return static_cast<std::uint64_t>(core->context.registry.open());
    };
    core_->context.metrics.queueDepth = [core = core_.get()] {
        return static_cast<std::uint64_t>(core->pool.depth());
    };
}

Server::~Server() {
    core_->pool.stop();
    if (core_->readPool) core_->readPool->stop();
}

void Server::setImmediateHandler(ImmediateHandler immediate) {
    core_->context.immediate = std::move(immediate);
}

void Server::setReloadHandler(std::function<void()> reload) { core_->reload = std::move(reload); }

Metrics& Server::metrics() { return core_->context.metrics; }

int Server::listen(const std::string& host, int port, std::string& error) {
    return core_->listener.open(host, port, error);
}

int Server::listenMetrics(const std::string& host, int port, std::string& error) {
    return core_->metricsListener.open(host, port, error);
}

int Server::listenLog(const std::string& host, int port, LogReadHandler reader,
                      std::string& error) {
    Core& core = *core_;
    if (core.logReads) {
        error = "the log listener is already open";
        return -1;
    }
    const int bound = core.logListener.open(host, port, error);
    if (bound <= 0) return bound;
    core.logReads.emplace(core.context.limits, std::move(reader), core.context.stopping);
    core.logReads->metrics.openConnections = [reads = &*core.logReads] {
        return static_cast<std::uint64_t>(reads->registry.open());
    };
    return bound;
}

std::string Server::logListenerMetrics() const {
    return core_->logReads ? core_->logReads->metrics.render() : std::string();
}

bool Server::run(std::chrono::seconds maxLifetime) {
    Core& core = *core_;
    if (!core.listener.isOpen()) return false;
    asio::signal_set signals(core.ioc, SIGINT, SIGTERM, SIGHUP);
    std::function<void(error_code, int)> onSignal = [&](error_code ec, int number) {
        if (ec) return;
        if (number == SIGHUP) {
            if (core.reload) core.pool.submit(core.reload);
            signals.async_wait(onSignal);
            return;
        }
        core.beginDrain();
        signals.async_wait(onSignal);
    };
    signals.async_wait(onSignal);
    asio::steady_timer lifetime(core.ioc);
    if (maxLifetime.count() > 0) {
        lifetime.expires_after(maxLifetime);
        lifetime.async_wait([&core](error_code ec) {
            if (!ec) core.beginStop();
        });
    }
    core.listener.start();
    core.metricsListener.start();
    core.logListener.start();
    core.trimTimer.emplace(core.ioc);
    core.watchMemory();

    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle;
    std::vector<std::thread> threads;
    for (asio::io_context& loop : core.network) {
        idle.push_back(asio::make_work_guard(loop));  // runs until the stop, connections or not
        threads.emplace_back([&loop] { loop.run(); });
    }
    if (core.logReads) {
        idle.push_back(asio::make_work_guard(core.logLoop));
        threads.emplace_back([&core] { core.logLoop.run(); });
    }
    core.ioc.run();
    for (std::thread& thread : threads) thread.join();
    // The signal set and the timer go out of scope with the loop stopped.
    error_code ignored;
    signals.cancel(ignored);
    lifetime.cancel();
    core.pool.stop();
    if (core.readPool) core.readPool->stop();
    return !core.failed;
}

bool Server::draining() const { return core_->context.draining.load(); }

void Server::stop() {
    asio::post(core_->ioc, [core = core_.get()] { core->beginStop(); });
}

}  // namespace quv_service
