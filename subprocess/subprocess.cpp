// What both platforms share: keeping captured output within its limit, and
// running a program to its end.
#include "subprocess/subprocess_capture.h"

namespace wl::subprocess {

void Capture::append(std::string &output, const char *data, size_t size) {
    if (limit_ == 0) {
        output.append(data, size);
        return;
    }
    const size_t head = limit_ / 2;
    if (output.size() < head) {
        const size_t take = std::min(size, head - output.size());
        output.append(data, take);
        data += take;
        size -= take;
    }
    if (size == 0)
        return;
    // Past the head, only the newest bytes are kept: the end of a child's
    // output is where it says how it ended.
    const size_t tailLimit = limit_ - head;
    tail_.append(data, size);
    if (tail_.size() > tailLimit) {
        dropped_ += tail_.size() - tailLimit;
        tail_.erase(0, tail_.size() - tailLimit);
    }
}

void Capture::finish(std::string &output) {
    if (dropped_ > 0)
        output += "\n[... " + std::to_string(dropped_) + " bytes of output left out ...]\n";
    output += tail_;
    tail_.clear();
    dropped_ = 0;
}

Result run(const std::vector<std::string> &argv, double timeoutSeconds, const Options &options) {
    Child child(argv, options);
    return child.finish(timeoutSeconds);
}

std::string selfDirectory() {
    const std::string path = selfPath();
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? "." : path.substr(0, cut);
}

Result Child::finish(double timeoutSeconds) {
    if (started())
        return finishStarted(timeoutSeconds);
    Result notStarted;
    notStarted.reason = notStarted_;
    return notStarted;
}

int Child::wait(double timeoutSeconds) {
    Result r = finish(timeoutSeconds);
    return r.kind == Result::Kind::Exited ? r.exitCode : -1;
}

} // namespace wl::subprocess
