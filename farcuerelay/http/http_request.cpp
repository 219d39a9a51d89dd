/*
 * Wraps Beast's request_parser: feed() pushes buffered bytes into it and trims what it took. It
 * counts those bytes against a whole-request bound that the header and body limits do not cover,
 * and maps parse errors to 400, 413 or 431. reset() rebuilds the parser for each request on a
 * connection, and the accessors read the parsed message after Done.
 */
#include "farcuerelay/http/http_request.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

namespace wl::relay {

namespace http = boost::beast::http;

struct RequestReader::Impl {
    size_t maxHeader, maxBody;
    std::optional<http::request_parser<http::string_body>> parser;
    void fresh() {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(maxHeader));
        parser->body_limit(maxBody);
        // Eager parsing lets one put() take body bytes along with the header instead of stopping
        // after the header.
        parser->eager(true);
    }
};

RequestReader::RequestReader(size_t maxHeaderBytes, size_t maxBodyBytes, size_t maxRequestBytes)
    : impl_(new Impl{maxHeaderBytes, maxBodyBytes, {}}), maxRequest_(maxRequestBytes) {
    impl_->fresh();
}

RequestReader::~RequestReader() = default;

RequestReader::State RequestReader::feed(std::string &in) {
    auto &p = *impl_->parser;
    while (!in.empty() && !p.is_done()) {
        boost::system::error_code e;
        const size_t used = p.put(boost::asio::buffer(in.data(), in.size()), e);
        in.erase(0, used);
        consumed_ += used;
        // A part still incomplete (a header, a chunk's size line, a trailer)
        // consumes nothing: all that waits is this request's, and counts.
        const bool waits = e == http::error::need_more || (!e && used == 0);
        // The bound counts the bytes consumed plus those held back waiting; e.g. with 9,990
        // consumed and 20 waiting, 10,010 exceeds a 10,000 bound and answers 413.
        if (consumed_ + (waits ? in.size() : 0) > maxRequest_) {
            errorStatus_ = 413;
            error_ = "the request is larger than " + std::to_string(maxRequest_) + " bytes";
            return State::Error;
        }
        // need_more is not an error: what is left in `in` stays there for the next read.
        if (waits)
            break;
        if (e) {
            errorStatus_ = e == http::error::header_limit ? 431
                           : e == http::error::body_limit ? 413
                                                          : 400;
            error_ = e.message();
            return State::Error;
        }
    }
    return p.is_done() ? State::Done : State::NeedMore;
}

std::string RequestReader::method() const {
    return std::string(impl_->parser->get().method_string());
}

std::string RequestReader::target() const { return std::string(impl_->parser->get().target()); }

std::string RequestReader::field(const std::string &name, size_t *count) const {
    const auto &request = impl_->parser->get();
    if (count != nullptr)
        *count = request.count(name);
    const auto found = request.find(name);
    return found == request.end() ? std::string() : std::string(found->value());
}

bool RequestReader::takeContinue() {
    const auto &p = *impl_->parser;
    // Only an HTTP/1.1 client whose header is read and whose body is still to come is told to
    // continue, and continued_ makes that once per request.
    if (continued_ || !p.is_header_done() || p.is_done() || p.get().version() < 11)
        return false;
    const auto expect = p.get().find(http::field::expect);
    if (expect == p.get().end() || !boost::beast::iequals(expect->value(), "100-continue"))
        return false;
    continued_ = true;
    return true;
}

bool RequestReader::keepAlive() const { return impl_->parser->get().keep_alive(); }

void RequestReader::reset() {
    impl_->fresh();
    // The counters belong to one request, so the next request's bound and continue start again
    // from zero.
    consumed_ = 0;
    continued_ = false;
    errorStatus_ = 0;
    error_.clear();
}

} // namespace wl::relay
