#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clock/clock.h"
#include "subprocess/subprocess.h"
#include "subprocess/subprocess_capture.h"

extern char **environ;

namespace wl::subprocess {

namespace {

// After the child has ended, what it wrote is still in the pipe; a process
// it left behind may hold the pipe open, so reading stops here at the latest.
constexpr double kDrainSeconds = 2.0;

std::string signalName(int sig) {
    const char *text = strsignal(sig);
    return "signal " + std::to_string(sig) +
           (text != nullptr ? std::string(" (") + text + ")" : "");
}

void closeFd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

// One pipe from the child, read into a string within the output limit.
struct Reader {
    explicit Reader(size_t limit) : capture(limit) {}
    int fd = -1;
    Capture capture;

    // Reads what is there now; false once the pipe is closed.
    bool readNow(std::string &into) {
        if (fd < 0)
            return false;
        char chunk[16384];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            capture.append(into, chunk, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        closeFd(fd);
        return false;
    }
};

struct Child::Impl {
    explicit Impl(const Options &o) : options(o), output(o.outputLimit), report(o.outputLimit) {}

    Options options;
    Reader output;
    Reader report;
    pid_t pid = -1;
    int pidfd = -1; // readable once it has ended, where the kernel offers it
    int in = -1;    // write end of its standard input
    int status = 0;
    bool reaped = false;
    bool killed = false;

