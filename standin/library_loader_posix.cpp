#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin/library_loader.h"

namespace wl::standin {

namespace {

#if defined(__LP64__)
using ElfHeader = Elf64_Ehdr;
using ProgramHeader = Elf64_Phdr;
constexpr unsigned char kClass = ELFCLASS64;
#else
using ElfHeader = Elf32_Ehdr;
using ProgramHeader = Elf32_Phdr;
constexpr unsigned char kClass = ELFCLASS32;
#endif

bool readAt(int fd, void *to, size_t size, off_t at) {
    auto *bytes = static_cast<char *>(to);
    while (size > 0) {
        ssize_t n = pread(fd, bytes, size, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// The loader maps the file's segments into memory; a segment that reaches
// beyond the end of a truncated file becomes a bus error at the first touch,
// inside the loader, where nothing can catch it. So everything the loader
// maps must lie within the file before it sees the file. Empty when it does.
std::string checkMappable(const std::string &path) {
    // Not blocking: a FIFO under the name must not hang the host.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::strerror(errno);
    std::string problem;
    struct stat st {};
    ElfHeader header{};
    if (fstat(fd, &st) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if (!readAt(fd, &header, sizeof header, 0) ||
               std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        problem = "not a shared library (no ELF header)";
    } else if (header.e_ident[EI_CLASS] != kClass) {
        problem = kClass == ELFCLASS64 ? "a 32-bit library; this program is 64-bit"
                                       : "a 64-bit library; this program is 32-bit";
    } else if (header.e_type != ET_DYN) {
        problem = "not a shared library";
    } else if (header.e_phentsize != sizeof(ProgramHeader) || header.e_phnum == 0) {
        problem = "no program headers";
    } else {
        const auto size = static_cast<unsigned long long>(st.st_size);
        const unsigned long long tableEnd =
            static_cast<unsigned long long>(header.e_phoff) +
            static_cast<unsigned long long>(header.e_phnum) * sizeof(ProgramHeader);
        if (tableEnd > size)
            problem = "truncated: its program headers lie beyond the end of the file";
        for (unsigned i = 0; problem.empty() && i < header.e_phnum; ++i) {
            ProgramHeader ph{};
            if (!readAt(fd, &ph, sizeof ph,
                        static_cast<off_t>(header.e_phoff + i * sizeof(ProgramHeader)))) {
                problem = "unreadable program headers";
            } else if ((ph.p_type == PT_LOAD || ph.p_type == PT_DYNAMIC) &&
                       static_cast<unsigned long long>(ph.p_offset) + ph.p_filesz > size) {
                problem = "truncated: a segment lies beyond the end of the file (" +
                          std::to_string(size) + " bytes)";
            }
        }
    }
    ::close(fd);
    return problem;
}

} // namespace

void *loadLibrary(const std::string &path, std::string &error) {
    // A path without a slash would make dlopen search the library path.
    const std::string target = path.find('/') == std::string::npos ? "./" + path : path;
    error = checkMappable(target);
    if (!error.empty())
        return nullptr;
    void *library = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *reason = dlerror();
        error = reason != nullptr ? reason : "cannot be loaded";
    }
    return library;
}

void *findSymbol(void *library, const char *name) { return dlsym(library, name); }

void unloadLibrary(void *library) {
    if (library != nullptr)
        dlclose(library);
}

} // namespace wl::standin
