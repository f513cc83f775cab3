#include "service_address.h"

// Boost.URL is used header-only: its sources are compiled into this unit.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>
#include <boost/url/url_view.hpp>

namespace quv_client {

bool parseServiceAddress(const std::string& address, std::string& host, int& port) {
    const auto parsed = boost::urls::parse_absolute_uri(address);
    if (!parsed) return false;
    const boost::urls::url_view url = *parsed;
    // Exactly "https" (no other spelling), and nothing besides host and port.
    if (url.scheme() != "https" || !url.has_authority() || url.has_userinfo() ||
        url.has_query() || url.has_fragment() ||
        !(url.encoded_path().empty() || url.encoded_path() == "/")) {
        return false;
    }
    switch (url.host_type()) {
        case boost::urls::host_type::ipv4:
        case boost::urls::host_type::ipv6:
            break;
        case boost::urls::host_type::name:
            // A plain name: no percent-encoded bytes, not empty.
            if (url.encoded_host().empty() || url.encoded_host().find('%') != std::string::npos) {
                return false;
            }
            break;
        default:
            return false;
    }
    port = 443;
    if (url.has_port()) {
        const auto text = url.port();
        if (text.empty() || text.size() > 5) return false;
        const unsigned long value = std::stoul(std::string(text));
        if (value < 1 || value > 65535) return false;
        port = static_cast<int>(value);
    }
    host = std::string(url.host_address());
    return true;
}

}  // namespace quv_client
