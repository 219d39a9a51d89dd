/*
 * Starts a child program on Windows with its standard output, an optional standard input pipe and
 * an optional second "report" pipe connected to the parent, then collects what the child writes
 * until it ends or a time limit passes. The constructor makes the pipes, passes the report pipe's
 * handle number to the child as one extra argument, and leaves only the parent's ends in Impl,
 * which the waits, writeLine, finishStarted, kill and the destructor all share. Reading only
 * polls: drain peeks and reads what is waiting, and the waits sleep between rounds.
 * ReportPipe::open and takeFirstInputLine are the child's side of the same arrangement.
 */
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "clock/clock.h"
#include "subprocess/subprocess.h"
#include "subprocess/subprocess_capture.h"

namespace wl::subprocess {

namespace {

// One argument as the C runtime's start-up splits it back: quotes around it
// when it is empty or holds blanks or quotes; backslashes are doubled only
// where they come before a quote.
void appendQuoted(std::string &line, const std::string &arg) {
    // An empty argument still gets quotes so that it is not lost: "" becomes a pair of quote
    // characters.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // A run of backslashes is kept as it is unless a quote follows, and then it doubles with
        // one more to escape the quote: a\"b becomes "a\\\"b".
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

// Nulling the handle makes a second call do nothing, as when the destructor closes a pipe that
// drain already closed.
void closeHandle(HANDLE &h) {
    if (h != nullptr) {
        CloseHandle(h);
        h = nullptr;
    }
}

} // namespace

// One pipe from the child, read into a string within the output limit.
struct Reader {
    explicit Reader(size_t limit) : capture(limit) {}
    HANDLE pipe = nullptr;
    Capture capture;

    // Appends whatever is waiting in the pipe without blocking: helpers that
    // the child leaves behind may hold the pipe open after it ended. False
    // once the pipe is closed at the other end.
    bool drain(std::string &into) {
        if (pipe == nullptr)
            return false;
        for (;;) {
            DWORD avail = 0;
            // Peeking fails once every write end is closed and nothing is left, which is how the
            // end of the child's output is found.
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) {
                closeHandle(pipe);
                return false;
            }
            if (avail == 0)
                return true;
            char chunk[16384];
            // Reading no more than is waiting keeps ReadFile from blocking: 40000 waiting bytes
            // come in as 16384, 16384 and 7232 over three rounds.
            DWORD want = avail < sizeof chunk ? avail : static_cast<DWORD>(sizeof chunk);
            DWORD got = 0;
            if (!ReadFile(pipe, chunk, want, &got, nullptr) || got == 0) {
                closeHandle(pipe);
                return false;
            }
            capture.append(into, chunk, got);
        }
    }
};

struct Child::Impl {
    // Both pipes are held to the same outputLimit.
    explicit Impl(const Options &o) : output(o.outputLimit), report(o.outputLimit) {}

    Reader output;
    Reader report;
    HANDLE process = nullptr;
    HANDLE in = nullptr; // write end of its standard input
    // reaped means the process has ended and no more waits are needed; killed means kill ended it,
    // which finishStarted reports as a crash.
    bool reaped = false;
    bool killed = false;

