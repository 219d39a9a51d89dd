// Starting other programs and waiting for them with a time-out: wlhost runs
// its validation cases and gnuplot this way, the tests run the programs they
// check. One implementation per platform sits behind this interface, together
// with the program's own path that such code needs (the clocks: clock/).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wl::subprocess {

struct Options {
    // Standard error joins the captured standard output; otherwise the child
    // writes it where this program does.
    bool mergeStderr = false;
    // A pipe that writeLine() feeds; otherwise standard input is empty.
    bool stdinPipe = false;
    // argv[0] may be a bare name, looked up on PATH.
    bool searchPath = false;
    // POSIX: the child leads a process group of its own, so that whatever it
    // starts ends with it, and a kill(0, ...) inside it reaches only itself.
    bool ownProcessGroup = false;
    // 0 keeps all output; otherwise the first and the last halves of this
    // many bytes, so that a child that floods its output cannot exhaust memory.
    // The report (below) is kept within the same limit.
    size_t outputLimit = 0;
    // When set, the child gets a second pipe, apart from its output, for what
    // it reports (Child::waitForReport, Result::report): this option and the
    // pipe's number are added to the end of its command line, for
    // ReportPipe::open.
    std::string reportOption;
};

struct Result {
    enum class Kind { Exited, Crashed, TimedOut, NotStarted };
    Kind kind = Kind::NotStarted;
    int exitCode = -1;  // when Exited
    std::string reason; // when Crashed: the signal or exception; when NotStarted: why
    std::string output; // what it wrote (see Options), byte for byte
    std::string report; // what it wrote on its report pipe (Options::reportOption)
};

// A program running beside this one. Destroying it ends it if it still runs.
class Child {
  public:
    explicit Child(const std::vector<std::string> &argv, const Options &options = {});
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const;
    // The operating system's number for it, to send it signals; 0 if it did
    // not start.
    long processId() const;
    // Reads its output until `text` has appeared (true), it closed its output
    // or the time ran out (false).
    bool waitForOutput(const std::string &text, double timeoutSeconds);
    const std::string &output() const { return output_; }
    // Reads its output and report until `text` has appeared in the report
    // (true), it ended or the time ran out (false).
    bool waitForReport(const std::string &text, double timeoutSeconds);
    // A line to its standard input (Options::stdinPipe).
    bool writeLine(const std::string &line);
    // Closes its standard input, waits for it to end, ending it when the time
    // runs out, and tells how it went.
    Result finish(double timeoutSeconds);
    // finish(), reduced to the exit code; -1 when it did not exit by itself.
    int wait(double timeoutSeconds);
    // Ends it at once.
    void kill();

  private:
    Result finishStarted(double timeoutSeconds);

    struct Impl;
    Impl *impl_;
    std::string output_;
    std::string report_;
    std::string notStarted_;
};

// The child's side of Options::reportOption: the pipe its parent reads apart
// from its output. Writing is safe in a signal handler.
class ReportPipe {
  public:
    // Opens the pipe that `value` (the option's value) names and keeps it
    // from programs this one starts. False with the reason.
    bool open(const std::string &value, std::string &why);
    bool write(const char *data, size_t size) const;

  private:
    static constexpr long long kNone = -1;
    long long handle_ = kNone; // descriptor or handle
};

// The first line on standard input, without its end (at most `limit`
// bytes); standard input reads nothing more afterwards. A parent that hands
// its child something privately writes it there before anything else.
std::string takeFirstInputLine(size_t limit);

// Runs a program to its end: started, waited for, ended after the time-out.
Result run(const std::vector<std::string> &argv, double timeoutSeconds,
           const Options &options = {});

// For a child that validates something on its parent's behalf: it ends by
// itself `seconds` from now, and as soon as its parent ends (POSIX), and a
// crash ends it without a dialog (Windows).
void endWithParent(double seconds);

// This process adopts the orphans among its descendants (a child
// subreaper), so that endDescendants() reaches whatever they started, in a
// session of its own or not. False where the system cannot.
bool adoptOrphans();
// Ends every process descended from this one that it can reach (its
// children, and the orphans it adopted), reaps them all, and names those
// that were still running: "name (pid N)".
std::vector<std::string> endDescendants();

// The operating system's words for its error `code` (errno on POSIX,
// GetLastError() on Windows), with the number.
std::string systemErrorText(long code);

// The running program's own file, for starting it again or finding the files
// beside it.
std::string selfPath();
std::string selfDirectory();

} // namespace wl::subprocess
