// An output file (WAV, plot, JUnit report) that appears complete or not at
// all: it is written under a temporary name in the target's folder, checked
// before the run starts, and renamed into place once it is done. A run that
// fails, or is ended at once, leaves nothing behind. A target that is a
// symbolic link is written through where the kernel would follow it: the file
// it names is replaced, the link stays. A file the user could not write is
// never replaced. "-" stands for standard output where the caller allows it:
// the file is then made in the temporary folder and copied out once complete.
#pragma once

#include <string>

namespace wl::host {

class OutputFile {
  public:
    enum class StandardOutput { refused, allowed };

    OutputFile() = default;
    ~OutputFile(); // removes the temporary file unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Checks the target (see platform::outputTarget) and makes the temporary
    // file. False with the reason.
    bool reserve(const std::string &target, std::string &why,
                 StandardOutput standardOutput = StandardOutput::refused);
    bool reserved() const { return !temporary_.empty(); }
    // Always absolute, so that no program it is handed to (gnuplot) can
    // read it as anything but a file name.
    const std::string &temporaryPath() const { return temporary_; }
    // Puts the finished file in place of the target.
    bool commit(std::string &why);
    void discard();

  private:
    std::string target_; // absolute, or empty for standard output
    std::string temporary_;
};

} // namespace wl::host
