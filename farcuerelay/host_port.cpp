/*
 * Splits a host-and-port argument into host and port; the port stays kDefaultPort when none is
 * given.
 */
#include "farcuerelay/host_port.h"

#include "farcuerelay/limits.h"

namespace wl::relay {

bool splitHostPort(const std::string &text, std::string &host, unsigned short &port,
                   std::string &why) {
    port = kDefaultPort;
    std::string portText;
    // A leading bracket marks IPv6 with an optional port. "[::1]:9000" gives host ::1 and port
    // 9000, and "[::1]" keeps the default. "[::1]x" fails, as does text with no closing bracket.
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            why = "expected [IPv6 address] or [IPv6 address]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        if (close + 1 < text.size())
            portText = text.substr(close + 2);
        else
            portText.clear();
        if (close + 1 < text.size() && portText.empty()) {
            why = "no port after :";
            return false;
        }
    } else if (text.find(':') != text.rfind(':')) {
        host = text; // a bare IPv6 address: no port in it
    } else {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (colon != std::string::npos) {
            portText = text.substr(colon + 1);
            if (portText.empty()) {
                why = "no port after :";
                return false;
            }
        }
    }
    if (host.empty()) {
        why = "no host";
        return false;
    }
    if (!portText.empty()) {
        // The length and digit checks keep stoul from throwing. "0" and "65536" pass both checks
        // but fail the range test.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(portText) < 1 || std::stoul(portText) > 65535) {
            why = "the port is not a whole number from 1 to 65535";
            return false;
        }
        port = static_cast<unsigned short>(std::stoul(portText));
    }
    return true;
}

} // namespace wl::relay
