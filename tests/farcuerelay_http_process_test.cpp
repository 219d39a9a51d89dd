// The built farcuerelay's token and its HTTP options as a process: the token
// file (made once, private, replaced by --new without writing through a link),
// the bad input that stops listen before anything listens, a log that never
// holds the token, and a browser at the OSC port told where the page is.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "subprocess/subprocess.h"
#include "tests/support/running_relay.h"
#include "tests/support/unique_name.h"

namespace {

const std::string kRelay = WL_FARCUERELAY_PATH;

int run(const std::vector<std::string> &argv, std::string &output) {
    wl::subprocess::Options o;
    o.mergeStderr = true;
    const wl::subprocess::Result r = wl::subprocess::run(argv, 30, o);
    output = r.output;
    return r.kind == wl::subprocess::Result::Kind::Exited ? r.exitCode : -1;
}

std::string contents(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a config folder of its own, so the user's token is never touched.
class FarcuerelayToken : public testing::Test {
  protected:
    void SetUp() override {
        config_ = testing::TempDir() + wl::test::uniqueName("config");
        ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
        ASSERT_EQ(setenv("XDG_CONFIG_HOME", config_.c_str(), 1), 0);
        path = config_ + "/farcue/token";
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        std::string ignored;
        run({"rm", "-rf", config_}, ignored);
    }
    std::string config_;
    std::string path;
};

TEST_F(FarcuerelayToken, MadeOncePrivateAndReplacedWithoutFollowingALink) {
    std::string first, again, renewed;
    ASSERT_EQ(run({kRelay, "token"}, first), 0) << first;
    EXPECT_EQ(first.size(), 41u) << first; // 160 bits in hex, and a newline
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef\n"), std::string::npos) << first;
    ASSERT_EQ(run({kRelay, "token"}, again), 0);
    EXPECT_EQ(again, first);
    struct stat s {};
    ASSERT_EQ(stat(path.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((config_ + "/farcue").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);

    // A fresh account's $XDG_CONFIG_HOME may not be there yet: made, the
    // user's alone.
    const std::string fresh = config_ + "/home/.config";
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", fresh.c_str(), 1), 0);
    std::string made;
    ASSERT_EQ(run({kRelay, "token"}, made), 0) << made;
    for (const std::string &folder : {config_ + "/home", fresh, fresh + "/farcue"}) {
        ASSERT_EQ(stat(folder.c_str(), &s), 0) << folder;
        EXPECT_EQ(s.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", config_.c_str(), 1), 0);

    // A link planted where the token lives: replaced, its target untouched.
    const std::string elsewhere = config_ + "/elsewhere";
    std::ofstream(elsewhere) << "keep me";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    ASSERT_EQ(run({kRelay, "token", "--new"}, renewed), 0) << renewed;
    EXPECT_NE(renewed, first);
    EXPECT_EQ(contents(path), renewed);
    EXPECT_EQ(contents(elsewhere), "keep me");
    struct stat l {};
    ASSERT_EQ(lstat(path.c_str(), &l), 0);
    EXPECT_TRUE(S_ISREG(l.st_mode));
}

// A token the user did not make alone is never printed or served: a link to
// one, one others may read, one another user owns (where this runs as root),
// one in a folder others may write in.
TEST_F(FarcuerelayToken, APlantedTokenIsRefused) {
    std::string out;
    ASSERT_EQ(run({kRelay, "token"}, out), 0) << out;
    const std::string token = contents(path);
    const std::string planted = config_ + "/planted";
    struct Case {
        const char *what;
        std::function<bool()> plant; // false: cannot be made here
        const char *why;
    } cases[] = {
        {"a link",
         [&] {
             std::ofstream(planted) << token;
             chmod(planted.c_str(), 0600);
             return unlink(path.c_str()) == 0 && symlink(planted.c_str(), path.c_str()) == 0;
         },
         "is a link"},
        {"readable by others", [&] { return chmod(path.c_str(), 0644) == 0; },
         "may be read or written by other users"},
        {"another user's", [&] { return geteuid() == 0 && chown(path.c_str(), 65534, 65534) == 0; },
         "belongs to another user"},
        {"a folder others may write in",
         [&] { return chmod((config_ + "/farcue").c_str(), 0777) == 0; },
         "may be written by other users"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(run({kRelay, "token", "--new"}, out), 0) << out;
        if (!c.plant())
            continue;
        EXPECT_EQ(run({kRelay, "token"}, out), 2) << c.what;
        EXPECT_NE(out.find(c.why), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(out.find(contents(path)), std::string::npos) << c.what;
        chmod((config_ + "/farcue").c_str(), 0700);
        unlink(path.c_str());
    }
}

TEST_F(FarcuerelayToken, BadHttpInputStopsListenBeforeAnythingListens) {
    std::string out;
    struct Case {
        const char *what;
        std::vector<std::string> options;
        std::string says;
    };
    const std::vector<Case> cases{
        {"a bad port", {"--http", "--http-port", "70000"}, "--http-port 70000"},
        {"a port without --http", {"--http-port", "8080"}, "--http-port needs --http"},
        {"a host with a slash", {"--http", "--http-host", "a/b"}, "--http-host a/b"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{kRelay, "listen", "--port", "0"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(run(argv, out), 2) << c.what << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(out.find("listening"), std::string::npos) << c.what << ": " << out;
    }

    // A token file that is not a token, or not a file: one line, status 2.
    ASSERT_EQ(mkdir((config_ + "/farcue").c_str(), 0700), 0);
    std::ofstream(path) << "not a token\n";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(run({kRelay, "listen", "--port", "0", "--http", "--http-port", "0"}, out), 2);
    EXPECT_NE(out.find("is not a token"), std::string::npos) << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    EXPECT_EQ(contents(path), "not a token\n"); // left for the user to look at
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(run({kRelay, "token"}, out), 2);
    EXPECT_NE(out.find("is not a file"), std::string::npos) << out;
    ASSERT_EQ(rmdir(path.c_str()), 0);

    // The HTTP port in use: nothing listens, OSC included.
    wl::subprocess::Options o;
    o.mergeStderr = true;
    wl::subprocess::Child first({kRelay, "listen", "--port", "0", "--http", "--http-port", "0"}, o);
    ASSERT_TRUE(first.waitForOutput("farcuerelay token the token)", 20)) << first.output();
    const std::string &start = first.output();
    const size_t at = start.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << start;
    const std::string port = std::to_string(std::atoi(start.c_str() + at + 17));
    // The log (a pipe here, as a file or the journal) never gets the token;
    // link prints the page's whole address.
    std::string token, link;
    ASSERT_EQ(run({kRelay, "token"}, token), 0);
    token.pop_back();
    EXPECT_EQ(start.find(token), std::string::npos) << start;
    EXPECT_NE(start.find("http://127.0.0.1:" + port + "/,"), std::string::npos) << start;
    ASSERT_EQ(run({kRelay, "link", "127.0.0.1", "--http-port", port}, link), 0) << link;
    EXPECT_EQ(link, "http://127.0.0.1:" + port + "/#" + token + "\n");
    EXPECT_EQ(run({kRelay, "listen", "--port", "0", "--http", "--http-port", port}, out), 2);
    EXPECT_NE(out.find("127.0.0.1:" + port + " (HTTP): address already in use"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
    first.kill();
}

// A browser opened at the OSC port: its log line names the page's port, or
// says how to have a page.
TEST_F(FarcuerelayToken, ABrowserAtTheOscPortIsToldWhereThePageIs) {
    for (const bool http : {true, false}) {
        wl::test::RunningRelay relay(kRelay,
                                     http ? std::vector<std::string>{"--http", "--http-port", "0"}
                                          : std::vector<std::string>{});
        std::string page;
        if (http) {
            ASSERT_TRUE(relay.saw("HTTP on http://127.0.0.1:")) << relay.output();
            const size_t at = relay.output().find("HTTP on http://127.0.0.1:") + 25;
            page = std::to_string(std::atoi(relay.output().c_str() + at));
        }
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), relay.port});
        const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
        asio::write(s, asio::buffer(get));
        EXPECT_TRUE(
            relay.saw(http ? "an HTTP request at the OSC port: the remote page is at port " + page
                           : "the remote page needs listen --http"))
            << relay.output();
    }
}

// The machine's own names open the page by default (a foreign one does not):
// its host name, the name without its domain, and NAME.local.
TEST_F(FarcuerelayToken, TheMachinesOwnNamesOpenThePage) {
    asio::error_code e;
    const std::string host = asio::ip::host_name(e);
    ASSERT_FALSE(e) << e.message();
    const std::string label = host.substr(0, host.find('.'));
    wl::test::RunningRelay relay(kRelay, {"--http", "--http-port", "0"});
    ASSERT_TRUE(relay.saw("HTTP on http://127.0.0.1:")) << relay.output();
    const size_t at = relay.output().find("HTTP on http://127.0.0.1:") + 25;
    const auto port = static_cast<unsigned short>(std::atoi(relay.output().c_str() + at));
    const struct {
        std::string host;
        const char *status;
    } cases[] = {
        {host, "HTTP/1.1 200"},
        {label + ".local:" + std::to_string(port), "HTTP/1.1 200"},
        {"evil.example", "HTTP/1.1 421"},
    };
    for (const auto &c : cases) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(
            s, asio::buffer("GET / HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n"));
        std::string answer;
        char chunk[4096];
        for (size_t n; (n = s.read_some(asio::buffer(chunk), e)) > 0 && !e;)
            answer.append(chunk, n);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.host << ": " << answer.substr(0, 200);
    }
}

} // namespace
