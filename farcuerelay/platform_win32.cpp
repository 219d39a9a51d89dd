#include "farcuerelay/platform.h"

// The socket headers come before windows.h, which would bring older ones.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <windows.h>

#include <io.h>
#include <shlobj.h>
#include <vector>

namespace wl::relay::platform {

void initProgram() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

bool listenerMayReuseAddress() { return false; }

std::string logFolder(std::string &why) {
    char base[MAX_PATH] = {};
    if (FAILED(
            SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, base))) {
        why = "the local application data folder is unknown";
        return {};
    }
    std::string folder = std::string(base) + "\\Farcue";
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        why = "cannot make " + folder;
        return {};
    }
    return folder;
}

std::string tokenFolder(std::string &why) { return logFolder(why); }

std::string privateFileProblem(const std::string &path) {
    // The folder under %LOCALAPPDATA% is the user's own, as is what is made
    // in it; a link (a reparse point) there was planted.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return path + " cannot be read";
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return path + " is a link";
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return path + " is not a file";
    return {};
}

bool secureRandom(unsigned char *out, size_t size) {
    // RtlGenRandom, exported as SystemFunction036: the system's generator on
    // every Windows the relay runs on.
    HMODULE advapi = LoadLibraryA("advapi32.dll");
    if (advapi == nullptr)
        return false;
    using GenRandom = BOOLEAN(WINAPI *)(PVOID, ULONG);
    auto gen = reinterpret_cast<GenRandom>(
        reinterpret_cast<void (*)()>(GetProcAddress(advapi, "SystemFunction036")));
    const bool ok = gen != nullptr && gen(out, static_cast<ULONG>(size));
    FreeLibrary(advapi);
    return ok;
}

bool writePrivateFile(const std::string &path, const std::string &text, std::string &why) {
    // The folder under %LOCALAPPDATA% is the user's own; what is made in it
    // inherits that.
    const std::string temporary = path + ".new";
    DeleteFileA(temporary.c_str());
    HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = "cannot write " + temporary;
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size();
    ok = FlushFileBuffers(h) && ok;
    CloseHandle(h);
    if (!ok || !MoveFileExA(temporary.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = "cannot write " + path;
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> machineAddresses() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(
            AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
            nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return {};
    std::vector<std::string> v4, v6;
    for (auto *a = reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buffer.data()); a != nullptr;
         a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (auto *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr *address = u->Address.lpSockaddr;
            char text[INET6_ADDRSTRLEN] = {};
            if (address->sa_family == AF_INET) {
                auto in = reinterpret_cast<const sockaddr_in *>(address)->sin_addr;
                if (inet_ntop(AF_INET, &in, text, sizeof text) != nullptr)
                    v4.emplace_back(text);
            } else if (address->sa_family == AF_INET6) {
                auto in = reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr;
                // A link-local address needs its interface named, which a
                // link cannot carry to another machine.
                if (IN6_IS_ADDR_LINKLOCAL(&in) || IN6_IS_ADDR_LOOPBACK(&in))
                    continue;
                if (inet_ntop(AF_INET6, &in, text, sizeof text) != nullptr)
                    v6.emplace_back(text);
            }
        }
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

bool isTerminal(std::FILE *stream) {
    // A console: the windowless relay's log file, a pipe and NUL (a
    // character device, which _isatty would count) are none.
    if (stream == nullptr)
        return false;
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

} // namespace wl::relay::platform
