#include "watchdog.h"

#include "process_wide.h"

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <csignal>
#  include <fcntl.h>
#  include <pthread.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace quv_client {

namespace {

using Key = std::pair<Clock::time_point, std::uint64_t>;

// The one watchdog thread of the process and the deadlines it watches, the
// earliest first.
class Watchdog {
public:
    static Watchdog& instance() { return processWide<Watchdog>(); }

    Key arm(WatchedSocket& socket, Clock::time_point deadline) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const Key key{deadline, ++serial_};
        watched_.emplace(key, &socket);
        // The thread needs waking only for a deadline before the time it
        // sleeps until. That time may be the deadline of an exchange that
        // has ended since: the thread then wakes for nothing once and sleeps
        // on until the next deadline, which spares a wake-up on every call
        // (deadlines mostly come in order, each later than the last).
        if (deadline < sleepsUntil_) {
            sleepsUntil_ = deadline;
            wake_.notify_one();
        }
        return key;
    }

    /// True when the deadline had passed and the socket was shut down.
    bool disarm(const Key& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (watched_.erase(key) == 1) return false;
        for (auto it = fired_.begin(); it != fired_.end(); ++it) {
            if (*it == key) {
                fired_.erase(it);
                break;
            }
        }
        return true;
    }

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    Watchdog() {
#if defined(_WIN32)
        // The thread runs code of this DLL until the process ends, so the DLL
        // stays loaded until then.
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&Watchdog::instance), &self);
        thread_ = std::thread([this] { run(); });
#else
        // The thread takes none of the host's signals: it starts with all of
        // them blocked.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
#endif
    }

    ~Watchdog() {  // not on Windows: see process_wide.h
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (watched_.empty()) {
                sleepsUntil_ = Clock::time_point::max();
                wake_.wait(lock);
                continue;
            }
            const auto first = watched_.begin();
            // A copy: while the thread waits, the exchange may end its watch
            // and so free the entry.
            const Clock::time_point deadline = first->first.first;
            if (Clock::now() < deadline) {
                sleepsUntil_ = deadline;
                wake_.wait_until(lock, deadline);
                continue;
            }
            // Under the lock: the exchange cannot end its watch (and drop
            // its socket) while it is shut down.
            first->second->shutdown();
            fired_.push_back(first->first);
            watched_.erase(first);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Key, WatchedSocket*> watched_;
    std::vector<Key> fired_;  // fired, not yet disarmed
    std::uint64_t serial_ = 0;
    // The time the thread sleeps until (max: until woken); it is woken for an
    // earlier deadline only.
    Clock::time_point sleepsUntil_ = Clock::time_point::min();
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

WatchedSocket::~WatchedSocket() {
#if !defined(_WIN32)
    if (socket_ != kNoSocket) ::close(socket_);
#endif
}

namespace {

void shutdownSocket(NativeSocket socket) {
#if defined(_WIN32)
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

}  // namespace

void WatchedSocket::adopt(NativeSocket socket) {
    const std::lock_guard<std::mutex> lock(mutex_);
#if defined(_WIN32)
    socket_ = socket;
#else
    if (socket_ != kNoSocket) ::close(socket_);
    socket_ = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (socket_ < 0) socket_ = kNoSocket;
#endif
    if (shutDown_) shutdownSocket(socket);
}

void WatchedSocket::shutdown() {
    const std::lock_guard<std::mutex> lock(mutex_);
    shutDown_ = true;
    if (socket_ != kNoSocket) shutdownSocket(socket_);
}

ExchangeWatch::ExchangeWatch(WatchedSocket& socket, Clock::time_point deadline)
    : key_(Watchdog::instance().arm(socket, deadline)) {}

bool ExchangeWatch::finish() {
    if (!finished_) {
        finished_ = true;
        fired_ = Watchdog::instance().disarm(key_);
    }
    return fired_;
}

}  // namespace quv_client
