// wlhost built for Windows: it loads the Windows farcuein.wlm and reports
// the module type. One wine start, as each costs tens of seconds where wine
// runs under emulation.
#include <gtest/gtest.h>

#include "subprocess/subprocess.h"

TEST(WlhostWindows, InfoShowsTheModuleType) {
    const std::string dir = wl::subprocess::selfDirectory();
    auto r =
        wl::subprocess::run({dir + "\\" + WLHOST_NAME, "info", dir + "\\" + FARCUEIN_NAME}, 900);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char *expected : {"Name:        Farcue In", "Identifier:  QLMRT FarcueIn",
                                 "Flags:       0x816", "Event Name", "Pulsed=0,Continuous=1"})
        EXPECT_NE(r.output.find(expected), std::string::npos) << expected << "\n" << r.output;
}

// The validator on Windows: a case in a child process of its own, and the
// note that the real-time checks are not made there.
TEST(WlhostWindows, ValidateRunsACaseAndSaysWhatItDoesNotCheck) {
    const std::string dir = wl::subprocess::selfDirectory();
    auto r = wl::subprocess::run(
        {dir + "\\" + WLHOST_NAME, "validate", dir + "\\" + FARCUEIN_NAME, "--case", "record"},
        900);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("  passed     record"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("note: real-time safety is not checked on Windows"), std::string::npos)
        << r.output;
}
