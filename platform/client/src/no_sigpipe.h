// Keeps SIGPIPE away from the host. OpenSSL writes to its sockets with plain
// write(), which raises SIGPIPE in the writing thread when the service has
// closed the connection; the default disposition of that signal ends the
// process. The layer never touches the process's dispositions. Once a
// connection's handshake is done its TLS records go through a socket BIO that
// sends with MSG_NOSIGNAL (useNoSignalBio()), so a write to a closed
// connection fails with EPIPE and raises nothing, at no cost per call. The
// handshake itself runs on OpenSSL's own socket BIO (cpp-httplib makes it):
// while it may write, the calling thread blocks SIGPIPE (NoSigpipe), and
// before the thread's mask is restored a SIGPIPE raised meanwhile is taken off
// the pending set. On Windows there is no such signal; a write to a closed
// connection fails with WSAECONNRESET or WSAECONNABORTED.
#ifndef QUV_CLIENT_NO_SIGPIPE_H
#define QUV_CLIENT_NO_SIGPIPE_H

#include <openssl/ssl.h>

#if !defined(_WIN32)
#  include <sys/socket.h>
#  include <cerrno>
#  include <csignal>
#  include <ctime>
#  include <pthread.h>
#endif

namespace quv_client {

#if defined(_WIN32)

class NoSigpipe {
public:
    NoSigpipe() = default;
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;
};

#else

class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        active_ = pthread_sigmask(SIG_BLOCK, &pipe_, &saved_) == 0;
        // One already pending (sent to the process by someone else, or the
        // host's own while it blocks the signal) is not ours to take.
        sigset_t pending;
        alreadyPending_ = !active_ || sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1;
    }

    ~NoSigpipe() {
        if (!active_) return;
        const int savedErrno = errno;
        sigset_t pending;
        if (!alreadyPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        errno = savedErrno;
    }

    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
    bool active_ = false;
    bool alreadyPending_ = true;
};

#endif

/// True where useNoSignalBio() keeps every write of an established
/// connection from raising SIGPIPE (no NoSigpipe needed around it).
#if defined(_WIN32) || defined(MSG_NOSIGNAL)
inline constexpr bool kWritesRaiseNoSignal = true;
#else
inline constexpr bool kWritesRaiseNoSignal = false;
#endif

/// Has the TLS connection `ssl` on socket `socket` read and write through a
/// socket BIO of the layer's own that sends with MSG_NOSIGNAL (where there is
/// MSG_NOSIGNAL; elsewhere nothing changes). Its earlier BIO is freed, the
/// socket stays open. True when the connection writes that way now.
bool useNoSignalBio(SSL* ssl, int socket);

}  // namespace quv_client

#endif  // QUV_CLIENT_NO_SIGPIPE_H
