#include "farcuesend/terminal.h"

#include <windows.h>

#include <io.h>

namespace wl::send {

// A console: a file, a pipe and NUL (a character device, which _isatty would
// count) are none.
bool isTerminal(std::FILE *stream) {
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

} // namespace wl::send
