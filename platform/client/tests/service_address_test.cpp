// The service address of the client configuration file, parsed alone.
#include "service_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds each address to the parser and compares the verdict, and for an accepted one also the host
// and port. The rows fix these rules: the scheme is lower-case https, a missing port means 443,
// the brackets of an IPv6 host are stripped, and one trailing slash is the only path allowed.
TEST(ServiceAddress, TakesHttpsWithAHostAndAPortOnly) {
    struct Case {
        std::string address;
        bool ok;
        std::string host;
        int port;
    };
    // Port rows sit on both sides of the limits: 1 and 65535 pass, 0 and 65536 fail, and 00443
    // reads as 443.
    const std::vector<Case> cases = {
        {"https://127.0.0.1:8443", true, "127.0.0.1", 8443},
        {"https://127.0.0.1:8443/", true, "127.0.0.1", 8443},
        {"https://signing.example", true, "signing.example", 443},
        {"https://signing.example/", true, "signing.example", 443},
        {"https://[::1]:9000", true, "::1", 9000},
        {"https://[2001:db8::5]", true, "2001:db8::5", 443},
        {"https://host:1", true, "host", 1},
        {"https://host:65535", true, "host", 65535},
        {"https://host:00443", true, "host", 443},
        {"http://host", false, "", 0},
        {"HTTPS://host", false, "", 0},
        {"https:host", false, "", 0},
        {"https://", false, "", 0},
        {"https://:443", false, "", 0},
        {"https://host:", false, "", 0},
        {"https://host:0", false, "", 0},
        {"https://host:65536", false, "", 0},
        {"https://host:123456", false, "", 0},
        {"https://host:x", false, "", 0},
        {"https://host/path", false, "", 0},
        {"https://host//", false, "", 0},
        {"https://host?q", false, "", 0},
        {"https://host#f", false, "", 0},
        {"https://user@host", false, "", 0},
        {"https://ho st", false, "", 0},
        {"https://host\n", false, "", 0},
        {"https://ho%73t", false, "", 0},
        {"https://[::1", false, "", 0},
        {"https://[]:1", false, "", 0},
        {"https://[v1.x]", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        // Every row runs through the same checks, so the trace tells which address failed.
        SCOPED_TRACE(c.address);
        // No row expects these start values, so an accepted address whose outputs were not written
        // fails below.
        std::string host = "unchanged";
        int port = -1;
        EXPECT_EQ(quv_client::parseServiceAddress(c.address, host, port), c.ok);
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

}  // namespace
