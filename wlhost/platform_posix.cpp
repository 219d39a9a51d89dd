#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "subprocess/subprocess.h"
#include "wlhost/platform.h"

namespace wlhost::platform {

namespace {

volatile std::sig_atomic_t stopFlag = 0;

// Paths an immediate end removes, kept where a signal handler may read them.
constexpr int kUnfinishedSlots = 8;
char unfinished[kUnfinishedSlots][PATH_MAX];
volatile std::sig_atomic_t unfinishedUsed[kUnfinishedSlots];

[[noreturn]] void endNow(int sig) {
    for (int i = 0; i < kUnfinishedSlots; ++i)
        if (unfinishedUsed[i] != 0)
            unlink(unfinished[i]);
    _exit(128 + sig);
}

extern "C" void onStopSignal(int sig) {
    // The first Ctrl-C asks; a second one, or a request to terminate, does
    // not wait for a module that may never return.
    if (sig == SIGINT && stopFlag == 0) {
        stopFlag = 1;
        return;
    }
    endNow(sig);
}

} // namespace

void initProgram() {}

void installStopHandler() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

bool stopRequested() { return stopFlag != 0; }

void sleepUntil(double monotonicDeadline) {
    for (;;) {
        const double left = monotonicDeadline - wl::subprocess::monotonicSeconds();
        if (left <= 0 || stopRequested())
            return;
        const auto whole = static_cast<time_t>(left);
        timespec ts{whole, static_cast<long>((left - static_cast<double>(whole)) * 1e9)};
        // A signal cuts the sleep short; the loop looks at the stop flag.
        nanosleep(&ts, nullptr);
    }
}

bool registerUnfinished(const std::string &path) {
    if (path.size() >= PATH_MAX)
        return false;
    for (int i = 0; i < kUnfinishedSlots; ++i) {
        if (unfinishedUsed[i] == 0) {
            std::memcpy(unfinished[i], path.c_str(), path.size() + 1);
            unfinishedUsed[i] = 1;
            return true;
        }
    }
    return false;
}

void unregisterUnfinished(const std::string &path) {
    for (int i = 0; i < kUnfinishedSlots; ++i)
        if (unfinishedUsed[i] != 0 && path == unfinished[i])
            unfinishedUsed[i] = 0;
}

std::string makeFileBeside(const std::string &target, std::string &why) {
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string pattern = folder + (slash == std::string::npos ? "/" : "") + ".wlhost-XXXXXX.tmp";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = mkstemps(buffer.data(), 4);
    if (fd < 0) {
        why = std::strerror(errno);
        return std::string();
    }
    // The finished file gets the rights a newly made file would get.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    ::close(fd);
    return std::string(buffer.data());
}

std::string notARegularFile(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return std::string();
    return S_ISDIR(st.st_mode) ? "a folder" : "a device or other special file";
}

bool replaceFile(const std::string &from, const std::string &to, std::string &why) {
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    why = std::strerror(errno);
    return false;
}

void removeFile(const std::string &path) { unlink(path.c_str()); }

long processId() { return static_cast<long>(getpid()); }

} // namespace wlhost::platform
