// The service's address in the client configuration file: "https://HOST[:PORT]"
// with an optional trailing "/"; HOST a name, an IPv4 address or an IPv6
// address in brackets. No user info, path, query or fragment.
#ifndef QUV_CLIENT_SERVICE_ADDRESS_H
#define QUV_CLIENT_SERVICE_ADDRESS_H

#include <string>

namespace quv_client {

/// The host (an IPv6 address without its brackets) and the port (443 when
/// none is given) of `address`; false when it is not such an address.
bool parseServiceAddress(const std::string& address, std::string& host, int& port);

}  // namespace quv_client

#endif  // QUV_CLIENT_SERVICE_ADDRESS_H
