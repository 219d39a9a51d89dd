// farcuerelay: an OSC relay that sets and resets Farcue In events for
// controllers, show-control programs and other machines, and its sender.
#include <asio.hpp>
#include <cstdio>

#include "farcuerelay/app.h"
#include "farcuerelay/platform.h"

int main(int argc, char **argv) {
    wl::relay::platform::initProgram();
    // The command line chooses one command, and for Exit also the text to print and the status.
    const wl::relay::CommandLine c = wl::relay::parseCommandLine(argc, argv);
    std::string error;
    // Exit keeps the status the parser gave; every other command replaces it with its own result.
    int status = c.status;
    switch (c.command) {
    case wl::relay::CommandLine::Command::Exit:
        std::fputs(c.text.c_str(), c.textIsError ? stderr : stdout);
        // Error text always ends in a newline on stderr.
        if (c.textIsError && !c.text.empty() && c.text.back() != '\n')
            std::fputc('\n', stderr);
        break;
    case wl::relay::CommandLine::Command::Send:
        status = wl::relay::runSend(c.send, error);
        // Only send errors get the program's prefix; the other commands' errors are printed as
        // they are.
        if (!error.empty())
            error = "farcuerelay send: " + error;
        break;
    case wl::relay::CommandLine::Command::Token:
        status = wl::relay::runToken(c.newToken, error);
        break;
    case wl::relay::CommandLine::Command::Link: {
        std::string link, note;
        status = wl::relay::runLink(c.link, link, note, error);
        // A note goes to stderr whatever the status; the link goes to stdout only when runLink
        // returns 0.
        if (!note.empty())
            std::fprintf(stderr, "%s\n", note.c_str());
        if (status == 0)
            std::printf("%s\n", link.c_str());
        break;
    }
    case wl::relay::CommandLine::Command::Listen: {
        asio::io_context io;
        // Ctrl-C or SIGTERM stops the relay after the work in hand.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&io](const asio::error_code &, int) { io.stop(); });
        // Runs on this io_context with output to stdout and an empty callback. The signal
        // handler's io.stop() is what lets it return.
        status = wl::relay::runListen(
            c.listen, io, stdout, [](const auto &) {}, error);
        break;
    }
    }
    // Any error a command left is printed last, on stderr.
    if (!error.empty())
        std::fprintf(stderr, "%s\n", error.c_str());
    return status;
}
