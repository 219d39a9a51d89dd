#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct Child::Impl {
    explicit Impl(const Options &o) : options(o), capture(o.outputLimit) {}

    Options options;
    Capture capture;
    pid_t pid = -1;
    int pidfd = -1; // readable once it has ended, where the kernel offers it
    int out = -1;   // read end of its output
    int in = -1;    // write end of its standard input
    int status = 0;
    bool reaped = false;
    bool killed = false;

    // Reads what is there within `waitMs`; false once the pipe is closed.
    bool readSome(std::string &output, int waitMs) {
        if (out < 0)
            return false;
        pollfd p{out, POLLIN, 0};
        int ready = poll(&p, 1, waitMs);
        if (ready < 0 && errno != EINTR) {
            closeFd(out);
            return false;
        }
        if (ready <= 0)
            return true;
        char chunk[16384];
        ssize_t n = read(out, chunk, sizeof chunk);
        if (n > 0) {
            capture.append(output, chunk, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        closeFd(out);
        return false;
    }

    // Waits up to `waitMs` for output or for the child's end, reading what
    // came; without a pidfd the end is noticed at the next poll.
    void waitForOutputOrEnd(std::string &output, int waitMs) {
        pollfd fds[2];
        nfds_t n = 0;
        if (out >= 0)
            fds[n++] = pollfd{out, POLLIN, 0};
        if (pidfd >= 0)
            fds[n++] = pollfd{pidfd, POLLIN, 0};
        if (n == 0 || pidfd < 0) {
            // Nothing tells of the end: look again soon.
            waitMs = waitMs < 2 ? waitMs : 2;
        }
        if (n == 0) {
            timespec pause{0, static_cast<long>(waitMs) * 1000 * 1000};
            nanosleep(&pause, nullptr);
            return;
        }
        if (poll(fds, n, waitMs) > 0 && out >= 0 && (fds[0].revents & (POLLIN | POLLHUP)) != 0)
            readSome(output, 0);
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
    int outPipe[2] = {-1, -1}, inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0 || (options.stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0)) {
        notStarted_ = std::strerror(errno);
        closeFd(outPipe[0]);
        closeFd(outPipe[1]);
        return;
    }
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
    std::vector<char *> args;
    for (const auto &a : argv)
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
    if (spawned != 0) {
        notStarted_ = std::strerror(spawned);
        closeFd(outPipe[0]);
        closeFd(inPipe[1]);
        return;
    }
    impl_->pid = pid;
#ifdef SYS_pidfd_open
    impl_->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    impl_->out = outPipe[0];
    impl_->in = inPipe[1];
}

Child::~Child() {
    kill();
    closeFd(impl_->pidfd);
    closeFd(impl_->out);
    closeFd(impl_->in);
    delete impl_;
}

bool Child::started() const { return impl_->pid > 0; }

long Child::processId() const { return impl_->pid > 0 ? static_cast<long>(impl_->pid) : 0; }

bool Child::waitForOutput(const std::string &text, double timeoutSeconds) {
    const double deadline = monotonicSeconds() + timeoutSeconds;
    while (output_.find(text) == std::string::npos) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0)
            return false;
        if (!impl_->readSome(output_, static_cast<int>(left * 1000) + 1))
            return output_.find(text) != std::string::npos;
    }
    return true;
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
    const double deadline = monotonicSeconds() + timeoutSeconds;
    bool timedOut = false;
    while (!impl_->reap(WNOHANG)) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0) {
            timedOut = !impl_->killed;
            kill();
            break;
        }
        // Keep reading, so that it never blocks on a full pipe.
        impl_->waitForOutputOrEnd(output_, left > 0.02 ? 20 : static_cast<int>(left * 1000) + 1);
    }
    // Whatever it started goes with it.
    if (impl_->options.ownProcessGroup)
        ::kill(-impl_->pid, SIGKILL);
    const double drainUntil = monotonicSeconds() + kDrainSeconds;
    while (impl_->readSome(output_, 10) && monotonicSeconds() < drainUntil) {
    }
    impl_->capture.finish(output_);
    result.output = output_;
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

std::string systemErrorText(long code) {
    return std::string(std::strerror(static_cast<int>(code))) + " (error " + std::to_string(code) +
           ")";
}

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepSeconds(double seconds) {
    if (!(seconds > 0))
        return;
    const auto whole = static_cast<time_t>(seconds);
    timespec ts{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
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
