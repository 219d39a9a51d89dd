// farcuerelay's command line (CLI11) and the listen command's run, shared by
// the console program and the windowless one.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "farcuerelay/relay.h"
#include "farcuerelay/send/send.h"

namespace asio {
class io_context;
}

namespace wl::relay {

// Exit statuses of listen (send has its own, send/send.h).
enum ListenStatus : int {
    kListenStopped = 0, // stopped on request (Ctrl-C, SIGTERM, Quit)
    kListenFailed = 1,  // the network failed while running
    kListenUsage = 2,   // a bad option, or a port already in use: nothing listened
};

// Everything listen needs, checked.
struct ListenPlan {
    std::vector<std::string> addresses;
    unsigned short port = 0;
    RelaySettings settings;
    std::vector<std::string> allowTexts; // --allow as given, for the first log line
    bool allowLocalUsers = false;        // other users' programs on this machine may send
    bool quiet = false;
    bool json = false;
    std::vector<std::string> feedback; // --feedback targets, checked
    bool http = false;                 // --http
    unsigned short httpPort = 0;
    std::vector<std::string> httpHosts; // --http-host names
    double httpRequestSeconds = 0;      // tests shorten it
    bool oscquery = false;              // --oscquery
    unsigned short oscqueryPort = 0;
    bool announce = true;     // not --no-announce
    std::string announceName; // --announce-name; empty: "Farcue relay on HOST"
    // What may not be what the user meant, said before listening (a mapping
    // whose name ends one letter from a trigger word).
    std::vector<std::string> warnings;
};

// farcuerelay link: where a phone finds the relay.
struct LinkOptions {
    std::string host; // empty: this machine's first network address
    unsigned short port = 0;
};

struct CommandLine {
    enum class Command { Listen, Send, Token, Link, Exit };
    Command command = Command::Exit;
    ListenPlan listen;
    SendOptions send;
    LinkOptions link;
    bool newToken = false; // token --new
    // Command::Exit: the status, and the text to show (help or version on
    // standard output, an error line on standard error).
    int status = 0;
    std::string text;
    bool textIsError = false;
};

// The whole command line: a command with its options checked (map files
// read), or the help, version or error to show.
CommandLine parseCommandLine(int argc, const char *const argv[]);

// farcuerelay token [--new]: prints the token (made when missing); 0, or 2
// with one line in `error`.
int runToken(bool renew, std::string &error);

// farcuerelay link [ADDRESS]: the page's link with the token in `link`; 0,
// or 2 with one line in `error`. `note`: a line for standard error when the
// link will not serve a phone (this machine has no network address).
int runLink(const LinkOptions &options, std::string &link, std::string &note, std::string &error);

// The line that says where the page is. The token goes only to a terminal:
// a log file or the journal keeps lines for whoever reads them later.
std::string httpStartNote(const std::vector<std::string> &listening, const std::string &token,
                          bool terminal);

// Opens the sockets and serves until `io` is stopped. `started` runs once
// everything listens, with the listening addresses, before the first packet
// is read. An error before that (a port in use) is one line in `error` and
// kListenUsage. With --http, `page` receives the remote page's address (the
// token after '#') before `started` runs. `announced`, when given, runs on
// the relay's thread with a short text each time its Zeroconf state changes
// (first before `started`).
int runListen(const ListenPlan &plan, asio::io_context &io, std::FILE *logOut,
              const std::function<void(const std::vector<std::string> &)> &started,
              std::string &error, std::string *page = nullptr,
              const std::function<void(const std::string &)> &announced = nullptr);

} // namespace wl::relay
