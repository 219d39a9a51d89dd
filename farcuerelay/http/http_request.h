// One HTTP/1.1 request read from a byte stream by Boost.Beast's parser, kept
// behind this so the rest of the relay sees neither Beast nor Boost.
#pragma once

#include <memory>
#include <string>

namespace wl::relay {

class RequestReader {
  public:
    // `maxRequestBytes`: all of one request as it comes, its framing
    // included (a chunked body's sizes, extensions and trailer, which the
    // header and body bounds do not cover).
    RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes, size_t maxRequestBytes);
    ~RequestReader();
    RequestReader(const RequestReader &) = delete;
    RequestReader &operator=(const RequestReader &) = delete;

    enum class State { NeedMore, Done, Error };
    // Reads from the front of `in` what belongs to the request, and removes it.
    State feed(std::string &in);
    // After Error: the status to answer (400, 413, 431) and why.
    int errorStatus() const { return errorStatus_; }
    const std::string &error() const { return error_; }

    // After Done: the request.
    std::string method() const;
    std::string target() const;
    // The field's value, empty when absent; `count` tells how many there were.
    std::string field(const std::string &name, size_t *count = nullptr) const;
    bool keepAlive() const;
    // Ready for the next request on the same connection.
    void reset();
    // Whether any byte of the request at hand has been read.
    bool started() const { return consumed_ > 0; }
    // True once per request, when its header is read, a body is to come and
    // the client waits for "100 Continue" before sending it (Expect:
    // 100-continue, HTTP/1.1): else it waits a while for nothing.
    bool takeContinue();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    size_t maxRequest_;
    size_t consumed_ = 0;
    bool continued_ = false;
    int errorStatus_ = 0;
    std::string error_;
};

} // namespace wl::relay
