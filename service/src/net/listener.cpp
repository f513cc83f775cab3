#include "net/listener.h"

#include <chrono>

namespace quv_service {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

Listener::Listener(asio::io_context& ioc, SocketExecutor socketExecutor,
                   const std::atomic<bool>& stopping, OnSocket onSocket,
                   std::function<void()> onBroken)
    : ioc_(ioc),
      socketExecutor_(std::move(socketExecutor)),
      stopping_(stopping),
      onSocket_(std::move(onSocket)),
      onBroken_(std::move(onBroken)) {}

int Listener::open(const std::string& host, int port, std::string& error) {
    error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) {
        if (host != "localhost") {
            error = "not an IP address: " + host;
            return -1;
        }
        address = asio::ip::make_address("127.0.0.1");
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    acceptor_.emplace(ioc_);
    // SO_REUSEADDR only: a restart may bind while old connections linger in
    // TIME_WAIT, but never while another process listens on the port (no
    // SO_REUSEPORT, which would share the port with it).
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = ec.message();
        acceptor_.reset();
        return -1;
    }
    return acceptor_->local_endpoint().port();
}

void Listener::start() { accept(); }

void Listener::close() {
    error_code ignored;
    if (acceptor_) acceptor_->close(ignored);
    if (retry_) retry_->cancel();
}

void Listener::accept() {
    if (!isOpen()) return;
    acceptor_->async_accept(socketExecutor_(), [this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping_) return;
        if (ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument) {
            if (onBroken_) onBroken_();  // the listening socket itself is broken
            return;
        }
        if (ec) {
            // Out of descriptors (or another passing failure): wait a little
            // instead of spinning, then take connections again.
            if (!retry_) retry_.emplace(ioc_);
            retry_->expires_after(std::chrono::milliseconds(50));
            retry_->async_wait([this](error_code e) {
                if (!e) accept();
            });
            return;
        }
        onSocket_(std::move(socket));
        accept();
    });
}

std::string addressText(const tcp::socket& socket) {
    error_code ec;
    const tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return "?";
    asio::ip::address address = remote.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address.to_string();
}

}  // namespace quv_service
