#include "no_sigpipe.h"

#if !defined(_WIN32) && defined(MSG_NOSIGNAL)
#  include <openssl/bio.h>

#  include <cerrno>
#  include <cstdint>
#  include <cstring>
#  include <sys/types.h>
#endif

namespace quv_client {

#if !defined(_WIN32) && defined(MSG_NOSIGNAL)

namespace {

// The socket descriptor is kept in the BIO's data pointer (plus one, so that
// descriptor 0 is not a null pointer).
int socketOf(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))) - 1;
}

int sendNoSignal(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    ssize_t sent;
    do {
        sent = ::send(socketOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(sent);
}

int receive(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    ssize_t got;
    do {
        got = ::recv(socketOf(bio), data, static_cast<std::size_t>(length), 0);
    } while (got < 0 && errno == EINTR);
    if (got == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
    return static_cast<int>(got);
}

int writeText(BIO* bio, const char* text) {
    return sendNoSignal(bio, text, static_cast<int>(std::strlen(text)));
}

long control(BIO* bio, int command, long, void* pointer) {
    switch (command) {
        case BIO_C_GET_FD:  // SSL_get_fd(), and httplib's waits on the socket
            if (pointer != nullptr) *static_cast<int*>(pointer) = socketOf(bio);
            return socketOf(bio);
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_C_SET_NBIO:  // the caller sets the descriptor's mode itself
            return 1;
        case BIO_CTRL_GET_CLOSE:
            return BIO_NOCLOSE;
        default:
            return 0;
    }
}

struct NoSignalMethod {
    BIO_METHOD* method = nullptr;
    int type = 0;
};

// Made once and kept for the life of the process, as OpenSSL keeps its own
// methods: connections may be closed as late as the process's exit.
const NoSignalMethod& noSignalMethod() {
    static const NoSignalMethod made = [] {
        NoSignalMethod out;
        out.type = BIO_get_new_index();
        if (out.type == -1) return out;
        out.type |= BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
        BIO_METHOD* m = BIO_meth_new(out.type, "socket without SIGPIPE");
        if (m == nullptr) return out;
        if (BIO_meth_set_write(m, sendNoSignal) != 1 || BIO_meth_set_read(m, receive) != 1 ||
            BIO_meth_set_puts(m, writeText) != 1 || BIO_meth_set_ctrl(m, control) != 1) {
            BIO_meth_free(m);
            return out;
        }
        out.method = m;
        return out;
    }();
    return made;
}

}  // namespace

bool useNoSignalBio(SSL* ssl, int socket) {
    const NoSignalMethod& method = noSignalMethod();
    if (ssl == nullptr || socket < 0 || method.method == nullptr) return false;
    BIO* current = SSL_get_wbio(ssl);
    if (current != nullptr && BIO_method_type(current) == method.type) return true;
    // Nothing may wait in OpenSSL's BIO: records are written whole, and
    // what was read but not yet used is kept by the SSL object, not its BIO.
    BIO* bio = BIO_new(method.method);
    if (bio == nullptr) return false;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket) + 1));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);  // frees the earlier BIO (which leaves the socket open)
    return true;
}

#else

bool useNoSignalBio(SSL*, int) { return kWritesRaiseNoSignal; }

#endif

}  // namespace quv_client
