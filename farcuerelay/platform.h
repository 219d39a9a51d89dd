// What farcuerelay needs from the operating system beyond Asio: one file per
// platform behind this.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace wl::relay::platform {

// Set-up before anything else runs (Windows: no crash dialogs).
void initProgram();

// Whether a TCP listener may set SO_REUSEADDR: on POSIX it only lets a
// restarted relay bind over its old connections' lingering ports; on
// Windows it would let another program take the port away.
bool listenerMayReuseAddress();

// Windows: the folder for the windowless relay's log under the user's local
// application data (%LOCALAPPDATA%\Farcue), made when missing. Empty with why
// where there is none.
std::string logFolder(std::string &why);

// The folder for the HTTP token, made (readable by the user alone) when
// missing: %LOCALAPPDATA%\Farcue, or $XDG_CONFIG_HOME/farcue (default
// ~/.config/farcue). Empty with why where there is none.
std::string tokenFolder(std::string &why);
// Empty when `path` is a file of this user's alone: no link, owned by the
// user, and (where the system says) neither readable nor writable by others;
// otherwise why not. A secret in any other file may have been planted, or
// read.
std::string privateFileProblem(const std::string &path);
// `size` bytes from the system's generator of secrets; false when it fails.
bool secureRandom(unsigned char *out, size_t size);
// Replaces `path` with `text` whole, readable and writable by the user alone:
// written beside it and renamed over it, so a link there is replaced, never
// written through, and a crash leaves the old file or the new one.
bool writePrivateFile(const std::string &path, const std::string &text, std::string &why);

// This machine's addresses that another machine may reach it by: those of
// its network interfaces that are up, neither loopback nor IPv6 link-local,
// as text ("192.168.1.20", "fd00::20"), IPv4 first.
std::vector<std::string> machineAddresses();

// Whether `stream` is a terminal a person watches (not a file, a pipe or the
// journal).
bool isTerminal(std::FILE *stream);

} // namespace wl::relay::platform
