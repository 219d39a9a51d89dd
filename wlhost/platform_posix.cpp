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

#include "clock/clock.h"
#include "subprocess/subprocess.h"
#include "wlhost/exit_status.h"
#include "wlhost/platform.h"

namespace wl::host::platform {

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
    _exit(kExitSignalBase + sig);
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

int brokenPipeStatus() { return kExitSignalBase + SIGPIPE; }

void sleepUntil(double monotonicDeadline) {
    for (;;) {
        const double left = monotonicDeadline - wl::clock::monotonicSeconds();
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

namespace {

std::string systemError() { return "cannot be written: " + std::string(std::strerror(errno)); }

// Whether a symbolic link `link` in the folder `folder` may be followed: not
// in a sticky folder that others may write into (/tmp), unless the link is
// the caller's or the folder owner's. The kernel's rule for links there,
// kept here because wlhost follows the links of its output paths itself.
bool mayFollow(const struct stat &link, const struct stat &folder) {
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == geteuid() || link.st_uid == folder.st_uid;
}

// The path's parts, with empty ones and "." left out.
void pushParts(const std::string &path, std::vector<std::string> &parts) {
    // Kept in reverse: the next part is the last.
    std::vector<std::string> found;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = std::min(path.find('/', at), path.size());
        const std::string part = path.substr(at, slash - at);
        if (!part.empty() && part != ".")
            found.push_back(part);
        at = slash + 1;
    }
    parts.insert(parts.end(), found.rbegin(), found.rend());
}

} // namespace

std::string outputTarget(const std::string &target, std::string &why) {
    // Resolved part by part, links and all, from the root: each link is
    // checked against the folder that holds it before it is followed.
    std::string path = target;
    if (target[0] != '/') {
        std::vector<char> cwd(PATH_MAX + 1);
        if (getcwd(cwd.data(), cwd.size()) == nullptr) {
            why = systemError();
            return std::string();
        }
        path = std::string(cwd.data()) + "/" + target;
    }
    std::vector<std::string> parts;
    pushParts(path, parts);
    std::string folder = "/"; // resolved so far, without links
    struct stat st {};
    bool present = false;
    std::string name;
    for (int links = 0; !parts.empty();) {
        name = parts.back();
        parts.pop_back();
        if (name == "..") {
            const size_t slash = folder.find_last_of('/');
            folder = slash == 0 ? "/" : folder.substr(0, slash);
            name.clear();
            continue;
        }
        const std::string here = folder + (folder == "/" ? "" : "/") + name;
        present = lstat(here.c_str(), &st) == 0;
        if (!present && errno != ENOENT && errno != ENAMETOOLONG) {
            why = systemError();
            return std::string();
        }
        if (present && S_ISLNK(st.st_mode)) {
            // Not followed there: a link there may name anything (/dev/stdout).
            if (systemPlace(here)) {
                why = "lies in " + here.substr(0, here.find('/', 1)) +
                      ", where wlhost writes no files (\"-\" writes to standard output)";
                return std::string();
            }
            struct stat holder {};
            if (stat(folder.c_str(), &holder) != 0) {
                why = systemError();
                return std::string();
            }
            if (!mayFollow(st, holder)) {
                why = "goes through another user's symbolic link in a folder that others may write "
                      "to, which is not followed: " +
                      here;
                return std::string();
            }
            std::vector<char> link(PATH_MAX + 1);
            const ssize_t n = readlink(here.c_str(), link.data(), PATH_MAX);
            if (n <= 0 || ++links > 40) {
                why = "cannot be written: " +
                      std::string(n <= 0 ? std::strerror(errno) : "too many symbolic links");
                return std::string();
            }
            const std::string to(link.data(), static_cast<size_t>(n));
            if (to[0] == '/')
                folder = "/";
            pushParts(to, parts);
            name.clear();
            continue;
        }
        if (parts.empty())
            break; // the file itself
        if (!present) {
            why = "cannot be written: " + std::string(std::strerror(ENOENT));
            return std::string();
        }
        if (!S_ISDIR(st.st_mode)) {
            why = "cannot be written: " + std::string(std::strerror(ENOTDIR));
            return std::string();
        }
        folder = here;
    }
    if (name.empty() || (present && S_ISDIR(st.st_mode))) {
        why = "is a folder, not a file";
        return std::string();
    }
    const std::string absolute = folder + (folder == "/" ? "" : "/") + name;
    if (present && !S_ISREG(st.st_mode)) {
        why = "is a device or other special file, not a file";
        return std::string();
    }
    if (systemPlace(absolute)) {
        why = "lies in " + absolute.substr(0, absolute.find('/', 1)) +
              ", where wlhost writes no files (\"-\" writes to standard output)";
        return std::string();
    }
    if (present) {
        // Never replaced where it could not be written in place: renaming
        // would get round the file's own rights.
        const int fd = open(absolute.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            why = systemError() + " (the file may not be written to)";
            return std::string();
        }
        ::close(fd);
        // In a sticky folder only the file's owner, the folder's and root
        // may replace it; found out now rather than after the run.
        struct stat holder {};
        if (stat(folder.c_str(), &holder) == 0 && (holder.st_mode & S_ISVTX) != 0 &&
            geteuid() != 0 && st.st_uid != geteuid() && holder.st_uid != geteuid()) {
            why = "cannot be replaced: it is another user's, in a folder where only its owner "
                  "may replace it";
            return std::string();
        }
    }
    // The temporary name is short: a name its folder cannot hold would
    // fail only when the finished file is put in place.
    const long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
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

} // namespace wl::host::platform
