/*
 * Explains a failed connection by making a probe of its own: it resolves the host, connects a
 * fresh non-blocking socket to the first address found and turns the outcome into a phrase for an
 * error message. whyNoConnection drives this, while tryConnect reduces the platforms' differing
 * socket calls to one int (0, a system error or kTimedOut) from which the phrase is picked. The
 * probe sends no data of its own, and its socket is closed before the phrase is built.
 */
#include "connect_reason.h"
#include "native_socket.h"

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <fcntl.h>
#  include <netdb.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

#include <cerrno>
#include <memory>
#include <system_error>

namespace quv_client {

namespace {

#if defined(_WIN32)
constexpr int kRefused = WSAECONNREFUSED;
constexpr int kNetworkUnreachable = WSAENETUNREACH;
constexpr int kHostUnreachable = WSAEHOSTUNREACH;
int lastSocketError() { return WSAGetLastError(); }
void closeSocket(NativeSocket s) { closesocket(s); }
#else
constexpr int kRefused = ECONNREFUSED;
constexpr int kNetworkUnreachable = ENETUNREACH;
constexpr int kHostUnreachable = EHOSTUNREACH;
int lastSocketError() { return errno; }
void closeSocket(NativeSocket s) { ::close(s); }
#endif

// Negative, so it cannot collide with 0 or the system's positive error codes. A time-out that the
// system itself reports, such as ETIMEDOUT, keeps its own code and ends in the general phrase.
constexpr int kTimedOut = -1;

// Frees getaddrinfo's list (freeaddrinfo is __stdcall on 32-bit Windows).
struct FreeAddresses {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Closes its socket when it goes.
struct OwnedSocket {
    NativeSocket s;
    explicit OwnedSocket(NativeSocket socket) : s(socket) {}
    // A copy would close the same socket twice.
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() {
        if (s != kNoSocket) closeSocket(s);
    }
};

// The system's error text for a socket error, without the locale's buffer.
std::string errorText(int error) {
#if defined(_WIN32)
    char text[256] = {};
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string out(text, length);
    // System messages usually end in a full stop and a line break, which must go because callers
    // put the text inside parentheses.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "error " + std::to_string(error) : out;
#else
    return std::error_code(error, std::generic_category()).message();
#endif
}

// Connects to one address within `timeout`: 0, the socket error, or kTimedOut.
int tryConnect(const addrinfo& address, std::chrono::milliseconds timeout) {
    // Each return below computes its error before `owned` closes the socket, so closing cannot
    // overwrite the code.
    const OwnedSocket owned(socket(address.ai_family, address.ai_socktype, address.ai_protocol));
    const NativeSocket s = owned.s;
    if (s == kNoSocket) return lastSocketError();
#if defined(_WIN32)
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return lastSocketError();
    if (connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) == 0) return 0;
    if (lastSocketError() != WSAEWOULDBLOCK) return lastSocketError();
    // A failed connect shows in the exception set on Windows.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv;
    // 2500 ms becomes 2 s and 500000 us.
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    const int ready = select(0, nullptr, &writable, &failed, &tv);
    if (ready == 0) return kTimedOut;
    if (ready < 0) return lastSocketError();
#else
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return lastSocketError();
    if (connect(s, address.ai_addr, address.ai_addrlen) == 0) return 0;
    // EINPROGRESS is the normal answer of a non-blocking connect; any other error is final.
    if (errno != EINPROGRESS) return errno;
    pollfd waiting{s, POLLOUT, 0};
    int ready = 0;
    do {
        ready = poll(&waiting, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return kTimedOut;
    if (ready < 0) return errno;
#endif
    // Readiness says only that the attempt has ended, since a refused connection ends the wait
    // too. SO_ERROR holds the result, 0 when connected.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return lastSocketError();
    }
    return error;
}

// The numeric form of an address ("127.0.0.1", "::1").
std::string numeric(const addrinfo& address) {
    char host[NI_MAXHOST] = {};
    if (getnameinfo(address.ai_addr, static_cast<socklen_t>(address.ai_addrlen), host, sizeof host,
                    nullptr, 0, NI_NUMERICHOST) != 0) {
        return {};
    }
    return host;
}

}  // namespace

std::string hostAndPort(const std::string& host, int port) {
    // Only an IPv6 literal contains a colon, so "::1" with 8443 gives "[::1]:8443". The host must
    // come without brackets, or they would be doubled.
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string whyNoConnection(const std::string& host, int port, std::chrono::milliseconds timeout) {
    const std::string where = hostAndPort(host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, the list could repeat each address for stream, datagram and raw
    // sockets.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return "the service's host name " + host + " does not resolve (" + gai_strerror(rc) + ")";
    }
    const std::unique_ptr<addrinfo, FreeAddresses> addresses(found);
    // Checked after resolving, so a name that does not resolve is still reported when no time is
    // allowed for a second connect.
    if (timeout.count() <= 0) return "cannot connect to " + where;

    // The first address's answer: the connection tried the addresses in
    // the same order, and none answered.
    const addrinfo& first = *found;
    const std::string address = numeric(first);
    const std::string named =
        address.empty() || address == host ? where : where + " (" + address + ")";
    const int error = tryConnect(first, timeout);
    if (error == 0) {
        return "connecting to " + named +
               " failed, and a second try got through (the service "
               "may just have started)";
    }
    if (error == kTimedOut) {
        return "time-out after " + std::to_string(timeout.count()) + " ms connecting to " + named;
    }
    if (error == kRefused) return "connection refused by " + named + " (nothing listens there)";
    if (error == kNetworkUnreachable || error == kHostUnreachable) {
        return named + " cannot be reached (" + errorText(error) + ")";
    }
    return "cannot connect to " + named + " (" + errorText(error) + ")";
}

}  // namespace quv_client
