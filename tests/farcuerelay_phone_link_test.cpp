// Where a phone opens the remote page (http/phone_link.h), and the start
// line that keeps the token out of a log (app.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "farcuerelay/app.h"
#include "farcuerelay/http/phone_link.h"

namespace {

using namespace wl::relay;

Range range(const std::string &text) {
    Range r;
    std::string why;
    EXPECT_TRUE(parseRange(text, r, why)) << text << ": " << why;
    return r;
}

TEST(PhoneLink, OffersWhatAnotherMachineReachesBestFirst) {
    const std::vector<std::string> machine{"10.0.0.5", "192.168.1.20", "fd00::20"};
    const struct {
        std::vector<std::string> listen;
        std::vector<std::string> allow;
        std::vector<std::string> names;
        std::vector<std::string> hosts;
    } cases[] = {
        // Loopback only: nothing a phone reaches.
        {{"127.0.0.1", "::1"}, {}, {}, {}},
        // Wildcards stand for the machine's addresses of their family; those
        // inside --allow first, IPv4 before IPv6.
        {{"0.0.0.0"}, {"192.168.1.0/24"}, {}, {"192.168.1.20", "10.0.0.5"}},
        {{"::", "0.0.0.0"}, {}, {}, {"10.0.0.5", "192.168.1.20", "fd00::20"}},
        {{"::"}, {"fd00::/8"}, {}, {"fd00::20"}},
        // An address named outright; a link-local one (its zone would not
        // travel) never; --http-host names last.
        {{"192.168.1.20", "fe80::1%eth0", "127.0.0.1"},
         {},
         {"studio.local"},
         {"192.168.1.20", "studio.local"}},
        {{"127.0.0.1"}, {}, {"studio.local"}, {"studio.local"}},
        // Listed once however often it is reached.
        {{"0.0.0.0", "192.168.1.20"}, {}, {}, {"10.0.0.5", "192.168.1.20"}},
    };
    for (const auto &c : cases) {
        std::vector<Range> allowed;
        for (const std::string &a : c.allow)
            allowed.push_back(range(a));
        const PhoneHosts phone = phoneHosts(c.listen, machine, allowed, c.names);
        EXPECT_EQ(phone.hosts, c.hosts) << c.listen.front();
        // With nothing to offer, what to do about it.
        EXPECT_EQ(phone.why.find("--address 0.0.0.0") != std::string::npos, c.hosts.empty())
            << phone.why;
    }
    EXPECT_EQ(pageAddress("192.168.1.20", 24682), "http://192.168.1.20:24682/");
    EXPECT_EQ(pageAddress("fd00::20", 8080), "http://[fd00::20]:8080/");
}

// The token goes to a terminal; a log file or the journal gets the page
// without it and how to get it.
TEST(PhoneLink, StartLineShowsTheTokenOnlyOnATerminal) {
    const std::string token = "0123456789abcdef0123456789abcdef01234567";
    const std::vector<std::string> listening{"127.0.0.1:24682", "[::1]:24682"};
    EXPECT_EQ(httpStartNote(listening, token, true),
              "HTTP on http://127.0.0.1:24682/#" + token + ", http://[::1]:24682/#" + token +
                  " (the part after # is the token; keep it to yourself)");
    const std::string logged = httpStartNote(listening, token, false);
    EXPECT_EQ(logged.find(token), std::string::npos) << logged;
    EXPECT_NE(logged.find("http://127.0.0.1:24682/, http://[::1]:24682/"), std::string::npos);
    EXPECT_NE(logged.find("farcuerelay link"), std::string::npos) << logged;
}

} // namespace
