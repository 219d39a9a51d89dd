// What the wlhost program needs from the operating system besides starting
// programs (subprocess/): stopping a run on request, and files that appear
// complete or not at all.
#pragma once

#include <cstddef>
#include <string>

namespace wl::host::platform {

// Set-up before anything else runs (on Windows: no crash dialogs).
void initProgram();

// Ctrl-C asks a run to stop: it ends its block and finishes its files. A
// second Ctrl-C, or a request to terminate, ends the program at once, even
// while a module hangs inside a call, and removes the unfinished files.
void installStopHandler();
bool stopRequested();
// For a command that runs its work in child processes (validate): every stop
// signal asks at once and ends the child named by setStopTarget right away,
// so the command can clean up after it and end; a second signal ends the
// program as above.
void installStopHandlerForChildren();
void setStopTarget(long childProcess);
// The signal that asked to stop, or 0.
int stopSignal();
// The status of a program ended by a write to a pipe nobody reads any more
// (| head), where such writes raise a signal; 0 where they do not.
int brokenPipeStatus();
// Sleeps until the monotonic deadline (clock::monotonicSeconds), or
// until a stop is requested.
void sleepUntil(double monotonicDeadline);

// Files that an immediate end removes (at most a few at a time).
bool registerUnfinished(const std::string &path);
void unregisterUnfinished(const std::string &path);

// The absolute path that an output file named `target` is written to: a
// symbolic link is followed to the file it names (which may not exist yet),
// so that the link stays, where the kernel would follow it (in a sticky
// folder that others may write, only the caller's link or the folder
// owner's). Empty, with the reason, when no file may be put there: a folder,
// a device or other special file, a file the caller could not open for
// writing, a name too long for its folder's file system, a place for the
// system's own objects (/dev, /proc).
std::string outputTarget(const std::string &target, std::string &why);
// A new empty file in the folder of the absolute path `target`, so that it
// can take the target's place by renaming; or, for an empty `target`, in the
// temporary folder. Its path is absolute. Empty, with the reason, on failure.
std::string makeFileBeside(const std::string &target, std::string &why);
bool replaceFile(const std::string &from, const std::string &to, std::string &why);
void removeFile(const std::string &path);
// Standard output takes bytes as they are (no text translation).
void binaryStandardOutput();

long processId();

// Whether standard output goes to a terminal (where a line may be redrawn).
bool outputIsTerminal();

// Copies `size` bytes from `address` in this process without touching them
// directly: false, rather than a crash, where nothing is mapped. For reading
// what a module's pointers point to, long after it handed them out.
bool readMemory(const void *address, void *out, size_t size);

} // namespace wl::host::platform
