#include <cerrno>
#include <cstddef>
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

// The machine this program runs on, as ELF headers name it; 0 where unknown
// here (the loader then says what is wrong).
#if defined(__x86_64__)
constexpr unsigned kMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned kMachine = EM_386;
#elif defined(__aarch64__)
constexpr unsigned kMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned kMachine = EM_ARM;
#else
constexpr unsigned kMachine = 0;
#endif

std::string machineName(unsigned machine) {
    static const struct {
        unsigned code;
        const char *name;
    } names[] = {
        {EM_386, "i386"},    {EM_X86_64, "x86-64"},   {EM_AARCH64, "aarch64"}, {EM_ARM, "arm"},
        {EM_RISCV, "riscv"}, {EM_PPC, "powerpc"},     {EM_PPC64, "powerpc64"}, {EM_MIPS, "mips"},
        {EM_S390, "s390"},   {EM_SPARCV9, "sparc64"}, {258, "loongarch"},
    };
    for (const auto &n : names)
        if (n.code == machine)
            return n.name;
    return "machine " + std::to_string(machine);
}

// Read in the file's own byte order: the same offset in 32-bit and 64-bit
// headers.
unsigned elfMachine(const unsigned char (&ident)[EI_NIDENT], const unsigned char (&bytes)[2]) {
    const unsigned first = bytes[0], second = bytes[1];
    return ident[EI_DATA] == ELFDATA2MSB ? (first << 8) | second : (second << 8) | first;
}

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
    } else if (unsigned char bytes[2] = {};
               kMachine != 0 && readAt(fd, bytes, sizeof bytes, offsetof(ElfHeader, e_machine)) &&
               elfMachine(header.e_ident, bytes) != kMachine) {
        // The loader itself would say "No such file or directory".
        problem = "built for another machine (" + machineName(elfMachine(header.e_ident, bytes)) +
                  "); this wlhost loads " + machineName(kMachine) + " libraries";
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
