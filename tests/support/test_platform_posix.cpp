// Nothing to set up for tests on POSIX systems.
namespace wl::test {
int platformSetupDone = 1;
}
