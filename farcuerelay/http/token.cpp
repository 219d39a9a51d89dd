/*
 * Makes, stores, reloads and compares the HTTP token: 40 lowercase hex digits from the system's
 * secure random source, written to a private file and checked on every load before it is used.
 */
#include "farcuerelay/http/token.h"

#include <filesystem>
#include <fstream>

#include "farcuerelay/platform.h"

namespace wl::relay {
namespace {

bool makeToken(std::string &token, std::string &why) {
    // Half as many bytes as hex digits: 20 bytes give the 40 characters.
    unsigned char bytes[kTokenChars / 2];
    if (!platform::secureRandom(bytes, sizeof bytes)) {
        why = "the system's random generator failed";
        return false;
    }
    static const char kHex[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes) {
        // High nibble first, so byte 0xa7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return true;
}

bool isToken(const std::string &text) {
    // Only exactly kTokenChars lowercase hex digits pass; uppercase is refused.
    if (text.size() != kTokenChars)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

std::string tokenPath(std::string &why) {
    const std::string folder = platform::tokenFolder(why);
    return folder.empty() ? folder : folder + "/token";
}

bool loadToken(std::string &token, std::string &why) {
    const std::string path = tokenPath(why);
    if (path.empty())
        return false;
    std::error_code e;
    // Missing: the first use makes it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, e)))
        return makeToken(token, why) && platform::writePrivateFile(path, token + "\n", why);
    // A FIFO would hang the relay before it listens; a link, or a file
    // another user made or may read, may hold a token someone else knows.
    const std::string problem = platform::privateFileProblem(path);
    if (!problem.empty()) {
        why = problem + " (replace it with 'farcuerelay token --new')";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = path + " cannot be read";
        return false;
    }
    // Reads at most 128 bytes, enough for a token and its line end; trailing CR and LF are then
    // stripped before the check.
    char text[128];
    in.read(text, sizeof text);
    std::string content(text, static_cast<size_t>(in.gcount()));
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
        content.pop_back();
    if (in.bad() || !isToken(content)) {
        why = path + " is not a token (replace it with 'farcuerelay token --new')";
        return false;
    }
    token = content;
    return true;
}

bool renewToken(std::string &token, std::string &why) {
    const std::string path = tokenPath(why);
    return !path.empty() && makeToken(token, why) &&
           platform::writePrivateFile(path, token + "\n", why);
}

bool sameToken(const std::string &given, const std::string &token) {
    // Every byte of the token is compared whatever the given one holds.
    unsigned char differ = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < token.size(); ++i)
        differ |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
    return differ == 0;
}

} // namespace wl::relay
