// The network side of the relay's feedback: UDP packets to each --feedback
// target, and pushes to subscribed TCP connections through the OscServer (the
// looks that feed it come from the relay's WatchTimer).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "farcuerelay/live/feedback.h"
#include "farcuerelay/log/decision_log.h"
#include "farcuerelay/sockets/osc_server.h"

namespace asio {
class io_context;
}

namespace wl::relay {

// A --feedback target: "ADDRESS:PORT" or "[IPv6]:PORT", an address, not a
// host name (the relay resolves nothing). False with why.
bool parseFeedbackTarget(const std::string &text, std::string &address, unsigned short &port,
                         std::string &why);

// A target that refuses packets is logged at most this often (seconds).
inline constexpr double kRefusedLogSeconds = 60.0;

class FeedbackNet final : public FeedbackTransport {
  public:
    // `targets` as parseFeedbackTarget accepts them (checked before).
    FeedbackNet(asio::io_context &io, OscServer &server, DecisionLog &log,
                const std::vector<std::string> &targets);
    ~FeedbackNet() override;
    FeedbackNet(const FeedbackNet &) = delete;
    FeedbackNet &operator=(const FeedbackNet &) = delete;

    void toTargets(const osc::Bytes &packet) override;
    bool toConnection(uint64_t connection, const osc::Bytes &packet) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace wl::relay
