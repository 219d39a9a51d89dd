// What the wlhost program needs from the operating system besides starting
// programs (subprocess/): stopping a run on request, and files that appear
// complete or not at all.
#pragma once

#include <string>

namespace wlhost::platform {

// Set-up before anything else runs (on Windows: no crash dialogs).
void initProgram();

// Ctrl-C asks a run to stop: it ends its block and finishes its files. A
// second Ctrl-C, or a request to terminate, ends the program at once, even
// while a module hangs inside a call, and removes the unfinished files.
void installStopHandler();
bool stopRequested();
// Sleeps until the monotonic deadline (subprocess::monotonicSeconds), or
// until a stop is requested.
void sleepUntil(double monotonicDeadline);

// Files that an immediate end removes (at most a few at a time).
bool registerUnfinished(const std::string &path);
void unregisterUnfinished(const std::string &path);

// A new empty file in the folder of `target`, so that it can take the
// target's place by renaming. Empty, with the reason, on failure.
std::string makeFileBeside(const std::string &target, std::string &why);
// Empty when `path` names nothing or a regular file; otherwise what it is.
std::string notARegularFile(const std::string &path);
bool replaceFile(const std::string &from, const std::string &to, std::string &why);
void removeFile(const std::string &path);

long processId();

} // namespace wlhost::platform
