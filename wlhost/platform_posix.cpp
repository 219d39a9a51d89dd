#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "subprocess/subprocess.h"
#include "wlhost/platform.h"

namespace wlhost::platform {

namespace {

volatile std::sig_atomic_t stopFlag = 0; // the signal that asked
// For a command running children: the child's process group to end at once.
volatile std::sig_atomic_t stopTarget = 0;
volatile std::sig_atomic_t endsChildren = 0;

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
    // not wait for a module that may never return. A command running
    // children ends the child instead, which is as quick.
    if (stopFlag == 0 && (sig == SIGINT || endsChildren != 0)) {
        stopFlag = sig;
        if (stopTarget > 0)
            kill(-static_cast<pid_t>(stopTarget), SIGKILL);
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
    // A reader of standard output that goes away ends the run the same way.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(sig, &action, nullptr);
}

bool stopRequested() { return stopFlag != 0; }

void installStopHandlerForChildren() {
    endsChildren = 1;
    installStopHandler();
}

void setStopTarget(long childProcess) {
    stopTarget = static_cast<std::sig_atomic_t>(childProcess);
    // A signal that came just before has no child to end yet.
    if (childProcess > 0 && stopFlag != 0)
        kill(-static_cast<pid_t>(childProcess), SIGKILL);
}

int stopSignal() { return static_cast<int>(stopFlag); }

int brokenPipeStatus() { return 128 + SIGPIPE; }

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

namespace {

// Where the system keeps objects that are no files of a user's: nothing is
// ever renamed onto, or made, under them.
bool systemPlace(const std::string &absolute) {
    for (const char *place : {"/dev", "/proc"}) {
        const size_t n = std::strlen(place);
        if (absolute.compare(0, n, place) == 0 && (absolute.size() == n || absolute[n] == '/'))
            return true;
    }
    return false;
}

} // namespace

std::string outputTarget(const std::string &target, std::string &why) {
    std::string path = target;
    for (int links = 0;; ++links) {
        const size_t slash = path.find_last_of('/');
        const std::string folder =
            slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::vector<char> real(PATH_MAX + 1);
        if (realpath(folder.c_str(), real.data()) == nullptr) {
            why = "cannot be written: " + std::string(std::strerror(errno));
            return std::string();
        }
        const std::string folderPath = real.data();
        const std::string absolute = folderPath + (folderPath == "/" ? "" : "/") + name;
        struct stat st {};
        const bool present = lstat(absolute.c_str(), &st) == 0;
        if (!present && errno != ENOENT && errno != ENAMETOOLONG) {
            why = "cannot be written: " + std::string(std::strerror(errno));
            return std::string();
        }
        if (present && S_ISDIR(st.st_mode)) {
            why = "is a folder, not a file";
            return std::string();
        }
        if (present && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            why = "is a device or other special file, not a file";
            return std::string();
        }
        if (systemPlace(absolute)) {
            why = "lies in " + absolute.substr(0, absolute.find('/', 1)) +
                  ", where wlhost writes no files (\"-\" writes to standard output)";
            return std::string();
        }
        if (present && S_ISLNK(st.st_mode)) {
            std::vector<char> link(PATH_MAX + 1);
            const ssize_t n = readlink(absolute.c_str(), link.data(), PATH_MAX);
            if (n <= 0 || links >= 40) {
                why = "cannot be written: " +
                      std::string(n <= 0 ? std::strerror(errno) : "too many symbolic links");
                return std::string();
            }
            const std::string to(link.data(), static_cast<size_t>(n));
            path = to[0] == '/' ? to : folderPath + "/" + to;
            continue;
        }
        // The temporary name is short: a name its folder cannot hold would
        // fail only when the finished file is put in place.
        const long longest = pathconf(folderPath.c_str(), _PC_NAME_MAX);
        if (longest > 0 && name.size() > static_cast<size_t>(longest)) {
            why = "cannot be written: its name is too long for its folder (at most " +
                  std::to_string(longest) + " bytes)";
            return std::string();
        }
        if (absolute.size() >= PATH_MAX) {
            why = "cannot be written: its path is too long";
            return std::string();
        }
        return absolute;
    }
}

std::string makeFileBeside(const std::string &target, std::string &why) {
    std::string folder;
    if (target.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    } else {
        folder = target.substr(0, target.find_last_of('/'));
    }
    std::string pattern = folder + "/.wlhost-XXXXXX.tmp";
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

bool replaceFile(const std::string &from, const std::string &to, std::string &why) {
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    why = std::strerror(errno);
    return false;
}

void removeFile(const std::string &path) { unlink(path.c_str()); }

void binaryStandardOutput() {}

long processId() { return static_cast<long>(getpid()); }

bool outputIsTerminal() { return isatty(1) == 1; }

bool readMemory(const void *address, void *out, size_t size) {
    iovec local{out, size};
    iovec remote{const_cast<void *>(address), size};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n >= 0)
        return static_cast<size_t>(n) == size;
    if (errno != ENOSYS && errno != EPERM)
        return false;
    // Where the call is not offered (an emulator), a plain copy.
    std::memcpy(out, address, size);
    return true;
}

} // namespace wlhost::platform
