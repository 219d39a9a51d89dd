// The POSIX channel's file-name mapping: for any object name and user id it
// gives a name of one directory entry (no '/', at most NAME_MAX bytes, never
// "." or ".."), it is one-to-one (the name reads back to exactly the object
// name and user id it came from), and every name makeChannelName produces
// fits. The input: four bytes of user id, then the name's bytes.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel/event_channel.h"
#include "channel/event_channel_posix.h"

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &name) {
    std::fprintf(stderr, "fuzz_channel_name: %s (object name \"%s\")\n", what.c_str(),
                 name.c_str());
    std::abort();
}

// The inverse of fileName: false when `file` is no name it gives.
bool readBack(const char *file, unsigned &uid, std::string &objectName) {
    const char head[] = "farcue.";
    if (std::strncmp(file, head, sizeof head - 1) != 0)
        return false;
    const char *p = file + sizeof head - 1;
    unsigned long long id = 0;
    if (*p < '0' || *p > '9' || (*p == '0' && p[1] >= '0' && p[1] <= '9'))
        return false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        id = id * 10 + static_cast<unsigned>(*p - '0');
        if (id > UINT_MAX)
            return false;
    }
    uid = static_cast<unsigned>(id);
    if (*p == '.')
        objectName = wl::channel::kNamePrefix;
    else if (*p == '-')
        objectName.clear();
    else
        return false;
    for (++p; *p != '\0'; ++p) {
        if (*p != '%') {
            objectName += *p;
            continue;
        }
        ++p;
        if (*p == 's')
            objectName += '/';
        else if (*p == '%')
            objectName += '%';
        else
            return false;
    }
    return true;
}

void checkName(const std::string &objectName, unsigned uid, bool mustFit) {
    char out[wl::channel::posix::kFileNameCapacity];
    std::memset(out, 0x55, sizeof out);
    if (!wl::channel::posix::fileName(objectName.c_str(), uid, out)) {
        if (mustFit)
            fail("a name makeChannelName made gets no file name", objectName);
        return;
    }
    const size_t length = strnlen(out, sizeof out);
    if (length == sizeof out)
        fail("the file name is not terminated", objectName);
    if (length == 0 || length > NAME_MAX)
        fail("the file name's length is outside 1 to NAME_MAX", objectName);
    if (std::strchr(out, '/') != nullptr)
        fail("the file name holds a '/'", objectName);
    if (std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0)
        fail("the file name is a directory's own entry", objectName);
    unsigned readUid = 0;
    std::string readName;
    if (!readBack(out, readUid, readName) || readUid != uid || readName != objectName)
        fail(std::string("the file name \"") + out + "\" does not read back", objectName);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    unsigned uid = 0;
    std::memcpy(&uid, data, 4);
    // The name ends at the first NUL, as the C text it stands for.
    std::string name(reinterpret_cast<const char *>(data + 4), size - 4);
    name.resize(std::strlen(name.c_str()));

    // Any object name, whether or not it carries the prefix.
    checkName(name, uid, false);

    // Every name the module and the tool make must fit, for every user id.
    char made[wl::channel::kNameCapacity];
    wl::channel::makeChannelName(name.c_str(), made);
    if (std::strlen(made) >= wl::channel::kNameCapacity)
        fail("makeChannelName overran its buffer", name);
    checkName(made, uid, true);
    checkName(made, UINT_MAX, true);
    return 0;
}
