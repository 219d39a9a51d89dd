// The triggering side of bench/trigger_latency.sh: runs `farcuesend NAME s`
// COUNT times, each after a random pause, and prints for each run the system
// clock's time (seconds since 1970) just before it was started and when it had
// ended, so that the host's output times can be set against them. With
// udp:PORT instead of a program, each trigger is one OSC message /farcue/NAME
// sent to a relay on 127.0.0.1:PORT, timed around the send. With
// http:PORT:TOKEN, each is a POST /api/events/NAME/set on one kept-alive
// connection to the relay's HTTP port, timed until its answer has come. With
// confirm:MS:FARCUESEND, each is `farcuesend --confirm MS NAME s`, timed
// until it has ended, which it does once an instance took the set.
//
//   trigger_times FARCUESEND|udp:PORT|http:PORT:TOKEN NAME COUNT MIN_PAUSE_MS MAX_PAUSE_MS
#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "osc/packet.h"
#include "subprocess/subprocess.h"

namespace {

// A whole number from 0 to 1000000, all of the text; -1 otherwise.
long whole(const char *text) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 0 && value <= 1000000 ? value : -1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: trigger_times FARCUESEND NAME COUNT MIN_PAUSE_MS MAX_PAUSE_MS\n");
        return 2;
    }
    std::string tool = argv[1];
    const std::string name = argv[2];
    std::vector<std::string> options;
    if (tool.rfind("confirm:", 0) == 0 && tool.find(':', 8) != std::string::npos) {
        const size_t colon = tool.find(':', 8);
        options = {"--confirm", tool.substr(8, colon - 8)};
        tool = tool.substr(colon + 1);
    }
    const long count = whole(argv[3]), minPause = whole(argv[4]), maxPause = whole(argv[5]);
    if (count < 1 || minPause < 0 || maxPause < minPause) {
        std::fprintf(stderr, "trigger_times: bad count or pauses\n");
        return 2;
    }
    const bool relay = tool.rfind("udp:", 0) == 0;
    const bool http = tool.rfind("http:", 0) == 0;
    const size_t colon = tool.find(':', 5);
    const long port = relay ? whole(tool.c_str() + 4)
                      : http && colon != std::string::npos
                          ? whole(tool.substr(5, colon - 5).c_str())
                          : 0;
    if ((relay || http) && (port < 1 || port > 65535)) {
        std::fprintf(stderr, "trigger_times: bad port in %s\n", tool.c_str());
        return 2;
    }
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port));
    wl::osc::Bytes message;
    if (relay) {
        socket.open(asio::ip::udp::v4());
        wl::osc::encode(wl::osc::Message{"/farcue/" + name, {}}, message);
    }
    asio::ip::tcp::socket connection(io);
    std::string request;
    if (http) {
        connection.connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        connection.set_option(asio::ip::tcp::no_delay(true));
        request = "POST /api/events/" + name +
                  "/set HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nAuthorization: Bearer " + tool.substr(colon + 1) +
                  "\r\nContent-Length: 0\r\n\r\n";
    }
    std::string answer;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> pause(minPause, maxPause);
    for (long i = 0; i < count; ++i) {
        wl::clock::sleepSeconds(static_cast<double>(pause(random)) / 1000.0);
        const double started = wl::clock::wallClockSeconds();
        if (http) {
            asio::write(connection, asio::buffer(request));
            // One answer: its head, then Content-Length bytes of body.
            size_t end;
            while ((end = answer.find("\r\n\r\n")) == std::string::npos ||
                   answer.size() <
                       end + 4 + std::stoul(answer.substr(answer.find("Content-Length: ") + 16))) {
                char chunk[1024];
                answer.append(chunk, connection.read_some(asio::buffer(chunk)));
            }
            const double ended = wl::clock::wallClockSeconds();
            if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
                std::fprintf(stderr, "trigger_times: %s\n", answer.c_str());
                return 1;
            }
            answer.clear();
            std::printf("%.6f %.6f\n", started, ended);
            std::fflush(stdout);
            continue;
        }
        if (relay) {
            socket.send_to(asio::buffer(message), to);
            std::printf("%.6f %.6f\n", started, wl::clock::wallClockSeconds());
            std::fflush(stdout);
            continue;
        }
        std::vector<std::string> command{tool};
        command.insert(command.end(), options.begin(), options.end());
        command.insert(command.end(), {name, "s"});
        const auto r = wl::subprocess::run(command, 60);
        const double ended = wl::clock::wallClockSeconds();
        if (r.kind != wl::subprocess::Result::Kind::Exited || r.exitCode != 0) {
            std::fprintf(stderr, "trigger_times: farcuesend failed: %s%s\n", r.reason.c_str(),
                         r.output.c_str());
            return 1;
        }
        std::printf("%.6f %.6f\n", started, ended);
        std::fflush(stdout);
    }
    return 0;
}
