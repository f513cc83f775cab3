// A listening socket and its accept loop: each accepted connection goes to a
// callback; a passing failure (out of descriptors) pauses the loop briefly
// instead of spinning, a broken listening socket ends it.
#ifndef QUV_SERVICE_NET_LISTENER_H
#define QUV_SERVICE_NET_LISTENER_H

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

namespace quv_service {

class Listener {
public:
    using OnSocket = std::function<void(boost::asio::ip::tcp::socket)>;
    /// Where the next accepted connection will run.
    using SocketExecutor = std::function<boost::asio::any_io_executor()>;

    /// The listening socket runs on `ioc`, each accepted connection on the
    /// executor that `socketExecutor` gives for it. `onSocket` gets each
    /// accepted connection; `onBroken` is called once when the listening
    /// socket itself fails. Both run on `ioc`'s thread; neither is called any
    /// more once `stopping` is set.
    Listener(boost::asio::io_context& ioc, SocketExecutor socketExecutor,
             const std::atomic<bool>& stopping, OnSocket onSocket, std::function<void()> onBroken);

    /// Binds and listens (port 0: any free port; an address in use is an
    /// error; "localhost" is 127.0.0.1). The bound port, or -1 with a message.
    int open(const std::string& host, int port, std::string& error);
    bool isOpen() const { return acceptor_ && acceptor_->is_open(); }
    /// Takes connections until close().
    void start();
    void close();

private:
    void accept();

    boost::asio::io_context& ioc_;
    SocketExecutor socketExecutor_;
    const std::atomic<bool>& stopping_;
    OnSocket onSocket_;
    std::function<void()> onBroken_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::optional<boost::asio::steady_timer> retry_;
};

/// The peer's address as text, an IPv4-mapped IPv6 address as IPv4; "?" when
/// it cannot be read.
std::string addressText(const boost::asio::ip::tcp::socket& socket);

}  // namespace quv_service

#endif  // QUV_SERVICE_NET_LISTENER_H
