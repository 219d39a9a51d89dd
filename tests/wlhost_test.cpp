// The wlhost program, run as its own process on the built libraries: info,
// run (with a channel the test holds, so the output really changes),
// validate on Farcue In and on libraries broken on purpose, and the exit
// status of every stage that bad input can stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock/clock.h"
#include "farcue_version.h"
#include "subprocess/subprocess.h"
#include "tests/support/held_channel.h"
#include "tests/support/unique_name.h"

namespace {

using wl::test::uniqueName;

const std::string kWlhost = WLHOST_PATH;
const std::string kFarcueIn = FARCUEIN_PATH;
const std::string kBrokenDir = BROKEN_MODULES_DIR;

std::string broken(const std::string &name) { return kBrokenDir + "/broken_" + name + ".wlm"; }

// Standard output only.
wl::subprocess::Result wlhost(std::vector<std::string> args, double timeout = 600) {
    args.insert(args.begin(), kWlhost);
    return wl::subprocess::run(args, timeout);
}

// Standard error too, where wlhost says what was wrong with its input.
wl::subprocess::Result wlhostWithErrors(std::vector<std::string> args) {
    args.insert(args.begin(), kWlhost);
    wl::subprocess::Options options;
    options.mergeStderr = true;
    return wl::subprocess::run(args, 600, options);
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A folder of the test's own, to see what a run leaves behind in it.
std::string freshFolder(const std::string &tag) {
    const std::string dir = testing::TempDir() + "/" + uniqueName(tag);
    mkdir(dir.c_str(), 0700);
    return dir;
}

std::vector<std::string> folderEntries(const std::string &dir) {
    std::vector<std::string> names;
    bool listed = false; // "." is in every listing that works
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            listed = listed || name == ".";
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    EXPECT_TRUE(listed) << "cannot list " << dir;
    return names;
}

// A mount namespace of the test's own (root only); back in the machine's
// however the test ends.
struct MountNamespace {
    int original = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    bool left = false;
    MountNamespace() = default;
    MountNamespace(const MountNamespace &) = delete;
    MountNamespace &operator=(const MountNamespace &) = delete;
    // Empty once entered, else why not.
    std::string enter() {
        if (geteuid() != 0)
            return "needs root for a private mount namespace";
        left = original >= 0 && unshare(CLONE_NEWNS) == 0;
        if (!left || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no private mount namespace: ") + std::strerror(errno);
        return std::string();
    }
    ~MountNamespace() {
        if (left && setns(original, CLONE_NEWNS) != 0)
            ADD_FAILURE() << "still in the test's namespace: " << std::strerror(errno);
        if (original >= 0)
            close(original);
    }
};

TEST(WlhostCommandLine, VersionAndHelpOfEachCommand) {
    auto version = wlhost({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, std::string("wlhost ") + FARCUE_VERSION + "\n");
    // Each command's help names the exit statuses it can give, and no other.
    const struct {
        const char *command;
        std::vector<std::string> gives, never;
    } commands[] = {
        {"info",
         {"0 done", "2 usage", "3 load", "4 exports", "5 no instance", "6 standard output"},
         {"1 ", "6 output file"}},
        {"run",
         {"0 done", "2 usage", "3 load", "4 exports", "5 instance or pin value", "6 output file",
          "128+N"},
         {"1 "}},
        {"validate",
         {"0 every case passed", "1 some case failed", "2 usage", "3 load", "4 exports",
          "6 output file", "128+N"},
         {"5 "}},
    };
    // A build without WAV output says so in the help, not only once a run asks.
    EXPECT_EQ(wlhost({"run", "--help"}).output.find("not in this build") != std::string::npos,
              !WLHOST_HAS_WAV);
    for (const auto &c : commands) {
        auto help = wlhost({c.command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << c.command;
        EXPECT_NE(help.output.find(std::string("Usage: wlhost ") + c.command), std::string::npos)
            << help.output;
        const std::string statuses = help.output.substr(help.output.find("Exit status: "));
        for (const auto &g : c.gives)
            EXPECT_NE(statuses.find(g), std::string::npos) << c.command << ": " << g;
        for (const auto &n : c.never)
            EXPECT_EQ(statuses.find(n), std::string::npos) << c.command << ": " << n;
    }
}

TEST(WlhostInfo, ShowsTheModuleTypeAndItsPins) {
    auto text = wlhost({"info", kFarcueIn});
    ASSERT_EQ(text.exitCode, 0);
    for (const char *expected :
         {"Name:        Farcue In\n", "Identifier:  QLMRT FarcueIn\n",
          "About:       by Quillomar (MS)\n", "Flags:       0x816 (WL_MODULE_FLAGS)\n",
          "Pins:        7\n",
          "    4      Mode              input      list           Pulsed (0)  -      "
          "Pulsed=0,Continuous=1\n"})
        EXPECT_NE(text.output.find(expected), std::string::npos) << expected << text.output;

    auto json = wlhost({"info", kFarcueIn, "--json"});
    ASSERT_EQ(json.exitCode, 0);
    EXPECT_EQ(json.output.rfind("{\"library\":", 0), 0u) << json.output;
    EXPECT_NE(json.output.find("\"name\":\"Farcue In\",\"id\":\"QLMRT FarcueIn\","
                               "\"about\":\"by Quillomar (MS)\",\"flags\":\"0x816\","
                               "\"flag_names\":[\"WL_MODULE_FLAGS\"]"),
              std::string::npos);
    for (const char *pin :
         {"{\"index\":0,\"name\":\"Low Value\",\"direction\":\"input\",\"datatype\":\"sample "
          "stream\",\"datatype_code\":5,\"default\":\"0.0\",\"extra\":null,\"flags\":0,"
          "\"flag_names\":[],\"default_choice\":null}",
          "{\"index\":4,\"name\":\"Mode\",\"direction\":\"input\",\"datatype\":\"list\","
          "\"datatype_code\":0,\"default\":\"0\",\"extra\":\"Pulsed=0,Continuous=1\",\"flags\":0,"
          "\"flag_names\":[],\"default_choice\":{\"label\":\"Pulsed\",\"value\":0}}",
          "{\"index\":5,\"name\":\"Event Name\",\"direction\":\"input\",\"datatype\":\"text\","
          "\"datatype_code\":1,\"default\":\"EVENT\",\"extra\":null,\"flags\":0,"
          "\"flag_names\":[],\"default_choice\":null}",
          "{\"index\":6,\"name\":\"Output\",\"direction\":\"output\",\"datatype\":\"sample "
          "stream\",\"datatype_code\":5,\"default\":null,\"extra\":null,\"flags\":0,"
          "\"flag_names\":[],\"default_choice\":null}]"})
        EXPECT_NE(json.output.find(pin), std::string::npos) << pin << "\n" << json.output;
}

TEST(WlhostRun, OutputIsLowValueWhileNobodySetsTheChannel) {
    for (const char *mode : {"Pulsed", "Continuous", "1"}) {
        auto r = wlhost({"run", kFarcueIn, "--rate", "100", "--seconds", "2", "--pin",
                         "Low Value=2.5", "--pin", "Mode=" + std::string(mode), "--pin",
                         "Event Name=" + uniqueName("idle")});
        EXPECT_EQ(r.exitCode, 0) << mode;
        EXPECT_EQ(r.output, "0.000000 s  Output  2.5\n") << mode;
    }
}

// The test holds the channel and sets it before the run: the instance joins
// it at its "Event Name" event and finds it set at its first test.
// The output lines of an instance that holds no event look just like those
// of one that does: wlhost says so when no event of its name is live after
// the instance got its "Event Name". Here no channel can be made: /dev/shm,
// in a mount namespace of the test's own, is full.
TEST(WlhostRun, SaysWhenTheInstanceHoldsNoEvent) {
    const std::string event = uniqueName("held");
    const std::vector<std::string> args = {"run",  kFarcueIn, "--seconds",
                                           "0.01", "--pin",   "Event Name=" + event};
    const auto held = wlhostWithErrors(args);
    EXPECT_EQ(held.exitCode, 0) << held.output;
    EXPECT_EQ(held.output.find("is live"), std::string::npos) << held.output;

    MountNamespace ns;
    const std::string notEntered = ns.enter();
    if (!notEntered.empty())
        GTEST_SKIP() << notEntered;
    ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=64k,mode=1777"), 0);
    {
        std::ofstream filler("/dev/shm/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    const auto none = wlhostWithErrors(args);
    EXPECT_EQ(umount2("/dev/shm", MNT_DETACH), 0);
    EXPECT_EQ(none.exitCode, 0) << none.output;
    EXPECT_NE(
        none.output.find("wlhost: no event \"" + event + "\" is live: the instance holds none"),
        std::string::npos)
        << none.output;
    EXPECT_NE(none.output.find("/dev/shm may have no room left"), std::string::npos) << none.output;
}

TEST(WlhostRun, PrintsEachChangeWithItsTime) {
    struct Case {
        const char *mode;
        bool json;
        const char *expected;
        bool setAfterwards;
    } cases[] = {
        {"Pulsed", false, "0.000000 s  Output  5\n0.500000 s  Output  5 -> 0\n", false},
        // With --json, also the block in which the instance took the set.
        {"Pulsed", true,
         "{\"time\":0.0,\"sample\":0,\"event\":\"@\",\"taken\":1,\"takes\":1}\n"
         "{\"time\":0.0,\"sample\":0,\"pin\":\"Output\",\"index\":6,\"from\":null,\"to\":5.0}\n"
         "{\"time\":0.5,\"sample\":50,\"pin\":\"Output\",\"index\":6,\"from\":5.0,\"to\":0.0}\n",
         false},
        {"Continuous", false, "0.000000 s  Output  5\n", true},
    };
    for (const auto &c : cases) {
        const std::string name = uniqueName("set");
        wl::test::HeldChannel held(name);
        ASSERT_TRUE(held.set());
        std::vector<std::string> args{"run",       kFarcueIn,
                                      "--rate",    "100",
                                      "--seconds", "2",
                                      "--pin",     "Pulse Width=0.5",
                                      "--pin",     "Mode=" + std::string(c.mode),
                                      "--pin",     "Event Name=" + name};
        if (c.json)
            args.push_back("--json");
        const double before = wl::clock::wallClockSeconds();
        auto r = wlhost(args);
        const double after = wl::clock::wallClockSeconds();
        EXPECT_EQ(r.exitCode, 0) << c.mode;
        if (c.json) {
            // Each change also carries the system clock's time when its
            // block came out of the module, within the run.
            std::string rest;
            for (const auto &line : lines(r.output)) {
                auto j = nlohmann::ordered_json::parse(line);
                EXPECT_GE(j.at("wall").get<double>(), before - 0.001) << line;
                EXPECT_LE(j.at("wall").get<double>(), after + 0.001) << line;
                j.erase("wall");
                rest += j.dump() + "\n";
            }
            r.output = rest;
        }
        std::string expected = c.expected;
        if (expected.find('@') != std::string::npos)
            expected.replace(expected.find('@'), 1, name);
        EXPECT_EQ(r.output, expected) << c.mode;
        // Pulsed mode clears the set it found; Continuous mode leaves it.
        EXPECT_EQ(held.isSet(), c.setAfterwards) << c.mode;
    }
}

uint32_t le32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<size_t>(k)));
    return v;
}

TEST(WlhostRun, WritesAFloatWavFileAndAPlot) {
    const std::string wav = testing::TempDir() + "/" + uniqueName("wav") + ".wav";
    const std::string png = testing::TempDir() + "/" + uniqueName("plot") + ".png";
    if (!WLHOST_HAS_WAV) {
        // A build without libsndfile says so and stops at the output stage.
        auto r = wlhostWithErrors({"run", kFarcueIn, "--wav", wav});
        EXPECT_EQ(r.exitCode, 6);
        EXPECT_NE(r.output.find("WAV output is not available in this build"), std::string::npos);
    }
    std::vector<std::string> args{"run",    kFarcueIn, "--rate", "1000",  "--seconds",
                                  "0.5",    "--block", "64",     "--pin", "Low Value=0.25",
                                  "--plot", png};
    if (WLHOST_HAS_WAV)
        args.insert(args.end(), {"--wav", wav});
    auto r = wlhost(args);
    ASSERT_EQ(r.exitCode, 0);
    std::string p = readFile(png);
    ASSERT_GE(p.size(), 8u);
    EXPECT_EQ(p.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::remove(png.c_str());
    if (!WLHOST_HAS_WAV)
        return;

    std::string w = readFile(wav);
    ASSERT_GE(w.size(), 44u);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(w.substr(8, 4), "WAVE");
    // Walk the chunks: 32-bit float samples, one channel, 500 frames of 0.25.
    bool sawFormat = false, sawData = false;
    for (size_t at = 12; at + 8 <= w.size();) {
        std::string id = w.substr(at, 4);
        uint32_t size = le32(w, at + 4);
        if (id == "fmt ") {
            sawFormat = true;
            uint32_t tagAndChannels = le32(w, at + 8);
            EXPECT_TRUE((tagAndChannels & 0xFFFF) == 3 || (tagAndChannels & 0xFFFF) == 0xFFFE);
            EXPECT_EQ(tagAndChannels >> 16, 1u);
            EXPECT_EQ(le32(w, at + 12), 1000u);
        } else if (id == "data") {
            sawData = true;
            ASSERT_EQ(size, 500u * 4u);
            ASSERT_LE(at + 8 + size, w.size());
            for (uint32_t k = 0; k < 500; ++k) {
                uint32_t bits = le32(w, at + 8 + k * 4);
                float v;
                std::memcpy(&v, &bits, sizeof v);
                ASSERT_EQ(v, 0.25f) << "frame " << k;
            }
        }
        at += 8 + size + (size & 1);
    }
    EXPECT_TRUE(sawFormat && sawData);
    std::remove(wav.c_str());
}

// What wlhost hands gnuplot, caught by a stand-in on PATH that keeps its
// arguments and data file and writes the smallest complete PNG.
struct PlotterCall {
    std::vector<std::string> args; // after the program name
    std::string data;
    std::string output; // wlhost's standard output and error
    int exitCode = -1;
};

PlotterCall runWithRecordingPlotter(const std::string &dir, std::vector<std::string> args) {
    const std::string fake = dir + "/gnuplot";
    std::ofstream(fake)
        << "#!/bin/sh\n"
           "[ \"$1\" = -c ] || exit 0\n"
           "printf '%s\\0' \"$@\" > \""
        << dir
        << "/args\"\n"
           "cp \"$4\" \""
        << dir
        << "/data\"\n"
           "printf '\\211PNG\\r\\n\\032\\n-\\0\\0\\0\\0IEND\\256B`\\202' > \"$3\"\n";
    chmod(fake.c_str(), 0700);
    const char *path = std::getenv("PATH");
    const std::string saved = path != nullptr ? path : "";
    setenv("PATH", (dir + ":" + saved).c_str(), 1);
    PlotterCall call;
    const auto r = wlhostWithErrors(args);
    setenv("PATH", saved.c_str(), 1);
    call.output = r.output;
    call.exitCode = r.exitCode;
    std::istringstream recorded(readFile(dir + "/args"));
    for (std::string arg; std::getline(recorded, arg, '\0');)
        call.args.push_back(arg);
    call.data = readFile(dir + "/data");
    return call;
}

// The title names the file (not its folder), the list pins' choices and the
// pins the command line set; the marks a script wrote down land at their
// times in the run, labels as data that no quote or backslash breaks out of.
TEST(WlhostRun, PlotTitleAndMarks) {
    const std::string dir = freshFolder("plotter");
    const std::string marks = dir + "/marks.txt";
    const std::string event = uniqueName("marks");
    // The run starts within moments and lasts 3 s: 1.5 s from now falls
    // inside it, however slow the start.
    const double soon = wl::clock::wallClockSeconds() + 1.5;
    char line[128];
    std::snprintf(line, sizeof line, "%.6f set \"one\" \\\r\n", soon);
    std::ofstream(marks) << "# made by the test\n\n" << line << "12.5 long before\n";
    auto call = runWithRecordingPlotter(
        dir, {"run", kFarcueIn, "--rate", "1000", "--block", "10", "--seconds", "3", "--realtime",
              "--pin", "Event Name=" + event, "--pin", "Mode=1", "--pin", "Low Value=0.25",
              "--plot", dir + "/p.png", "--marks", marks});
    ASSERT_EQ(call.exitCode, 0) << call.output;
    ASSERT_GE(call.args.size(), 5u) << call.output;
    EXPECT_EQ(call.args[4],
              "farcuein.wlm at 1000 Hz, Mode=Continuous\nEvent Name=" + event + ", Low Value=0.25");
    EXPECT_NE(call.output.find("1 of the 2 marks fall outside the run"), std::string::npos)
        << call.output;
    // The marks are the last data set: one line, time then label.
    const size_t last = call.data.rfind("\n\n");
    ASSERT_NE(last, std::string::npos) << call.data;
    std::istringstream markLines(call.data.substr(last + 2));
    double t = -1;
    std::string label;
    markLines >> t;
    std::getline(markLines >> std::ws, label);
    EXPECT_GT(t, 0.5);
    EXPECT_LE(t, 1.5);
    EXPECT_EQ(label, "\"set  one  \\\\\"");
    EXPECT_TRUE(exists(dir + "/p.png"));
    for (const char *name : {"gnuplot", "args", "data", "marks.txt", "p.png"})
        std::remove((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

struct CaseLine {
    std::string status, name;
};

// The progress lines: two spaces, the status, the case name, its time.
std::vector<CaseLine> caseLines(const std::string &output) {
    std::vector<CaseLine> out;
    for (const auto &line : lines(output)) {
        for (const char *status : {"passed", "failed", "crashed", "timed out"}) {
            std::string head = std::string("  ") + status + " ";
            if (line.rfind(head, 0) != 0 || line.size() < 2 || line.back() != 's')
                continue;
            std::istringstream rest(line.substr(head.size()));
            CaseLine c{status, ""};
            rest >> c.name;
            out.push_back(c);
        }
    }
    return out;
}

bool anyProcessMentions(const std::string &text) {
    bool found = false;
    for (const auto &entry : folderEntries("/proc")) {
        if (entry[0] < '0' || entry[0] > '9')
            continue;
        std::string cmdline = readFile("/proc/" + entry + "/cmdline");
        found = found || cmdline.find(text) != std::string::npos;
    }
    return found;
}

// Whether a process still has one of these /dev/shm files open. A dying
// process drops its command line before its files, so a process no longer
// named may still hold a channel's lock for a moment.
bool anyProcessHolds(const std::vector<std::string> &shmNames) {
    namespace fs = std::filesystem;
    // A process may end while it is read: what cannot be read is skipped.
    std::error_code e;
    for (fs::directory_iterator p("/proc", e), end; !e && p != end; p.increment(e)) {
        const std::string pid = p->path().filename().string();
        if (pid[0] < '0' || pid[0] > '9')
            continue;
        std::error_code gone;
        for (fs::directory_iterator fd(p->path() / "fd", gone); !gone && fd != end;
             fd.increment(gone)) {
            std::error_code unread;
            const fs::path target = fs::read_symlink(fd->path(), unread);
            for (const auto &name : shmNames)
                if (!unread && target == fs::path("/dev/shm") / name)
                    return true;
        }
    }
    return false;
}

void endProcessesMentioning(const std::string &text) {
    for (const auto &entry : folderEntries("/proc")) {
        if (entry[0] >= '0' && entry[0] <= '9' &&
            readFile("/proc/" + entry + "/cmdline").find(text) != std::string::npos)
            kill(static_cast<pid_t>(std::stol(entry)), SIGKILL);
    }
}

TEST(WlhostValidate, PassesOnFarcueInAndASoundLibrary) {
    for (const std::string &library : {kFarcueIn, broken("pass_through")}) {
        auto r = wlhost({"validate", library});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        auto cases = caseLines(r.output);
        EXPECT_GT(cases.size(), 10u);
        for (const auto &c : cases)
            EXPECT_EQ(c.status, "passed") << library << ": " << c.name;
        EXPECT_NE(r.output.find("\nvalidate PASS: "), std::string::npos) << r.output;
    }
}

// The one JSON line of a run of one case.
nlohmann::json oneCase(const std::string &library, const std::string &name) {
    auto r = wlhost({"validate", library, "--case", name, "--json", "--timeout", "60"});
    for (const auto &line : lines(r.output))
        if (line.rfind("{\"case\":", 0) == 0)
            return nlohmann::json::parse(line);
    ADD_FAILURE() << library << " " << name << ": no case line\n" << r.output;
    return nlohmann::json::object({{"status", ""}, {"detail", ""}});
}

// Libraries written against the header alone, as a third-party author ships
// them (optimised, no sanitizers), each with one fault; the check made for
// that fault names it.
TEST(WlhostValidate, NamesTheFaultOfEachHeaderOnlyLibrary) {
    struct Case {
        const char *library, *name, *status, *says;
    } cases[] = {
        {"writes_past_end", "record", "failed",
         "wrote 1 sample past the end of the host's buffer of 512"},
        {"writes_before_start", "record", "failed",
         "wrote 1 sample before the start of the host's buffer"},
        {"reads_past_end", "memory/guard-pages", "crashed",
         "a read of the sample right after the end of the host's buffer of pin 0 (an "
         "inaccessible page lies there) in a process call"},
        {"use_after_free", "record", "failed",
         "write after free: a block of 16 bytes that instance 1 allocated in makeModule and "
         "freed in the open request was written to by the end of"},
        {"double_free", "record", "failed",
         "double free: a block of 64 bytes that instance 1 allocated in makeModule and freed in "
         "the close request was freed again in the close request"},
        {"frees_host_buffer", "record", "failed",
         "foreign free: the close request of instance 1 freed memory the module never allocated"},
        {"leaks_per_instance", "instances/in-a-row", "failed",
         "left 1 block (256 bytes) allocated after its close request, made in the open request"},
        {"caches_buffers", "contract/changes-after-open", "failed",
         "its buffers moved before the call was not written"},
        {"caches_rate", "contract/changes-after-open", "failed",
         "from an instance opened at 48000 Hz and block 333"},
        {"calls_null_callback", "contract/null-callback", "crashed",
         "a call to address 0 (a null function pointer) in makeModule of instance 1 while "
         "running an instance made with a null host callback"},
        {"no_announce", "contract/open", "failed",
         "pin 2 \"Output\" is written every sample, but open at 44100 Hz and block 1024 does "
         "not say so"},
        {"writes_on_empty_call", "contract/open", "failed",
         "pin 2 \"Output\": sample 0 was written by the process call (0, 0) after open at 44100 "
         "Hz and block 1024, which asks for no sample"},
        {"stack_texts", "contract/texts-kept", "failed",
         "the about text given by getModuleProperties(0) read"},
        {"instance_texts", "contract/texts-kept", "failed",
         "the name of pin 0, described by an instance closed since read \"Input signal\" then"},
        {"shared_state", "instances/side-by-side", "failed",
         "when it runs alone on the same input: instances share state"},
        {"late_subnormals", "process/long-low-rate", "failed", "is subnormal"},
        {"stack_by_block", "memory/stack", "failed", "grows with the block size"},
    };
    for (const auto &c : cases) {
        const auto j = oneCase(broken(c.library), c.name);
        EXPECT_EQ(j.at("status"), c.status) << c.library << "\n" << j.dump();
        EXPECT_NE(j.at("detail").get<std::string>().find(c.says), std::string::npos)
            << c.library << "\n"
            << j.dump();
    }
}

// A library that prints a verdict of its own and ends its process with
// status 0 crashed: the child's result travels apart from its output.
TEST(WlhostValidate, APrintedResultIsNoResult) {
    auto r = wlhost({"validate", broken("forges_result"), "--case", "record"});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    const auto cases = caseLines(r.output);
    ASSERT_EQ(cases.size(), 1u) << r.output;
    EXPECT_EQ(cases[0].status, "crashed");
    EXPECT_NE(r.output.find("exited with status 0 without a result"), std::string::npos)
        << r.output;
}

// A library that starts a daemon from a process call: the making is
// counted, the daemon is ended with its case and named, and nothing of it
// runs once validate is done.
TEST(WlhostValidate, NothingAModuleStartsOutlivesItsCase) {
    auto r = wlhost({"validate", broken("forks_in_process"), "--case", "record", "--json"});
    if (r.output.find("(no child subreaper)") != std::string::npos) {
        // qemu's user emulation refuses to make a subreaper: the run says the
        // check is not made, and the daemon is this test's to end.
        endProcessesMentioning(broken("forks_in_process"));
        GTEST_SKIP() << "nothing adopts orphans here: " << r.output;
    }
    EXPECT_EQ(r.exitCode, 1) << r.output;
    // The daemon, and its parent if it had not ended yet.
    EXPECT_NE(r.output.find(" running after the case (now ended): wlhost (pid "), std::string::npos)
        << r.output;
    const bool counted =
        r.output.find("system calls are not checked") == std::string::npos &&
        r.output.find("threads and processes made in process calls are not counted") ==
            std::string::npos;
    if (counted) {
        EXPECT_NE(r.output.find("(clone 1)"), std::string::npos) << r.output;
    }
    EXPECT_FALSE(anyProcessMentions(broken("forks_in_process")));
}

TEST(WlhostValidate, NamesTheCaseThatBreaks) {
    struct Case {
        const char *library;
        const char *status;
        const char *detail; // in the table of cases that did not pass
    } cases[] = {
        {"crash_on_event", "crashed", ""},
        {"unwritten_output", "failed", "was not written (the canary is still there)"},
    };
    for (const auto &c : cases) {
        auto r = wlhost({"validate", broken(c.library)});
        EXPECT_EQ(r.exitCode, 1) << c.library;
        std::string named;
        for (const auto &line : caseLines(r.output))
            if (line.status == c.status && named.empty())
                named = line.name;
        ASSERT_FALSE(named.empty()) << c.library << "\n" << r.output;
        EXPECT_NE(r.output.find("  " + named), std::string::npos);
        EXPECT_NE(r.output.find(c.detail), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(" --case " + named + "\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nvalidate FAIL: "), std::string::npos) << r.output;
    }

    // The same as JSON lines, ending in the summary.
    auto json = wlhost({"validate", broken("unwritten_output"), "--json", "--case", "process/*"});
    EXPECT_EQ(json.exitCode, 1);
    // Notes (checks this platform cannot make) come first, once.
    auto all = lines(json.output);
    while (!all.empty() && all.front().rfind("{\"note\":", 0) == 0)
        all.erase(all.begin());
    ASSERT_FALSE(all.empty());
    for (size_t i = 0; i + 1 < all.size(); ++i)
        EXPECT_EQ(all[i].rfind("{\"case\":\"process/", 0), 0u) << all[i];
    EXPECT_EQ(all.back().rfind("{\"summary\":", 0), 0u) << all.back();
    EXPECT_NE(all.back().find("\"passed\":0,"), std::string::npos) << all.back();
}

// The random draws of one case in a JSON run: its case number, or "" if absent.
std::string caseNumberIn(const std::string &jsonOutput, const std::string &name) {
    for (const auto &line : lines(jsonOutput)) {
        if (line.rfind("{\"case\":\"" + name + "\",", 0) != 0)
            continue;
        const std::string key = "\"case_number\":";
        const size_t at = line.find(key);
        if (at == std::string::npos)
            return "";
        const size_t from = at + key.size();
        return line.substr(from, line.find(',', from) - from);
    }
    return "";
}

// Both replay lines run as printed, also for a library whose name starts
// with '-' in the folder where validate ran.
TEST(WlhostValidate, TheReplayLinesRunAsPrinted) {
    const std::string dir = freshFolder("dash");
    const std::string library = dir + "/-lead.wlm";
    std::ofstream(library, std::ios::binary) << readFile(kFarcueIn);
    // A command line run in that folder; "$2" is wlhost.
    const auto inFolder = [&dir](const std::string &commandLine) {
        return wl::subprocess::run(
            {"/bin/sh", "-c", "cd \"$1\" && " + commandLine, "sh", dir, kWlhost}, 600);
    };
    const auto text = inFolder("exec \"$2\" validate --case pins -- -lead.wlm");
    ASSERT_EQ(text.exitCode, 0) << text.output;
    const auto at = text.output.find("(replay: wlhost ");
    ASSERT_NE(at, std::string::npos) << text.output;
    const size_t from = at + std::strlen("(replay: wlhost ");
    std::vector<std::string> replays{text.output.substr(from, text.output.find(')', at) - from) +
                                     " --case pins"};
    const auto json = inFolder("exec \"$2\" validate --case pins --json -- -lead.wlm");
    for (const auto &line : lines(json.output))
        if (line.rfind("{\"case\":", 0) == 0)
            replays.push_back(
                nlohmann::json::parse(line).at("replay").get<std::string>().substr(7));
    ASSERT_EQ(replays.size(), 2u) << json.output;
    for (const auto &replay : replays) {
        const auto again = inFolder("exec \"$2\" " + replay);
        EXPECT_EQ(again.exitCode, 0) << replay << "\n" << again.output;
    }
    std::remove(library.c_str());
    rmdir(dir.c_str());
}

TEST(WlhostValidate, TheReplayCommandRepeatsTheCaseDraws) {
    const std::string name = "process/rate=8000/block=7";
    auto all = wlhost({"validate", kFarcueIn, "--seed", "7", "--json"});
    const std::string drawn = caseNumberIn(all.output, name);
    ASSERT_FALSE(drawn.empty()) << all.output;
    EXPECT_NE(all.output.find("--seed 7 --case " + name), std::string::npos) << all.output;

    auto alone = wlhost({"validate", kFarcueIn, "--seed", "7", "--case", name, "--json"});
    EXPECT_EQ(caseNumberIn(alone.output, name), drawn) << alone.output;
    auto other = wlhost({"validate", kFarcueIn, "--seed", "8", "--case", name, "--json"});
    EXPECT_NE(caseNumberIn(other.output, name), drawn) << other.output;
}

TEST(WlhostValidate, AHangingCaseTimesOutAndLeavesNothingRunning) {
    auto r = wlhost(
        {"validate", broken("hangs_at_high_rates"), "--case", "*rate=192000*", "--timeout", "3"});
    EXPECT_EQ(r.exitCode, 1);
    auto cases = caseLines(r.output);
    ASSERT_EQ(cases.size(), 2u) << r.output;
    for (const auto &c : cases)
        EXPECT_EQ(c.status, "timed out") << c.name;
    EXPECT_FALSE(anyProcessMentions(broken("hangs_at_high_rates")));
}

// The channel files of one validate run: their names carry its text tag,
// "wlv", eight hex digits, then four of its process id and "_".
std::vector<std::string> channelFilesOf(long validatePid) {
    const std::string prefix = "farcue." + std::to_string(getuid()) + ".wlv";
    char tail[8];
    std::snprintf(tail, sizeof tail, "%04lx_", static_cast<unsigned long>(validatePid) & 0xFFFF);
    std::vector<std::string> found;
    for (const auto &name : folderEntries("/dev/shm"))
        if (name.rfind(prefix, 0) == 0 && name.compare(prefix.size() + 8, 5, tail) == 0)
            found.push_back(name);
    return found;
}

// A case that times out, or a validate ended by a signal, leaves none of its
// run's channel files behind, nor a half-written report.
TEST(WlhostValidate, LeavesNoChannelFilesWhenACaseEndsBadlyOrItIsStopped) {
    const std::string hangs = broken("hangs_holding_channel");
    {
        wl::subprocess::Child timedOut({kWlhost, "validate", hangs, "--case",
                                        "process/rate=192000/block=1", "--timeout", "1"});
        const long pid = timedOut.processId();
        const auto r = timedOut.finish(300);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("timed out"), std::string::npos) << r.output;
        EXPECT_EQ(channelFilesOf(pid), std::vector<std::string>{});
    }
    const std::string dir = freshFolder("stopped");
    wl::subprocess::Child running({kWlhost, "validate", hangs, "--case",
                                   "process/rate=192000/block=1", "--junit", dir + "/r.xml"});
    const long pid = running.processId();
    // Stopped once its case holds a channel.
    const double deadline = wl::clock::monotonicSeconds() + 120;
    while (channelFilesOf(pid).empty() && wl::clock::monotonicSeconds() < deadline)
        wl::clock::sleepSeconds(0.02);
    ASSERT_FALSE(channelFilesOf(pid).empty()) << "the case never held a channel";
    kill(static_cast<pid_t>(pid), SIGTERM);
    const auto r = running.finish(120);
    EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.output;
    EXPECT_EQ(channelFilesOf(pid), std::vector<std::string>{});
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>{});
    EXPECT_FALSE(anyProcessMentions(hangs));
    rmdir(dir.c_str());
}

// A validate killed mid-case (SIGKILL, nothing of it runs again) leaves its
// case's channel file; the next validate finds and removes it.
TEST(WlhostValidate, TheNextRunRemovesWhatAKilledRunLeft) {
    const std::string hangs = broken("hangs_holding_channel");
    wl::subprocess::Child killed(
        {kWlhost, "validate", hangs, "--case", "process/rate=192000/block=1"});
    const long pid = killed.processId();
    const double deadline = wl::clock::monotonicSeconds() + 120;
    while (channelFilesOf(pid).empty() && wl::clock::monotonicSeconds() < deadline)
        wl::clock::sleepSeconds(0.02);
    const std::vector<std::string> left = channelFilesOf(pid);
    ASSERT_FALSE(left.empty()) << "the case never held a channel";
    killed.kill();
    killed.finish(60);
    // Its case ends with it.
    while (anyProcessMentions(hangs) && wl::clock::monotonicSeconds() < deadline)
        wl::clock::sleepSeconds(0.02);
    ASSERT_FALSE(anyProcessMentions(hangs));
    while (anyProcessHolds(left) && wl::clock::monotonicSeconds() < deadline)
        wl::clock::sleepSeconds(0.02);
    EXPECT_EQ(channelFilesOf(pid), left) << "nothing was left to remove";

    EXPECT_EQ(wlhost({"validate", kFarcueIn, "--case", "exports"}).exitCode, 0);
    EXPECT_EQ(channelFilesOf(pid), std::vector<std::string>{});
}

// What makes a real-time host glitch: allocation, locks and system calls in a
// process call, and output that is not a plain finite number. Each library
// breaks one; pass-through and farcuein.wlm break none.
TEST(WlhostValidate, NamesRealTimeFaultsAndBadOutput) {
    // A platform whose kernel refuses the system call check says so once.
    auto probe = wlhost({"validate", kFarcueIn, "--case", "exports", "--json"});
    const bool systemCallsChecked =
        probe.output.find("system calls are not checked") == std::string::npos;
    struct Case {
        std::string library;
        std::string says; // "" for a pass
        bool needsSystemCalls;
    } cases[] = {
        {broken("allocates_in_process"), "heap allocation: ", false},
        {broken("locks_in_process"), "lock: ", false},
        {broken("syscall_in_process"), "system call: 1 (getpid 1) in the process call", true},
        {broken("writes_nan"), "is not-a-number (nan)", false},
        {broken("writes_subnormals"), "is subnormal (", false},
        {broken("pass_through"), "", false},
        {kFarcueIn, "", false},
    };
    for (const auto &c : cases) {
        if (c.needsSystemCalls && !systemCallsChecked) {
            std::printf("not checked here: %s\n", c.library.c_str());
            continue;
        }
        // A fixed seed: about one draw in a hundred holds the input at 0 for the
        // whole process case, where a module that makes small inputs subnormal
        // rightly passes.
        auto r = wlhost({"validate", c.library, "--seed", "1", "--case", "record", "--case",
                         "process/rate=48000/block=333", "--case", "instances/in-a-row"});
        EXPECT_EQ(r.exitCode, c.says.empty() ? 0 : 1) << c.library << "\n" << r.output;
        for (const auto &line : caseLines(r.output))
            EXPECT_EQ(line.status, c.says.empty() ? "passed" : "failed") << c.library;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.library << "\n" << r.output;
    }
}

TEST(WlhostValidate, ModulesThatKillOrFloodAreFailedCases) {
    struct Case {
        const char *library;
        const char *status;
    } cases[] = {{"kills_itself", "crashed"}, {"floods_output", "timed out"}};
    for (const auto &c : cases) {
        auto r = wlhost({"validate", broken(c.library), "--case", "*rate=192000/block=1", "--case",
                         "exports", "--timeout", "3"});
        EXPECT_EQ(r.exitCode, 1) << c.library << "\n" << r.output.substr(0, 2000);
        auto lines = caseLines(r.output);
        ASSERT_EQ(lines.size(), 2u) << c.library << "\n" << r.output.substr(0, 2000);
        EXPECT_EQ(lines[0].status, "passed") << c.library;
        EXPECT_EQ(lines[1].status, c.status) << c.library;
        EXPECT_NE(r.output.find("\nvalidate FAIL: 1 of 2 cases passed"), std::string::npos);
    }
}

TEST(WlhostValidate, ListsSelectsAndRepeats) {
    auto list = wlhost({"validate", kFarcueIn, "--list", "--case", "instances/*"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.output, "instances/in-a-row\ninstances/side-by-side\n");
    auto swept = wlhost({"validate", kFarcueIn, "--list", "--json", "--rates", "48000", "--blocks",
                         "64,7", "--case", "process/*", "--case", "exports"});
    EXPECT_EQ(swept.output, "[\"exports\",\"process/rate=48000/block=64\",\"process/rate=48000/"
                            "block=7\",\"process/long-low-rate\"]\n");

    // Fresh draws in every repetition, each replayable by its own seed.
    auto repeated = wlhost(
        {"validate", kFarcueIn, "--case", "record", "--repeat", "3", "--seed", "9", "--json"});
    EXPECT_EQ(repeated.exitCode, 0) << repeated.output;
    std::set<std::string> seeds;
    for (const auto &line : lines(repeated.output)) {
        if (line.rfind("{\"case\":", 0) != 0)
            continue;
        const auto j = nlohmann::json::parse(line);
        seeds.insert(std::to_string(j.at("seed").get<uint32_t>()));
        EXPECT_NE(j.at("replay").get<std::string>().find(
                      "--seed " + std::to_string(j.at("seed").get<uint32_t>())),
                  std::string::npos);
    }
    EXPECT_EQ(seeds.size(), 3u) << repeated.output;
    EXPECT_EQ(seeds.count("9"), 1u);
}

TEST(WlhostValidate, TheJunitReportListsEveryCase) {
    const std::string dir = freshFolder("junit");
    const std::string xml = dir + "/report.xml";
    auto r = wlhost({"validate", broken("unwritten_output"), "--case", "exports", "--case",
                     "process/rate=4*", "--junit", xml});
    EXPECT_EQ(r.exitCode, 1);
    const auto count = [&](const std::string &path) {
        auto x = wl::subprocess::run({"/usr/bin/xmllint", "--xpath", path, xml}, 60);
        EXPECT_EQ(x.exitCode, 0) << x.output;
        while (!x.output.empty() && x.output.back() == '\n')
            x.output.pop_back();
        return x.output;
    };
    // exports, and the four processing cases at rates from 40000 to 49999 Hz.
    EXPECT_EQ(count("count(//testsuite/testcase)"), "5");
    EXPECT_EQ(count("count(//testcase/failure)"), "4");
    EXPECT_EQ(count("string(//testcase[1]/@name)"), "exports");
    EXPECT_EQ(count("count(//testcase[1]/failure)"), "0");
    EXPECT_EQ(count("string(//testsuite/@failures)"), "4");
    const std::string message = count("string(//testcase[2]/failure/@message)");
    EXPECT_NE(message.find("was not written"), std::string::npos) << message;
    std::remove(xml.c_str());
    rmdir(dir.c_str());
}

// The replay line of a shrunk failure reproduces it on its own, with a run
// no longer than the one that found it.
TEST(WlhostValidate, AShrunkFailureReplaysOnItsOwn) {
    const std::string name = "process/rate=44100/block=1024";
    nlohmann::json failed;
    for (int seed = 1; seed < 40 && failed.is_null(); ++seed) {
        auto r = wlhost({"validate", broken("fails_after_choice"), "--seed", std::to_string(seed),
                         "--case", name, "--json"});
        for (const auto &line : lines(r.output))
            if (line.rfind("{\"case\":", 0) == 0 && line.find("\"failed\"") != std::string::npos)
                failed = nlohmann::json::parse(line);
    }
    ASSERT_FALSE(failed.is_null()) << "no seed drew a change of Choice to Crash";
    const std::string replay = failed.at("replay").get<std::string>();
    ASSERT_NE(replay.find(" --shrunk "), std::string::npos) << replay;
    // A shorter run and fewer changes than the plan had.
    const std::string cut = failed.at("shrunk").get<std::string>();
    EXPECT_EQ(cut.rfind("frames=", 0), 0u) << cut;
    EXPECT_LT(std::stol(cut.substr(7)), 12288) << cut;
    EXPECT_NE(cut.find(";changes="), std::string::npos) << cut;

    const std::string dir = freshFolder("replay");
    auto again = wl::subprocess::run(
        {"/bin/sh", "-c",
         "'" + kWlhost + "'" + replay.substr(6) + " --json --junit '" + dir + "/r.xml'"},
        600);
    EXPECT_EQ(again.exitCode, 1) << again.output;
    bool same = false;
    for (const auto &line : lines(again.output)) {
        if (line.rfind("{\"case\":", 0) != 0)
            continue;
        const auto j = nlohmann::json::parse(line);
        same = j.at("detail") == failed.at("detail");
        // The replay's own replay line keeps the cut; nothing shrank this time.
        EXPECT_NE(j.at("replay").get<std::string>().find(" --shrunk "), std::string::npos) << line;
        EXPECT_FALSE(j.contains("first_failure")) << line;
    }
    EXPECT_TRUE(same) << failed.dump() << "\n" << again.output;
    const std::string junit = readFile(dir + "/r.xml");
    EXPECT_NE(junit.find("--shrunk"), std::string::npos) << junit;
    EXPECT_EQ(junit.find("shrunk from"), std::string::npos) << junit;
    std::remove((dir + "/r.xml").c_str());
    rmdir(dir.c_str());
}

// A running host may hold a channel under the module's default name: the
// validator's instances never join it.
TEST(WlhostValidate, NeverTouchesWhatTheDefaultTextsName) {
    wl::test::HeldChannel live("EVENT");
    ASSERT_TRUE(live.set());
    auto r = wlhost({"validate", kFarcueIn, "--case", "record", "--case", "pins", "--case",
                     "process/rate=8000/block=7", "--case", "instances/*", "--case", "contract/*"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(live.isSet());
}

// Options of a command, the exit status they give (0: accepted) and what
// the error line says.
struct OptionCase {
    std::vector<std::string> options;
    int status;
    std::string says;
};

// wlhost with `command` and each case's options: its exit status, and for a
// refusal one line that says why.
void expectOptionCases(const std::vector<std::string> &command,
                       const std::vector<OptionCase> &cases) {
    for (const auto &c : cases) {
        std::vector<std::string> args = command;
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = wlhostWithErrors(args);
        const std::string shown = c.options[0] + " " + c.options.back();
        EXPECT_EQ(r.exitCode, c.status) << shown << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << shown << "\n" << r.output;
        EXPECT_TRUE(c.status == 0 || lines(r.output).size() == 1u) << shown << "\n" << r.output;
    }
}

TEST(WlhostBadInput, ValidateOptions) {
    const std::string dir = freshFolder("validate");
    const OptionCase cases[] = {
        {{"--case", "nonesuch*"}, 2, "wlhost: --case \"nonesuch*\": matches no case"},
        {{"--rates", "48000,fast"}, 2, "--rates \"fast\": not a decimal number"},
        {{"--rates", ""}, 2, "--rates \"\": not a decimal number"},
        {{"--rates", "0"}, 2, "--rates \"0\": out of range"},
        {{"--blocks", "64,1.5"}, 2, "--blocks \"1.5\": not a whole number of samples"},
        {{"--repeat", "0"}, 2, "--repeat \"0\": out of range"},
        {{"--repeat", "-2"}, 2, "--repeat \"-2\": out of range"},
        {{"--seconds", "0"}, 2, "--seconds \"0\": out of range"},
        {{"--shrunk", "frames=7;changes=;slices=", "--case", "exports"},
         2,
         "--shrunk: replays one"},
        {{"--shrunk", "frames=1;changes=9999;slices=", "--case", "process/rate=44100/block=1024"},
         2,
         "--shrunk \"frames=1;changes=9999;slices=\": not a cut of this case's plan"},
        {{"--junit", "/dev/full"}, 6, "--junit \"/dev/full\": is a device"},
        {{"--junit", dir + "/missing/r.xml"}, 6, "cannot be written"},
        {{"--junit", dir + "/" + std::string(300, 'n') + ".xml"}, 6, "name is too long"},
        {{"--junit", "-"}, 6, "--junit \"-\": standard output carries the command's report"},
    };
    expectOptionCases({"validate", kFarcueIn}, {std::begin(cases), std::end(cases)});
    rmdir(dir.c_str());
}

TEST(WlhostBadInput, OneLineAndAnExitStatusPerStage) {
    const std::string notALibrary = testing::TempDir() + "/" + uniqueName("text") + ".wlm";
    std::ofstream(notALibrary) << "not a library\n";
    // The start of a real library: its headers are whole, but its segments
    // reach beyond the end of the file, which the loader must never map.
    const std::string truncated = testing::TempDir() + "/" + uniqueName("cut") + ".wlm";
    std::ofstream(truncated, std::ios::binary) << readFile(kFarcueIn).substr(0, 8192);
    // Whole libraries whose headers say another machine: the loader's own
    // message for them would be "No such file or directory".
    const std::string aarch64 = testing::TempDir() + "/" + uniqueName("arm") + ".wlm";
    const std::string otherWordSize = testing::TempDir() + "/" + uniqueName("bits") + ".wlm";
    std::string library = readFile(kFarcueIn);
    library[18] = static_cast<char>(183); // e_machine: EM_AARCH64, little-endian
    library[19] = 0;
    std::ofstream(aarch64, std::ios::binary) << library;
    library[4] = sizeof(void *) == 8 ? 1 : 2;   // EI_CLASS: the other one
    library[18] = sizeof(void *) == 8 ? 3 : 62; // EM_386 or EM_X86_64
    std::ofstream(otherWordSize, std::ios::binary) << library;
    const std::string badMarks = testing::TempDir() + "/" + uniqueName("marks") + ".txt";
    std::ofstream(badMarks) << "1700000000.5 set\n17:00 reset\n";
    // Marks read from a FIFO nobody writes would block the run for good.
    const std::string fifoMarks = testing::TempDir() + "/" + uniqueName("fifo") + ".txt";
    EXPECT_EQ(mkfifo(fifoMarks.c_str(), 0600), 0);
    const std::string png = testing::TempDir() + "/" + uniqueName("marked") + ".png";
    const std::vector<std::string> marked{"run", kFarcueIn, "--realtime", "--seconds",
                                          "0.1", "--plot",  png,          "--marks"};
    const auto withMarks = [&marked](const std::string &file) {
        auto args = marked;
        args.push_back(file);
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{}, 2, "Usage: wlhost"},
        {{"play", kFarcueIn}, 2, "wlhost: play: not a command"},
        {{"info"}, 2, "wlhost: info: LIBRARY is required"},
        {{"info", "-lead.wlm"},
         2,
         "wlhost: info: -lead.wlm: not an option; a file of that name is ./-lead.wlm"},
        {{"validate", "--bogus"}, 2, "wlhost: validate: --bogus: not an option (see"},
        {{"run", kFarcueIn, "--bogus"}, 2, "wlhost: run: The following argument was not expected"},
        {{"run", kFarcueIn, "--pin", "Mode"}, 2, "wlhost: --pin \"Mode\": expected NAME=VALUE"},
        {{"validate", kFarcueIn, "--case", "nonesuch"}, 2, "matches no case"},
        {{"info", "/nonexistent/farcuein.wlm"},
         3,
         "wlhost: /nonexistent/farcuein.wlm: cannot load"},
        {{"info", testing::TempDir()}, 3, "cannot load: not a regular file"},
        {{"run", notALibrary}, 3, "wlhost: " + notALibrary + ": cannot load"},
        {{"info", truncated}, 3, "cannot load: truncated"},
        {{"info", aarch64},
         3,
         "cannot load: built for another machine (aarch64); this wlhost loads"},
        {{"run", otherWordSize},
         3,
         std::string("cannot load: built for another machine (") +
             (sizeof(void *) == 8 ? "i386); this wlhost loads x86-64 libraries"
                                  : "x86-64); this wlhost loads i386 libraries")},
        {{"validate", notALibrary}, 3, "wlhost: " + notALibrary + ": cannot load"},
        {{"info", broken("no_exports")}, 4, "not a module library: no export getModuleProperties"},
        {{"validate", broken("no_exports")}, 4, "not a module library"},
        {{"run", kFarcueIn, "--pin", "Volume=1"},
         5,
         "wlhost: --pin \"Volume=1\": no pin named \"Volume\" (inputs: \"Low Value\""},
        {{"run", kFarcueIn, "--pin", "Mode=Sideways"},
         5,
         "not a choice of this list (Pulsed=0, Continuous=1)"},
        {{"run", kFarcueIn, "--pin", "Output=1"}, 5, "\"Output\" is not an input"},
        // Marks are clock times in a file, for a real-time run's plot.
        {{"run", kFarcueIn, "--plot", png, "--marks", badMarks}, 2, "--marks requires --realtime"},
        {{"run", kFarcueIn, "--realtime", "--marks", badMarks}, 2, "--marks requires --plot"},
        {withMarks("/nonexistent/marks.txt"), 2,
         "wlhost: --marks \"/nonexistent/marks.txt\": cannot be read"},
        {withMarks(badMarks), 2, "line 2: \"17:00\" is not a decimal number"},
        {withMarks(fifoMarks), 2, "--marks \"" + fifoMarks + "\": not a regular file"},
        {withMarks(testing::TempDir()), 2, "not a regular file"},
    };
    for (const auto &c : cases) {
        auto r = wlhostWithErrors(c.args);
        std::string shown;
        for (const auto &a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.exitCode, c.status) << shown << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << shown << "\n" << r.output;
        EXPECT_EQ(lines(r.output).size(), c.args.empty() ? lines(r.output).size() : 1u)
            << shown << "\n"
            << r.output;
    }
    for (const std::string &path :
         {notALibrary, truncated, aarch64, otherWordSize, badMarks, fifoMarks})
        std::remove(path.c_str());
    EXPECT_FALSE(exists(png));
}

// Output lost on its way (a full disk behind standard output) fails the
// command with its one line, whatever the command printed.
TEST(WlhostBadInput, StandardOutputThatCannotBeWrittenIsNoSuccess) {
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"info", kFarcueIn},
        {"run", kFarcueIn, "--seconds", "0.1", "--pin", "Event Name=" + uniqueName("full")},
        {"validate", kFarcueIn, "--list"},
    };
    for (const auto &command : commands) {
        std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" 2>&1 >/dev/full", "sh",
                                         kWlhost};
        args.insert(args.end(), command.begin(), command.end());
        const auto r = wl::subprocess::run(args, 600);
        EXPECT_EQ(r.exitCode, 6) << command[0] << "\n" << r.output;
        EXPECT_NE(r.output.find("wlhost: standard output: cannot be written"), std::string::npos)
            << command[0] << "\n"
            << r.output;
    }
    // A reader that goes away (| head) ends validate as its signal would,
    // without an error line.
    const auto r = wl::subprocess::run({"/bin/sh", "-c",
                                        "exec 3>&1; (\"$@\"; echo \"status $?\" >&3) 2>&3 | true",
                                        "sh", kWlhost, "validate", kFarcueIn, "--case", "pins"},
                                       600);
    EXPECT_NE(r.output.find("status " + std::to_string(128 + SIGPIPE)), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("cannot be written"), std::string::npos) << r.output;
}

// Every number a user types follows one rule (decimal, finite, in range, no
// blanks around it); list pins take a listed label or a listed value.
TEST(WlhostBadInput, NumbersAndListChoices) {
    const OptionCase cases[] = {
        {{"--rate", "1e-300"}, 2, "--rate \"1e-300\": out of range (1 to 10000000)"},
        {{"--rate", "0.4"}, 2, "out of range"},
        {{"--rate", "0x10"}, 2, "--rate \"0x10\": not a decimal number"},
        {{"--rate", "inf"}, 2, "not a decimal number"},
        {{"--rate", " 100"}, 2, "not a decimal number"},
        {{"--rate", "100 "}, 2, "not a decimal number"},
        {{"--rate", "1e2"}, 0, ""},
        {{"--block", "1.5"}, 2, "--block \"1.5\": not a whole decimal number"},
        {{"--block", "0"}, 2, "out of range (1 to 1048576)"},
        {{"--seconds", "-1"}, 2, "--seconds \"-1\": out of range"},
        {{"--pin", "High Value=1e39"}, 5, "out of range"},
        {{"--pin", "High Value=nan"}, 5, "not a decimal number"},
        {{"--pin", "High Value= 5"}, 5, "not a decimal number"},
        {{"--pin", "High Value=5 "}, 5, "not a decimal number"},
        {{"--pin", "High Value=-2.5e3"}, 0, ""},
        {{"--pin", "Mode=7"}, 5, "not a choice of this list"},
        {{"--pin", "Mode=-1"}, 5, "not a choice of this list"},
        {{"--pin", "Mode=1"}, 0, ""},
        {{"--pin", "Mode=Continuous"}, 0, ""},
        {{"--pin", "Event Name= odd text "}, 0, ""},
    };
    expectOptionCases({"run", kFarcueIn, "--pin", "Event Name=" + uniqueName("numbers")},
                      {std::begin(cases), std::end(cases)});
}

// Output files are checked before the run and appear complete or not at all.
TEST(WlhostBadInput, OutputFilesAreCheckedFirstAndNeverLeftHalfWritten) {
    const std::string dir = freshFolder("outputs");
    struct Case {
        std::vector<std::string> options;
        std::string says;
    } cases[] = {
        {{"--plot", "/dev/full"}, "--plot \"/dev/full\": is a device or other special file"},
        {{"--wav", "/dev/full"}, "is a device or other special file"},
        {{"--plot", ""}, "--plot \"\": no file name given"},
        {{"--wav", ""}, "--wav \"\": no file name given"},
        {{"--plot", dir + "/missing/p.png"}, "cannot be written"},
        {{"--wav", dir + "/missing/w.wav"}, "cannot be written"},
        {{"--plot", dir}, "is a folder"},
        {{"--plot", dir + "/"}, "names a folder"},
        {{"--plot", dir + "/" + std::string(300, 'n') + ".png"}, "name is too long"},
        {{"--wav", dir + "/" + std::string(300, 'n') + ".wav"}, "name is too long"},
        // The good one first: the bad one stops the run before anything is written.
        {{"--plot", dir + "/good.png", "--wav", dir + "/missing/w.wav"}, "cannot be written"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"run",  kFarcueIn, "--seconds",
                                      "1000", "--pin",   "Event Name=" + uniqueName("outputs")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto r = wlhostWithErrors(args);
        const std::string shown = c.options[0] + " " + c.options[1];
        EXPECT_EQ(r.exitCode, 6) << shown << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << shown << "\n" << r.output;
        // Refused before the run: nothing was processed.
        EXPECT_EQ(r.output.find("processed"), std::string::npos) << shown << "\n" << r.output;
        EXPECT_EQ(folderEntries(dir), std::vector<std::string>()) << shown;
    }
    rmdir(dir.c_str());
}

// wlhost started in `folder` (relative paths start there).
wl::subprocess::Result wlhostIn(const std::string &folder, std::vector<std::string> args) {
    args.insert(args.begin(),
                {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder, kWlhost});
    wl::subprocess::Options options;
    options.mergeStderr = true;
    return wl::subprocess::run(args, 600, options);
}

// A plot path is data, never script text or a command: a newline, quotes and
// "!" in it, or a first folder starting with the '|' or '<' that make
// gnuplot run a command instead of writing or reading a file, run nothing
// and name the file as given.
// Without gnuplot the plot is refused before a run that would take hours,
// with a hint that holds on every system.
TEST(WlhostRun, WithoutGnuplotThePlotIsRefusedFirst) {
    const std::string dir = freshFolder("nognuplot");
    wl::subprocess::Options options;
    options.mergeStderr = true;
    const auto r = wl::subprocess::run({"/bin/sh", "-c", "PATH=/nonexistent exec \"$@\"", "sh",
                                        kWlhost, "run", kFarcueIn, "--rate", "10000000",
                                        "--seconds", "1000000", "--plot", dir + "/p.png"},
                                       600, options);
    EXPECT_EQ(r.exitCode, 6) << r.output;
    EXPECT_NE(r.output.find("gnuplot cannot be started: install it and put it on the PATH"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(folderEntries(dir), std::vector<std::string>());
    rmdir(dir.c_str());
}

TEST(WlhostBadInput, APlotPathCannotRunCommands) {
    const std::string marker = uniqueName("ran"); // no slash: made in the folder run in
    const struct {
        const char *what;
        std::string folder; // made first, relative to the run's folder; "" for none
        std::string png;
    } cases[] = {
        {"quotes, newline and !", "", "p'\"q.png'\n!touch " + marker + "\n#"},
        {"a first folder starting with |", "|touch " + marker + ";", ""},
        {"a first folder starting with <", "<touch " + marker + ";", ""},
    };
    for (const auto &c : cases) {
        const std::string dir = freshFolder("plotpath");
        if (!c.folder.empty()) {
            ASSERT_EQ(mkdir((dir + "/" + c.folder).c_str(), 0700), 0) << c.what;
        }
        const std::string png = c.folder.empty() ? c.png : c.folder + "/x.png";
        auto r = wlhostIn(dir, {"run", kFarcueIn, "--seconds", "0.1", "--pin",
                                "Event Name=" + uniqueName("plotpath"), "--plot", png});
        EXPECT_EQ(r.exitCode, 0) << c.what << "\n" << r.output;
        EXPECT_FALSE(exists(dir + "/" + marker)) << c.what << ": gnuplot ran a command";
        EXPECT_EQ(readFile(dir + "/" + png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8))
            << c.what;
        std::filesystem::remove_all(dir);
    }
}

// The WAV, plot and JUnit files go through a symbolic link to the file it
// names, which may not exist yet; the link stays. A target that is not a
// regular file, through a link or not, is refused before the run. Nothing
// is left beside any of them.
TEST(WlhostOutputFiles, WrittenThroughLinksSpecialFilesRefused) {
    struct Kind {
        const char *what;
        // Makes `target` in `dir`; the file the output must land in, or ""
        // for a refusal.
        std::string (*make)(const std::string &dir, const std::string &target);
    };
    const Kind kinds[] = {
        {"a link to a file",
         [](const std::string &dir, const std::string &target) {
             std::ofstream(dir + "/real") << "old";
             EXPECT_EQ(symlink("real", target.c_str()), 0); // relative to its folder
             return dir + "/real";
         }},
        {"a dangling link",
         [](const std::string &dir, const std::string &target) {
             mkdir((dir + "/sub").c_str(), 0700);
             EXPECT_EQ(symlink((dir + "/sub/new").c_str(), target.c_str()), 0);
             return dir + "/sub/new";
         }},
        {"a link to a link to a file",
         [](const std::string &dir, const std::string &target) {
             std::ofstream(dir + "/real") << "old";
             EXPECT_EQ(symlink((dir + "/real").c_str(), (dir + "/middle").c_str()), 0);
             EXPECT_EQ(symlink("middle", target.c_str()), 0);
             return dir + "/real";
         }},
        {"a fifo",
         [](const std::string &, const std::string &target) {
             EXPECT_EQ(mkfifo(target.c_str(), 0600), 0);
             return std::string();
         }},
        {"a link to a folder",
         [](const std::string &dir, const std::string &target) {
             EXPECT_EQ(symlink(dir.c_str(), target.c_str()), 0);
             return std::string();
         }},
        {"a link to a device",
         [](const std::string &, const std::string &target) {
             EXPECT_EQ(symlink("/dev/null", target.c_str()), 0);
             return std::string();
         }},
    };
    struct Output {
        std::vector<std::string> command; // the target follows
        std::string magic;                // how the written file starts
        std::string ran;                  // in the output once the work ran
    };
    std::vector<Output> outputs = {
        {{"run", kFarcueIn, "--seconds", "0.1", "--plot"}, "\x89PNG", "processed"},
        {{"validate", kFarcueIn, "--case", "exports", "--junit"}, "<?xml", "passed"},
    };
    if (WLHOST_HAS_WAV)
        outputs.push_back({{"run", kFarcueIn, "--seconds", "0.1", "--wav"}, "RIFF", "processed"});
    for (const auto &output : outputs) {
        for (const auto &kind : kinds) {
            const std::string dir = freshFolder("links");
            const std::string target = dir + "/target";
            const std::string lands = kind.make(dir, target);
            const std::string shown = output.command.back() + ", " + kind.what;
            struct stat before {};
            lstat(target.c_str(), &before);
            const auto entries = folderEntries(dir);
            std::vector<std::string> args = output.command;
            args.push_back(target);
            if (args[0] == "run")
                args.insert(args.begin() + 2, {"--pin", "Event Name=" + uniqueName("links")});
            auto r = wlhostWithErrors(args);
            if (lands.empty()) {
                EXPECT_EQ(r.exitCode, 6) << shown << "\n" << r.output;
                EXPECT_EQ(r.output.find(output.ran), std::string::npos) << shown << "\n"
                                                                        << r.output;
            } else {
                EXPECT_EQ(r.exitCode, 0) << shown << "\n" << r.output;
                EXPECT_EQ(readFile(lands).substr(0, output.magic.size()), output.magic) << shown;
            }
            struct stat after {};
            EXPECT_EQ(lstat(target.c_str(), &after), 0) << shown;
            EXPECT_EQ(after.st_ino, before.st_ino) << shown << ": the target itself was replaced";
            EXPECT_EQ(after.st_mode, before.st_mode) << shown;
            EXPECT_EQ(folderEntries(dir), entries) << shown;
            std::filesystem::remove_all(dir);
        }
    }
}

// Run as a user who is not root: an output is written through a link only
// where the kernel would follow it (in a sticky folder that others may
// write, the caller's link or the folder owner's), and never replaces a file
// the caller could not open for writing. Anything else is refused before the
// work, with status 6, and leaves the target as it was.
TEST(WlhostOutputFiles, NeverReplacesWhatTheCallerCouldNotWrite) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run wlhost as other users";
    if (!exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs setpriv (util-linux) to run wlhost as another user";
    constexpr uid_t kVictim = 4000100, kOther = 4000101;
    const std::string base = freshFolder("writable");
    chmod(base.c_str(), 0755);
    const std::string victim = base + "/victim", sticky = base + "/sticky",
                      closed = base + "/closed";
    for (const auto &dir : {victim, sticky, closed})
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    ASSERT_EQ(chown(victim.c_str(), kVictim, kVictim), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0); // like /tmp, root's
    const std::string keep = victim + "/keep.txt";
    std::ofstream(keep) << "keep";
    ASSERT_EQ(chown(keep.c_str(), kVictim, kVictim), 0);
    ASSERT_EQ(chmod(keep.c_str(), 0400), 0);
    const std::string open = closed + "/open.out"; // anyone may write it, not its folder
    std::ofstream(open) << "keep";
    ASSERT_EQ(chmod(open.c_str(), 0666), 0);
    const auto link = [](const std::string &to, const std::string &at, uid_t owner) {
        EXPECT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
        EXPECT_EQ(lchown(at.c_str(), owner, owner), 0) << at;
        return at;
    };
    const struct {
        const char *what;
        std::string target;
        std::string lands; // "" for a refusal
    } cases[] = {
        {"another user's link in a sticky folder", link(keep, sticky + "/other.out", kOther), ""},
        {"a read-only target", keep, ""},
        {"the caller's own link to a read-only target", link(keep, victim + "/own.out", kVictim),
         ""},
        {"a target in a folder the caller cannot write", open, ""},
        {"the caller's own link in a sticky folder",
         link(victim + "/mine.out", sticky + "/mine.out", kVictim), victim + "/mine.out"},
        {"the folder owner's link in a sticky folder",
         link(victim + "/owners.out", sticky + "/owners.out", 0), victim + "/owners.out"},
    };
    struct Output {
        std::vector<std::string> command; // the target follows
        std::string magic;
    };
    std::vector<Output> outputs = {
        {{"validate", kFarcueIn, "--case", "exports", "--junit"}, "<?xml"}};
    if (WLHOST_HAS_WAV)
        outputs.push_back({{"run", kFarcueIn, "--seconds", "0.01", "--wav"}, "RIFF"});
    for (const auto &output : outputs) {
        for (const auto &c : cases) {
            const std::string shown = output.command.back() + ", " + c.what;
            std::vector<std::string> args = {
                "/usr/bin/setpriv", "--reuid=" + std::to_string(kVictim),
                "--regid=" + std::to_string(kVictim), "--clear-groups", kWlhost};
            args.insert(args.end(), output.command.begin(), output.command.end());
            args.push_back(c.target);
            if (output.command[0] == "run")
                args.insert(args.begin() + 7, {"--pin", "Event Name=" + uniqueName("writable")});
            const auto entries = [&] {
                std::vector<std::string> all;
                for (const auto &dir : {victim, sticky, closed})
                    for (const auto &e : folderEntries(dir))
                        all.push_back(dir + "/" + e);
                return all;
            };
            const auto before = entries();
            wl::subprocess::Options options;
            options.mergeStderr = true;
            const auto r = wl::subprocess::run(args, 600, options);
            if (c.lands.empty()) {
                EXPECT_EQ(r.exitCode, 6) << shown << "\n" << r.output;
                EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1)
                    << shown << ": one line\n"
                    << r.output;
            } else {
                EXPECT_EQ(r.exitCode, 0) << shown << "\n" << r.output;
                EXPECT_EQ(readFile(c.lands).substr(0, output.magic.size()), output.magic) << shown;
                struct stat st {};
                EXPECT_TRUE(lstat(c.target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                    << shown << ": the link stays";
                unlink(c.lands.c_str());
            }
            EXPECT_EQ(readFile(keep), "keep") << shown;
            EXPECT_EQ(readFile(open), "keep") << shown;
            EXPECT_EQ(entries(), before) << shown << ": something was left or removed";
        }
    }
    std::filesystem::remove_all(base);
}

// As root (whom no permission stops), `--wav /dev/stdout` once replaced the
// system's link with a file. Here /dev is a private copy in a mount namespace
// of the test's own: whatever standard output is, nothing under /dev is
// replaced, and the run is refused before it starts.
TEST(WlhostOutputFiles, NothingUnderDevIsReplaced) {
    MountNamespace ns;
    const std::string notEntered = ns.enter();
    if (!notEntered.empty())
        GTEST_SKIP() << notEntered;
    const std::string dir = freshFolder("dev");
    const std::string realDev = dir + "/real-dev";
    ASSERT_EQ(mkdir(realDev.c_str(), 0700), 0);
    ASSERT_EQ(mount("/dev", realDev.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", "/dev", "tmpfs", 0, "mode=755"), 0);
    for (const char *node : {"null", "zero", "full", "random", "urandom"}) {
        const std::string path = std::string("/dev/") + node;
        std::ofstream(path).close();
        ASSERT_EQ(mount((realDev + "/" + node).c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
            << node;
    }
    ASSERT_EQ(symlink("/proc/self/fd", "/dev/fd"), 0);
    ASSERT_EQ(symlink("/proc/self/fd/1", "/dev/stdout"), 0);

    const struct {
        std::vector<std::string> command; // "/dev/stdout" follows
        const char *stdoutTo;             // a shell redirection, or "" for a pipe
    } cases[] = {
        {{"run", kFarcueIn, "--seconds", "0.1", "--wav"}, "> \"$0/out\""},
        {{"run", kFarcueIn, "--seconds", "0.1", "--wav"}, ""},
        {{"run", kFarcueIn, "--seconds", "0.1", "--plot"}, "> \"$0/out\""},
        {{"validate", kFarcueIn, "--case", "exports", "--junit"}, "> \"$0/out\""},
    };
    for (const auto &c : cases) {
        if (!WLHOST_HAS_WAV && c.command.back() == "--wav")
            continue;
        std::vector<std::string> args = {"/bin/sh", "-c", std::string("\"$@\" ") + c.stdoutTo, dir,
                                         kWlhost};
        args.insert(args.end(), c.command.begin(), c.command.end());
        args.push_back("/dev/stdout");
        wl::subprocess::Options options;
        options.mergeStderr = true;
        auto r = wl::subprocess::run(args, 600, options);
        const std::string shown = c.command.back() + (c.stdoutTo[0] ? " into a file" : " a pipe");
        EXPECT_EQ(r.exitCode, 6) << shown << "\n" << r.output;
        EXPECT_NE(r.output.find("/dev/stdout"), std::string::npos) << shown << "\n" << r.output;
        struct stat st {};
        EXPECT_EQ(lstat("/dev/stdout", &st), 0) << shown;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << shown << ": /dev/stdout was replaced";
        std::string entries;
        for (const auto &name : folderEntries("/dev"))
            entries += name + " ";
        EXPECT_EQ(entries.find(".wlhost"), std::string::npos) << shown << ": " << entries;
    }
    // The folder holds the machine's /dev here: it is removed from outside.
    EXPECT_EQ(setns(ns.original, CLONE_NEWNS), 0) << std::strerror(errno);
    ns.left = false;
    std::filesystem::remove_all(dir);
}

// "-" puts the file on standard output, where the format allows it, and the
// run's own lines go to standard error then. JUnit cannot: standard output
// carries validate's report.
TEST(WlhostOutputFiles, DashWritesToStandardOutput) {
    struct Case {
        const char *option;
        std::string magic;
    };
    std::vector<Case> cases = {{"--plot", "\x89PNG\r\n\x1a\n"}};
    if (WLHOST_HAS_WAV)
        cases.push_back({"--wav", "RIFF"});
    for (const auto &c : cases) {
        auto r =
            wlhost({"run", kFarcueIn, "--rate", "1000", "--seconds", "0.5", "--pin",
                    "Event Name=" + uniqueName("dash"), "--pin", "Low Value=0.25", c.option, "-"});
        EXPECT_EQ(r.exitCode, 0) << c.option;
        EXPECT_EQ(r.output.substr(0, c.magic.size()), c.magic) << c.option;
        if (c.magic == "RIFF") { // the whole file, and nothing after it
            ASSERT_GE(r.output.size(), 8u);
            EXPECT_EQ(le32(r.output, 4) + 8, r.output.size());
            EXPECT_NE(r.output.find("data"), std::string::npos);
        }
    }
    auto both = wlhostWithErrors({"run", kFarcueIn, "--wav", "-", "--plot", "-"});
    EXPECT_EQ(both.exitCode, 2) << both.output;
    EXPECT_NE(both.output.find("only one output can go to standard output"), std::string::npos)
        << both.output;
}

// A module that hangs inside a process call: the first Ctrl-C cannot stop
// the run, a second one or a termination request ends it at once, and the
// unfinished output file goes with it.
TEST(WlhostBadInput, AHangingModuleEndsAtASecondCtrlCOrATermination) {
    struct Case {
        std::vector<int> signals;
        int status;
    } cases[] = {{{SIGINT, SIGINT}, 128 + SIGINT}, {{SIGTERM}, 128 + SIGTERM}};
    for (const auto &c : cases) {
        const std::string dir = freshFolder("hang");
        std::vector<std::string> args{kWlhost,       "run",    broken("hangs_at_high_rates"),
                                      "--rate",      "192000", "--plot",
                                      dir + "/p.png"};
        if (WLHOST_HAS_WAV)
            args.insert(args.end(), {"--wav", dir + "/w.wav"});
        wl::subprocess::Options options;
        options.mergeStderr = true;
        wl::subprocess::Child child(args, options);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.waitForOutput("wlhost: running", 60)) << child.output();
        // Inside the first process call by now, or soon: give it a moment.
        wl::clock::sleepSeconds(0.3);
        for (int sig : c.signals) {
            kill(static_cast<pid_t>(child.processId()), sig);
            wl::clock::sleepSeconds(0.3);
        }
        const auto result = child.finish(20);
        EXPECT_EQ(result.kind, wl::subprocess::Result::Kind::Exited) << result.output;
        EXPECT_EQ(result.exitCode, c.status) << result.output;
        EXPECT_EQ(folderEntries(dir), std::vector<std::string>());
        rmdir(dir.c_str());
    }
}

} // namespace
