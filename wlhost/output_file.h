// An output file (WAV, plot) that appears complete or not at all: it is
// written under a temporary name in the target's folder, checked before the
// run starts, and renamed into place once it is done. A run that fails, or is
// ended at once, leaves nothing behind.
#pragma once

#include <string>

namespace wlhost {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile(); // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Checks the target (a name, not a folder or device, in a folder that
    // takes new files) and makes the temporary file. False with the reason.
    bool reserve(const std::string &target, std::string &why);
    bool reserved() const { return !temporary_.empty(); }
    const std::string &temporaryPath() const { return temporary_; }
    const std::string &target() const { return target_; }
    // Puts the finished file in place of the target.
    bool commit(std::string &why);
    void discard();

  private:
    std::string target_;
    std::string temporary_;
};

} // namespace wlhost
