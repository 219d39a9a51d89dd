// The HTTP side's token: a secret every request carries, because any web page
// the user opens can make the browser send requests to this machine. Kept in
// a file only the user can read, made on first use.
#pragma once

#include <string>

namespace wl::relay {

// Hex digits of a token: 160 bits.
inline constexpr size_t kTokenChars = 40;

// Where the token lives ("~/.config/farcue/token"); empty with why.
std::string tokenPath(std::string &why);
// The token, made and saved when there is none yet. False with why when the
// file cannot be read or is not a token (it is then left as it is).
bool loadToken(std::string &token, std::string &why);
// A new token replaces the old one.
bool renewToken(std::string &token, std::string &why);
// Whether `given` is `token`, in time that does not depend on where they
// differ.
bool sameToken(const std::string &given, const std::string &token);

} // namespace wl::relay
