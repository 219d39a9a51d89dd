// wlhost: a stand-in host that inspects, runs and validates module libraries
// through their two exports and records, as the real host drives them.
#include "wlhost/app.h"
#include "wlhost/platform.h"

int main(int argc, char **argv) {
    wl::host::platform::initProgram();
    return wl::host::runProgram(argc, argv);
}
