// The built farcuerelay listening on a free port of its own, until the test
// ends: the port read from its first line.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "subprocess/subprocess.h"

namespace wl::test {

// Starts the relay in its constructor and kills it in its destructor. Copying is deleted, so
// exactly one object kills each child. If the relay does not start, port stays 0.
class RunningRelay {
  public:
    RunningRelay(const std::string &program, const std::vector<std::string> &options) {
        // Port 0 lets the relay choose a free port; the port it chose is read back from its
        // output.
        std::vector<std::string> argv{program, "listen", "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        subprocess::Options o;
        o.mergeStderr = true;
        child_ = std::make_unique<subprocess::Child>(argv, o);
        // Waits up to 20 seconds for the startup line. On failure the test is marked failed, but
        // the child is kept, so the destructor still kills it.
        if (!child_->waitForOutput(" (UDP and TCP)", 20)) {
            ADD_FAILURE() << "the relay did not start: " << child_->output();
            return;
        }
        const std::string &out = child_->output();
        const size_t colon = out.find(':', out.find("listening on 127.0.0.1"));
        port = static_cast<unsigned short>(std::atoi(out.c_str() + colon + 1));
    }
    ~RunningRelay() { child_->kill(); }
    RunningRelay(const RunningRelay &) = delete;
    RunningRelay &operator=(const RunningRelay &) = delete;

    bool saw(const std::string &text, double seconds = 10) {
        return child_->waitForOutput(text, seconds);
    }
    const std::string &output() const { return child_->output(); }
    subprocess::Child &child() { return *child_; }
    unsigned short port = 0;

  private:
    std::unique_ptr<subprocess::Child> child_;
};

} // namespace wl::test