    // False once both pipes are closed.
    bool drain(std::string &outputText, std::string &reportText) {
        // Both pipes are drained each time, with no short-circuit, so a closed one never stops
        // reading from the other.
        const bool a = output.drain(outputText);
        const bool b = report.drain(reportText);
        return a || b;
    }
};

Child::Child(const std::vector<std::string> &argv, const Options &options)
    : impl_(new Impl(options)) {
    // notStarted_ holds the reason, and started() stays false because no process handle is set.
    if (argv.empty()) {
        notStarted_ = "no program given";
        return;
    }
    // Every handle starts out inheritable; the parent's own ends are switched off further down.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0)) {
        notStarted_ = "CreatePipe: " + systemErrorText(static_cast<long>(GetLastError()));
        return;
    }
    if (options.stdinPipe) {
        if (!CreatePipe(&inRead, &inWrite, &inherit, 0)) {
            notStarted_ = "CreatePipe: " + systemErrorText(static_cast<long>(GetLastError()));
            closeHandle(outRead);
            closeHandle(outWrite);
            return;
        }
    } else {
        // Without a stdin pipe the child reads from NUL and meets end of input at once; inWrite
        // stays null, so writeLine returns false.
        inRead = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    }
    HANDLE reportRead = nullptr, reportWrite = nullptr;
    std::string line;
    if (!options.reportOption.empty()) {
        if (!CreatePipe(&reportRead, &reportWrite, &inherit, 0)) {
            notStarted_ = "CreatePipe: " + systemErrorText(static_cast<long>(GetLastError()));
            for (HANDLE *h : {&outRead, &outWrite, &inRead, &inWrite})
                if (*h != INVALID_HANDLE_VALUE)
                    closeHandle(*h);
            return;
        }
        SetHandleInformation(reportRead, HANDLE_FLAG_INHERIT, 0);
    }
    // Only the child's ends are inherited; ours must not keep its pipes open.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    if (inWrite != nullptr)
        SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead != INVALID_HANDLE_VALUE ? inRead : nullptr;
    startup.hStdOutput = outWrite;
    // Unless merged, the child's standard error is the parent's own.
    startup.hStdError = options.mergeStderr ? outWrite : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::vector<std::string> fullArgv = argv;
    // The numeric value of the inherited write handle follows the option; an inherited handle has
    // the same value in the child, where ReportPipe::open turns the decimal back into a handle.
    if (reportWrite != nullptr)
        fullArgv.insert(fullArgv.end(),
                        {options.reportOption, std::to_string(static_cast<unsigned long long>(
                                                   reinterpret_cast<uintptr_t>(reportWrite)))});
    for (size_t i = 0; i < fullArgv.size(); ++i) {
        if (i > 0)
            line += ' ';
        appendQuoted(line, fullArgv[i]);
    }
    // With no application name, CreateProcess looks the program up itself.
    const char *application = options.searchPath ? nullptr : argv[0].c_str();
    // CreateProcess needs a writable command-line buffer; inheritance TRUE hands over every
    // inheritable handle, which is why the parent's ends were made non-inheritable.
    if (CreateProcessA(application, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &info)) {
        impl_->process = info.hProcess;
        CloseHandle(info.hThread);
    } else {
        notStarted_ = systemErrorText(static_cast<long>(GetLastError()));
    }
    // Dropping the parent's copies of the child's ends lets the pipes close once the child and
    // anything that inherited them are gone; this runs whether or not the start worked.
    closeHandle(outWrite);
    closeHandle(reportWrite);
    if (inRead != INVALID_HANDLE_VALUE)
        closeHandle(inRead);
    impl_->output.pipe = outRead;
    impl_->report.pipe = reportRead;
    impl_->in = inWrite;
}

Child::~Child() {
    // A child that was never finished is terminated before its handles are closed.
    kill();
    closeHandle(impl_->process);
    closeHandle(impl_->output.pipe);
    closeHandle(impl_->report.pipe);
    closeHandle(impl_->in);
    delete impl_;
}

bool Child::started() const { return impl_->process != nullptr; }

long Child::processId() const {
    return impl_->process != nullptr ? static_cast<long>(GetProcessId(impl_->process)) : 0;
}

namespace {

// Drains the child's pipes until `text` shows in `seen`, `more` says no or
// the time runs out.
template <class More>
bool drainUntil(const std::string &seen, const std::string &text, double timeoutSeconds,
                More more) {
    // Each round drains first and checks the deadline after, so a zero time-out still gets one
    // drain; when draining stops, the text is looked for once more because the last drain may have
    // brought it.
    const double deadline = clock::monotonicSeconds() + timeoutSeconds;
    while (seen.find(text) == std::string::npos) {
        if (!more())
            return seen.find(text) != std::string::npos;
        if (seen.find(text) != std::string::npos)
            return true;
        if (clock::monotonicSeconds() > deadline)
            return false;
        Sleep(5);
    }
    return true;
}

} // namespace

bool Child::waitForOutput(const std::string &text, double timeoutSeconds) {
    // Waiting for output goes on while either pipe is still open.
    return drainUntil(output_, text, timeoutSeconds,
                      [this] { return impl_->drain(output_, report_); });
}

bool Child::waitForReport(const std::string &text, double timeoutSeconds) {
    // Waiting for the report also stops once the process has ended, so a child that exits without
    // writing the text doesn't hold the caller until the time-out.
    return drainUntil(report_, text, timeoutSeconds, [this] {
        return impl_->drain(output_, report_) &&
               WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0;
    });
}

bool Child::writeLine(const std::string &line) {
    if (impl_->in == nullptr)
        return false;
    std::string s = line + "\n";
    DWORD written = 0;
    // True only if the whole line, newline included, was written.
    return WriteFile(impl_->in, s.data(), static_cast<DWORD>(s.size()), &written, nullptr) &&
           written == s.size();
}

