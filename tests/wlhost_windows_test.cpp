// wlhost built for Windows: it loads the Windows farcuein.wlm, reports the
// module type, validates it, and holds an event that farcuesend sets, as a
// user checks an installation without the host. Few wine starts, as each
// costs tens of seconds where wine runs under emulation.
#include <gtest/gtest.h>

#include <cstdlib>

#include "subprocess/subprocess.h"
#include "tests/support/unique_name.h"

namespace {

// The file the environment names (the unpacked package's, say), or the
// build's own beside this program.
std::string fileFor(const char *variable, const char *name) {
    const char *path = std::getenv(variable);
    if (path != nullptr && *path != '\0')
        return path;
    return wl::subprocess::selfDirectory() + "\\" + name;
}

const std::string kWlhost = fileFor("WL_WLHOST_PATH", WLHOST_NAME);
const std::string kFarcueIn = fileFor("WL_FARCUEIN_PATH", FARCUEIN_NAME);
const std::string kFarcuesend = fileFor("WL_FARCUESEND_PATH", FARCUESEND_NAME);

TEST(WlhostWindows, InfoShowsTheModuleType) {
    auto r = wl::subprocess::run({kWlhost, "info", kFarcueIn}, 900);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char *expected : {"Name:        Farcue In", "Identifier:  QLMRT FarcueIn",
                                 "Flags:       0x816 (WL_MODULE_FLAGS)", "Event Name", "Pulsed (0)",
                                 "Pulsed=0,Continuous=1"})
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
}

// The validator on Windows: a case in a child process of its own, and the
// note that the real-time checks are not made there. The case's time-out
// counts its child's start, which under emulated wine can pass a minute.
TEST(WlhostWindows, ValidateRunsACaseAndSaysWhatItDoesNotCheck) {
    auto r = wl::subprocess::run(
        {kWlhost, "validate", kFarcueIn, "--case", "record", "--timeout", "600"}, 900);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("  passed     record"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("note: real-time safety is not checked on Windows"), std::string::npos)
        << r.output;
}

// Windows refuses a backslash in an event name: the instance holds no event,
// and wlhost says so and why instead of showing the output as if it did.
TEST(WlhostWindows, SaysWhenTheInstanceHoldsNoEvent) {
    wl::subprocess::Options options;
    options.mergeStderr = true;
    auto r = wl::subprocess::run(
        {kWlhost, "run", kFarcueIn, "--seconds", "0.01", "--pin", "Event Name=Show\\Cue1"}, 900,
        options);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("wlhost: no event \"Show\\Cue1\" is live: the instance holds none"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Windows refuses a backslash in an event name"), std::string::npos)
        << r.output;
}

// The guide's check without the host: wlhost runs the module in real time
// on an event of its own, farcuesend sets it, and wlhost shows the rise.
TEST(WlhostWindows, HoldsAnEventThatFarcuesendSets) {
    const std::string event = wl::test::uniqueName("check");
    wl::subprocess::Child host({kWlhost, "run", kFarcueIn, "--realtime", "--seconds", "1200",
                                "--rate", "1000", "--block", "10", "--pin", "Event Name=" + event,
                                "--pin", "Check Delay=0.01"});
    ASSERT_TRUE(host.started());
    // The first line comes once the instance holds its event (lines end in
    // CR LF here).
    ASSERT_TRUE(host.waitForOutput("s  Output  0\r\n", 900)) << host.output();
    auto sent = wl::subprocess::run({kFarcuesend, event, "s"}, 900);
    EXPECT_EQ(sent.exitCode, 0) << sent.output;
    EXPECT_TRUE(host.waitForOutput("Output  0 -> 5\r\n", 900)) << host.output();
    host.kill();
}

} // namespace
