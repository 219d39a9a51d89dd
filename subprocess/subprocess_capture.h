// Inside the subprocess component: captured output kept within a limit.
#pragma once

#include <algorithm>
#include <string>

#include "subprocess/subprocess.h"

namespace wl::subprocess {

class Capture {
  public:
    explicit Capture(size_t limit) : limit_(limit) {}
    // Adds what the child wrote: up to half the limit at the front of
    // `output`, the newest bytes held back for finish().
    void append(std::string &output, const char *data, size_t size);
    // Puts the held-back end in place, with a note of what was left out.
    void finish(std::string &output);

  private:
    size_t limit_;
    std::string tail_;
    size_t dropped_ = 0;
};

} // namespace wl::subprocess
