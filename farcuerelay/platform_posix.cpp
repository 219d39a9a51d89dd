/*
 * The POSIX versions of the platform calls. They ignore SIGPIPE, make the token folder under
 * XDG_CONFIG_HOME or ~/.config and check that only the user may change it, judge files by lstat,
 * draw secrets from /dev/urandom, replace files through a temporary file and rename, and list
 * interface addresses with getifaddrs.
 */
#include "farcuerelay/platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::relay::platform {

// By default SIGPIPE ends the process; once it is ignored, a write to a closed socket fails with
// EPIPE instead.
void initProgram() {
    // A TCP peer that goes away while a reply is written must not end the
    // relay.
    std::signal(SIGPIPE, SIG_IGN);
}

bool listenerMayReuseAddress() { return true; }

std::string logFolder(std::string &why) {
    // There is never a log folder here; the result is always empty, with this reason.
    why = "the windowless relay is a Windows program";
    return {};
}

namespace {

// Made 0700 when missing; one that is there is left as it is.
bool makeFolder(const std::string &folder, std::string &why) {
    // stat follows links, and a folder that is already there is accepted whatever its mode is.
    struct stat s {};
    if (stat(folder.c_str(), &s) == 0 && S_ISDIR(s.st_mode))
        return true;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// A folder the user alone may change: another user's, or one others may
// write in, could hold a planted token.
bool makePrivateFolder(const std::string &folder, std::string &why) {
    if (!makeFolder(folder, why))
        return false;
    struct stat s {};
    // lstat here, unlike makeFolder's stat, so a link in the folder's place is refused rather than
    // followed.
    if (lstat(folder.c_str(), &s) != 0 || !S_ISDIR(s.st_mode)) {
        why = folder + " is not a folder";
        return false;
    }
    // Only write permission for group and others is refused; the files inside are checked apart
    // from this.
    if (s.st_uid != geteuid() || (s.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = folder +
              (s.st_uid != geteuid() ? " belongs to another user"
                                     : " may be written by other users") +
              " (remove it, and the relay makes it anew)";
        return false;
    }
    return true;
}

} // namespace

std::string tokenFolder(std::string &why) {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // Only an absolute XDG_CONFIG_HOME is used; an empty or relative one falls back to HOME.
    if (config != nullptr && config[0] == '/') {
        base = config;
        // A fresh account may not have it yet: made as the user's alone,
        // with any folder above it that is missing too.
        for (size_t slash = base.find('/', 1); slash != std::string::npos;
             slash = base.find('/', slash + 1))
            if (!makeFolder(base.substr(0, slash), why))
                return {};
        // The loop starts at 1 so that "/" is skipped. For "/home/u/.cfg" it makes "/home" and
        // then "/home/u", and base is made here.
        if (!makeFolder(base, why))
            return {};
    } else {
        const char *home = std::getenv("HOME");
        // A HOME that is missing and one that is relative get the same reason.
        if (home == nullptr || home[0] != '/') {
            why = "HOME is not set";
            return {};
        }
        base = std::string(home) + "/.config";
        if (!makeFolder(base, why))
            return {};
    }
    // Only this last folder is checked for ownership and mode; those above it are only made.
    const std::string folder = base + "/farcue";
    return makePrivateFolder(folder, why) ? folder : std::string();
}

std::string privateFileProblem(const std::string &path) {
    struct stat s {};
    // lstat, so a link is reported as a link and is not judged by its target.
    if (lstat(path.c_str(), &s) != 0)
        return path + ": " + std::strerror(errno);
    if (S_ISLNK(s.st_mode))
        return path + " is a link";
    if (!S_ISREG(s.st_mode))
        return path + " is not a file";
    if (s.st_uid != geteuid())
        return path + " belongs to another user";
    // Any permission bit for group or others counts, reading as well as writing.
    if ((s.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return path + " may be read or written by other users";
    return {};
}

bool secureRandom(unsigned char *out, size_t size) {
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
    // read may return fewer bytes than asked, so the loop goes on, and EINTR is retried. End of
    // file or another error stops it, and the short count returns false.
    while (got < size) {
        const ssize_t n = read(fd, out + got, size - got);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    close(fd);
    return got == size;
}

bool writePrivateFile(const std::string &path, const std::string &text, std::string &why) {
    // The temporary file lies in the same folder, so rename stays within one file system and
    // replaces path in one step.
    const std::string temporary = path + ".new";
    unlink(temporary.c_str()); // a leftover of a crash, or a planted link: removed, not followed
    // O_EXCL with O_NOFOLLOW makes open fail if anything has come back at the temporary name,
    // rather than write through it.
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // fsync and close come before `&& ok`, so they run even after a failed write.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        // On any failure the temporary file is removed, and the old file at path is left as it
        // was.
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> machineAddresses() {
    std::vector<std::string> v4, v6;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0)
        return {};
    // getifaddrs gives one entry per address, so an interface may appear more than once.
    for (const ifaddrs *a = all; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 ||
            (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        // INET6_ADDRSTRLEN is enough for any IPv6 text, and so for IPv4 too.
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
                v4.emplace_back(text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            const auto *in = reinterpret_cast<const sockaddr_in6 *>(a->ifa_addr);
            // A link-local address needs its interface named, which a link
            // cannot carry to another machine.
            if (IN6_IS_ADDR_LINKLOCAL(&in->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in->sin6_addr))
                continue;
            if (inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text) != nullptr)
                v6.emplace_back(text);
        }
    }
    freeifaddrs(all);
    // IPv4 addresses come first, each family in the order getifaddrs gave them.
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
}

// isatty returns 1 only for a terminal; a file or a pipe gives 0.
bool isTerminal(std::FILE *stream) { return stream != nullptr && isatty(fileno(stream)) == 1; }

} // namespace wl::relay::platform
