// Where the POSIX channel keeps its objects and how it names them. Included
// by the POSIX implementation, its tests (event_channel_test_posix.cpp) and
// the fuzz target of the file-name mapping (tests/fuzz/fuzz_channel_name.cpp),
// never by portable code.
#pragma once

#include <cstddef>

namespace wl::channel::posix {

// The shared place: the POSIX shared-memory directory, the same for every
// process of the machine whatever its environment.
inline constexpr char kDirectory[] = "/dev/shm";
// The private places, used when another user's object holds the name in the
// shared place: the user's runtime directory <kRuntimeRoot>/<uid>, and this
// folder in the home directory that the password database names.
inline constexpr char kRuntimeRoot[] = "/run/user";
inline constexpr char kHomeFolder[] = ".farcue";
// The lock around creating a channel: in the shared place, this stem and the
// uid (no channel's file name starts so); in the private place, when the
// shared one is another user's, kLockName.
inline constexpr char kSharedLockStem[] = "farcue.lock.";
inline constexpr char kLockName[] = "farcue.lock";
// A file name of the directory: at most 255 bytes and the NUL.
inline constexpr size_t kFileNameCapacity = 256;

// The file name of `objectName` for user `uid`, the same in every place. The
// mapping is one-to-one: '/' and the escape character '%' are escaped, every
// other byte stands for itself. False when the result would not fit a file
// name (only possible for names that makeChannelName does not produce).
bool fileName(const char *objectName, unsigned uid, char (&out)[kFileNameCapacity]);

} // namespace wl::channel::posix