Result Child::finishStarted(double timeoutSeconds) {
    Result result;
    // Closing its input first lets a child that reads to end of input finish.
    closeHandle(impl_->in);
    const double deadline = clock::monotonicSeconds() + timeoutSeconds;
    bool timedOut = false;
    while (!impl_->reaped) {
        // Keep draining its output so it never blocks on a full pipe.
        impl_->drain(output_, report_);
        if (WaitForSingleObject(impl_->process, 10) == WAIT_OBJECT_0) {
            impl_->reaped = true;
        } else if (clock::monotonicSeconds() > deadline) {
            // Past the deadline the child is ended here and reported as timed out; kill sets
            // reaped, which ends the loop.
            timedOut = !impl_->killed;
            kill();
        }
    }
    // Everything it wrote before it ended is in the pipe by now.
    impl_->drain(output_, report_);
    impl_->output.capture.finish(output_);
    impl_->report.capture.finish(report_);
    result.output = output_;
    result.report = report_;
    DWORD code = 0;
    if (timedOut) {
        result.kind = Result::Kind::TimedOut;
    } else if (impl_->killed || !GetExitCodeProcess(impl_->process, &code)) {
        result.kind = Result::Kind::Crashed;
        result.reason = "ended by the caller";
    } else if (code >= 0xC0000000u) {
        // Exit codes in the NTSTATUS error range are unhandled exceptions.
        result.kind = Result::Kind::Crashed;
        char text[32];
        // An exit code of 0xC0000005 is reported as "exception 0xC0000005".
        std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
        result.reason = text;
    } else {
        result.kind = Result::Kind::Exited;
        result.exitCode = static_cast<int>(code);
    }
    return result;
}

void Child::kill() {
    // Nothing to do for a child that never started or has already been waited for.
    if (impl_->process == nullptr || impl_->reaped)
        return;
    // One that already exited keeps its own exit code.
    if (WaitForSingleObject(impl_->process, 0) != WAIT_OBJECT_0) {
        TerminateProcess(impl_->process, 1);
        // Waiting after TerminateProcess makes sure the process has really ended before it counts
        // as reaped.
        WaitForSingleObject(impl_->process, INFINITE);
        impl_->killed = true;
    }
    impl_->reaped = true;
}

// The time argument is not used on Windows.
void endWithParent(double) {
    // No crash dialogs: a crashing child must end, not wait for a click. The
    // parent's time-out ends it; Windows has no parent-death signal.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

// The whole string must parse as a decimal without overflow and name a pipe; the handle is then
// made non-inheritable so that the child's own children don't keep the report pipe open.
bool ReportPipe::open(const std::string &value, std::string &why) {
    char *end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(number));
    DWORD type = 0;
    if (value.empty() || *end != '\0' || errno != 0 || (type = GetFileType(h)) != FILE_TYPE_PIPE) {
        why = "no report pipe at \"" + value + "\"";
        return false;
    }
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    handle_ = static_cast<long long>(number);
    return true;
}

bool ReportPipe::write(const char *data, size_t size) const {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle_));
    while (size > 0) {
        DWORD written = 0;
        // Partial writes continue from where they stopped; zero bytes written counts as failure so
        // the loop can't spin.
        if (!WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr) || written == 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

std::string takeFirstInputLine(size_t limit) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char c = 0;
    DWORD got = 0;
    // One byte at a time, so nothing past the newline is taken; reading stops at the limit, a
    // newline, end of input or an error.
    while (line.size() < limit && ReadFile(in, &c, 1, &got, nullptr) && got == 1 && c != '\n')
        line += c;
    // A Windows line ending leaves a carriage return, which is dropped.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    HANDLE nothing = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (nothing != INVALID_HANDLE_VALUE) {
        // Standard input becomes NUL and the original is closed, so later reads find nothing.
        SetStdHandle(STD_INPUT_HANDLE, nothing);
        CloseHandle(in);
    }
    return line;
}

// Windows has no subreaper; a job object would be its counterpart.
bool adoptOrphans() { return false; }
// No descendants are tracked, so none are ended.
std::vector<std::string> endDescendants() { return {}; }

std::string systemErrorText(long code) {
    char text[512];
    // FormatMessage returns 0 for a code it has no text for, and only "(error N)" is left.
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    std::string message(text, n);
    // Trailing newlines, spaces and full stops are trimmed: "Access is denied.\r\n" for 5 becomes
    // "Access is denied (error 5)".
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return (message.empty() ? "" : message + " ") + "(error " + std::to_string(code) + ")";
}

std::string selfPath() {
    char path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result that fills the buffer means the path was cut short, so it is treated like a
    // failure.
    if (n == 0 || n >= sizeof path)
        return std::string();
    return std::string(path, n);
}

} // namespace wl::subprocess