    // Waits up to `waitMs` for output, a report or the child's end, reading
    // what came; without a pidfd the end is noticed at the next poll. False
    // once both pipes are closed.
    bool readSome(std::string &outputText, std::string &reportText, int waitMs, bool watchEnd) {
        pollfd fds[3];
        Reader *readers[3] = {};
        nfds_t n = 0;
        for (Reader *r : {&output, &report}) {
            if (r->fd >= 0) {
                readers[n] = r;
                fds[n++] = pollfd{r->fd, POLLIN, 0};
            }
        }
        const nfds_t pipes = n;
        if (watchEnd && pidfd >= 0)
            fds[n++] = pollfd{pidfd, POLLIN, 0};
        if (watchEnd && pidfd < 0) {
            // Nothing tells of the end: look again soon.
            waitMs = waitMs < 2 ? waitMs : 2;
        }
        if (n == 0) {
            // Nothing left to read; waiting for the end, look again soon.
            if (watchEnd) {
                timespec pause{0, static_cast<long>(waitMs) * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            return false;
        }
        const int ready = poll(fds, n, waitMs);
        if (ready < 0 && errno != EINTR) {
            closeFd(output.fd);
            closeFd(report.fd);
            return false;
        }
        for (nfds_t i = 0; ready > 0 && i < pipes; ++i)
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                readers[i]->readNow(readers[i] == &output ? outputText : reportText);
        return output.fd >= 0 || report.fd >= 0;
    }

    void endAll(int sig) {
        if (pid <= 0 || reaped)
            return;
        if (options.ownProcessGroup)
            ::kill(-pid, sig);
        ::kill(pid, sig);
    }

    bool reap(int flags) {
        if (reaped)
            return true;
        pid_t done;
        do {
            done = waitpid(pid, &status, flags);
        } while (done < 0 && errno == EINTR);
        if (done == pid || (done < 0 && errno == ECHILD))
            reaped = true;
        return reaped;
    }
};

Child::Child(const std::vector<std::string> &argv, const Options &options)
    : impl_(new Impl(options)) {
    if (argv.empty()) {
        notStarted_ = "no program given";
        return;
    }
    int outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1}, reportPipe[2] = {-1, -1};
    const bool reporting = !options.reportOption.empty();
    if (pipe2(outPipe, O_CLOEXEC) != 0 || (options.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0) ||
        (reporting && pipe2(reportPipe, O_CLOEXEC) != 0)) {
        notStarted_ = std::strerror(errno);
        for (int *fd : {&outPipe[0], &outPipe[1], &inPipe[0], &inPipe[1]})
            closeFd(*fd);
        return;
    }
    // The report pipe's number in the child: set after the standard
    // descriptors, so it may take a number one of theirs had.
    const int reportFd = reportPipe[1] == 3 ? 4 : 3;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGDEF;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (options.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (options.mergeStderr)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    if (options.stdinPipe)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> fullArgv = argv;
    if (reporting) {
        posix_spawn_file_actions_adddup2(&actions, reportPipe[1], reportFd);
        fullArgv.insert(fullArgv.end(), {options.reportOption, std::to_string(reportFd)});
    }
    std::vector<char *> args;
    for (const auto &a : fullArgv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    if (options.stdinPipe) {
        // A child that died must not take this program down when it writes
        // to it; the child itself gets the default back (above).
        signal(SIGPIPE, SIG_IGN);
    }
    pid_t pid = -1;
    int spawned = options.searchPath
                      ? posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
                      : posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    closeFd(outPipe[1]);
    closeFd(inPipe[0]);
    closeFd(reportPipe[1]);
    if (spawned != 0) {
        notStarted_ = std::strerror(spawned);
        closeFd(outPipe[0]);
        closeFd(inPipe[1]);
        closeFd(reportPipe[0]);
        return;
    }
    impl_->pid = pid;
#ifdef SYS_pidfd_open
    impl_->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    impl_->output.fd = outPipe[0];
    impl_->report.fd = reportPipe[0];
    impl_->in = inPipe[1];
}

Child::~Child() {
    kill();
    closeFd(impl_->pidfd);
    closeFd(impl_->output.fd);
    closeFd(impl_->report.fd);
    closeFd(impl_->in);
    delete impl_;
}

bool Child::started() const { return impl_->pid > 0; }

long Child::processId() const { return impl_->pid > 0 ? static_cast<long>(impl_->pid) : 0; }

namespace {

// Reads the child's pipes until `text` shows in `seen`, the pipes close or
// the time runs out.
template <class ReadSome>
bool readUntil(const std::string &seen, const std::string &text, double timeoutSeconds,
               ReadSome readSome) {
    const double deadline = clock::monotonicSeconds() + timeoutSeconds;
    while (seen.find(text) == std::string::npos) {
        const double left = deadline - clock::monotonicSeconds();
        if (left <= 0 || !readSome(static_cast<int>(left * 1000) + 1))
            return seen.find(text) != std::string::npos;
    }
    return true;
}

} // namespace

bool Child::waitForOutput(const std::string &text, double timeoutSeconds) {
    return readUntil(output_, text, timeoutSeconds, [this](int waitMs) {
        return impl_->readSome(output_, report_, waitMs, false);
    });
}

bool Child::waitForReport(const std::string &text, double timeoutSeconds) {
    // Its end closes the pipes, unless something it started holds them: the
    // end is watched too.
    return readUntil(report_, text, timeoutSeconds, [this](int waitMs) {
        return impl_->readSome(output_, report_, std::min(waitMs, 50), true) &&
               !impl_->reap(WNOHANG);
    });
}

bool Child::writeLine(const std::string &line) {
    if (impl_->in < 0)
        return false;
    const std::string s = line + "\n";
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(impl_->in, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Result Child::finishStarted(double timeoutSeconds) {
    Result result;
    closeFd(impl_->in);
    const double deadline = clock::monotonicSeconds() + timeoutSeconds;
    bool timedOut = false;
    while (!impl_->reap(WNOHANG)) {
        const double left = deadline - clock::monotonicSeconds();
        if (left <= 0) {
            timedOut = !impl_->killed;
            kill();
            break;
        }
        // Keep reading, so that it never blocks on a full pipe.
        impl_->readSome(output_, report_, left > 0.02 ? 20 : static_cast<int>(left * 1000) + 1,
                        true);
    }
    // Whatever it started goes with it.
    if (impl_->options.ownProcessGroup)
        ::kill(-impl_->pid, SIGKILL);
    const double drainUntil = clock::monotonicSeconds() + kDrainSeconds;
    while (impl_->readSome(output_, report_, 10, false) && clock::monotonicSeconds() < drainUntil) {
    }
    impl_->output.capture.finish(output_);
    impl_->report.capture.finish(report_);
    result.output = output_;
    result.report = report_;
    if (timedOut) {
        result.kind = Result::Kind::TimedOut;
    } else if (impl_->killed) {
        result.kind = Result::Kind::Crashed;
        result.reason = "ended by the caller";
    } else if (WIFEXITED(impl_->status)) {
        result.kind = Result::Kind::Exited;
        result.exitCode = WEXITSTATUS(impl_->status);
    } else {
        result.kind = Result::Kind::Crashed;
        result.reason =
            WIFSIGNALED(impl_->status) ? signalName(WTERMSIG(impl_->status)) : "stopped";
    }
    return result;
}

void Child::kill() {
    if (!started() || impl_->reaped)
        return;
    impl_->endAll(SIGKILL);
    impl_->reap(0);
    impl_->killed = true;
}

void endWithParent(double seconds) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may already be gone by the time the line above ran.
    if (getppid() == 1)
        _exit(125);
    alarm(seconds < 1 ? 1u : seconds > 1e6 ? 1000000u : static_cast<unsigned>(seconds));
}

bool ReportPipe::open(const std::string &value, std::string &why) {
    char *end = nullptr;
    errno = 0;
    const long fd = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > INT_MAX ||
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
        why = "no report pipe at \"" + value + "\"";
        return false;
    }
    handle_ = fd;
    return true;
}

bool ReportPipe::write(const char *data, size_t size) const {
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string takeFirstInputLine(size_t limit) {
    // Byte by byte, so that nothing after the line is taken from the pipe.
    std::string line;
    char c = 0;
    while (line.size() < limit) {
        const ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line += c;
    }
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0) {
        dup2(nothing, 0);
        ::close(nothing);
    }
    return line;
}

bool adoptOrphans() { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

namespace {

struct ProcessEntry {
    pid_t pid;
    std::string name;
    bool running; // not yet a zombie
};

// A process's name and state from /proc/<pid>/stat: the state follows the
// name, which ends at the last ')'. False when it is gone.
bool readStat(const char *pid, ProcessEntry &entry, long &parent) {
    char path[300], stat[512];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    stat[n] = '\0';
    const char *open = std::strchr(stat, '(');
    const char *close = std::strrchr(stat, ')');
    char state = 0;
    if (open == nullptr || close == nullptr || close < open ||
        std::sscanf(close + 1, " %c %ld", &state, &parent) != 2)
        return false;
    entry = {static_cast<pid_t>(std::atol(pid)),
             std::string(open + 1, static_cast<size_t>(close - open - 1)), state != 'Z'};
    return true;
}

// This process's children: listed by each of its threads where the kernel
// offers that, else found among all processes by their parent's id.
std::vector<ProcessEntry> children() {
    std::vector<ProcessEntry> found;
    const pid_t self = getpid();
    std::vector<std::string> pids;
    bool listed = false;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (dirent *t = readdir(tasks)) {
            if (t->d_name[0] < '1' || t->d_name[0] > '9')
                continue;
            char path[300];
            std::snprintf(path, sizeof path, "/proc/self/task/%s/children", t->d_name);
            std::FILE *f = std::fopen(path, "re");
            if (f == nullptr)
                continue;
            listed = true;
            char pid[24];
            while (std::fscanf(f, "%23s", pid) == 1)
                pids.push_back(pid);
            std::fclose(f);
        }
        closedir(tasks);
    }
    if (!listed) {
        if (DIR *proc = opendir("/proc")) {
            while (dirent *e = readdir(proc))
                if (e->d_name[0] >= '1' && e->d_name[0] <= '9')
                    pids.push_back(e->d_name);
            closedir(proc);
        }
    }
    for (const auto &pid : pids) {
        ProcessEntry entry;
        long parent = 0;
        if (readStat(pid.c_str(), entry, parent) && parent == self)
            found.push_back(entry);
    }
    return found;
}

} // namespace

std::vector<std::string> endDescendants() {
    std::vector<std::string> named;
    // Each child ended may leave children of its own, which this process
    // then adopts: rounds until none is left.
    for (int round = 0; round < 100; ++round) {
        const std::vector<ProcessEntry> now = children();
        if (now.empty())
            break;
        for (const auto &c : now) {
            if (c.running) {
                named.push_back(c.name + " (pid " + std::to_string(c.pid) + ")");
                ::kill(c.pid, SIGKILL);
            }
        }
        for (const auto &c : now) {
            int status = 0;
            while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    return named;
}

std::string systemErrorText(long code) {
    return std::string(std::strerror(static_cast<int>(code))) + " (error " + std::to_string(code) +
           ")";
}

std::string selfPath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    path[n] = '\0';
    return path;
}

} // namespace wl::subprocess
