// Replaces a set of files all together or not at all. Each new file waits
// beside its target as TARGET.new; the old one steps aside as TARGET.old
// until every new one is in place, and comes back if any step fails, so a
// program that holds one file open leaves every file as it was.
#pragma once

#include <string>
#include <vector>

namespace wl::installer {

// The few file operations the swap needs, so that tests can fail any one.
class Files {
  public:
    virtual ~Files() = default;
    virtual bool exists(const std::wstring &path) = 0;
    // Never replaces an existing TO.
    virtual bool rename(const std::wstring &from, const std::wstring &to) = 0;
    virtual bool remove(const std::wstring &path) = 0;
};

struct SwapResult {
    bool done = false;
    // On failure: the target that could not be replaced, and whether every
    // target is back as it was (its TARGET.new still beside it).
    std::wstring failed;
    bool restored = true;
    // Old copies that could not be removed after a swap that was done
    // (TARGET.old left; the next swap removes it first).
    std::vector<std::wstring> leftOver;
};

// Puts every TARGET.new in place of its TARGET (which may not exist yet).
SwapResult swapIn(Files &files, const std::vector<std::wstring> &targets);

} // namespace wl::installer
