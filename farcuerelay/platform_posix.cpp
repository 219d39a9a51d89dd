#include "farcuerelay/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::relay::platform {

void initProgram() {
    // A TCP peer that goes away while a reply is written must not end the
    // relay.
    std::signal(SIGPIPE, SIG_IGN);
}

bool listenerMayReuseAddress() { return true; }

std::string logFolder(std::string &why) {
    why = "the windowless relay is a Windows program";
    return {};
}

namespace {

bool makePrivateFolder(const std::string &folder, std::string &why) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::string tokenFolder(std::string &why) {
    const char *config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char *home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            why = "HOME is not set";
            return {};
        }
        base = std::string(home) + "/.config";
        if (!makePrivateFolder(base, why))
            return {};
    }
    const std::string folder = base + "/farcue";
    return makePrivateFolder(folder, why) ? folder : std::string();
}

bool secureRandom(unsigned char *out, size_t size) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t got = 0;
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
    const std::string temporary = path + ".new";
    unlink(temporary.c_str()); // a leftover of a crash, or a planted link: removed, not followed
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot write " + temporary + ": " + std::strerror(errno);
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace wl::relay::platform
