// The one HTTP client of the program, on libcurl: every caller (account, models, diagnostics,
// updater) sends its requests through it. A transfer has a total and a connect time limit, an
// idle limit, a body cap, and can be cancelled from another thread. Redirects are followed only
// where a request asks for it.
#pragma once

#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE, ...
    std::string url;
    Headers headers;              // sent as given, in order
    std::optional<std::string> body;  // sent when set (an empty body included)

    // Zero means no limit.
    std::chrono::milliseconds total_timeout{0};    // from the start of connecting to the last byte
    std::chrono::milliseconds connect_timeout{0};  // until the connection is made
    std::chrono::milliseconds idle_timeout{0};     // no byte received for this long ends the transfer

    // A longer body ends the transfer with an error; one whose head announces more is refused
    // before any of it is read.
    std::size_t max_body = 16 * 1024 * 1024;
    // Read the body of a 2xx answer only; any other status ends the transfer once its head is in
    // (the body stays unread, Response::status is set and body_error is empty).
    bool body_only_on_success = true;

    // Streaming: when set, body bytes go here instead of Response::body (max_body is not
    // applied); returning false stops the transfer ("aborted by receiver").
    std::function<bool(std::string_view chunk)> on_body;
    // Called once when the answer's head is complete (status and headers known), before any body
    // byte; returning false stops the transfer with the head kept.
    std::function<bool(long status, const Headers& headers)> on_head;

    // How many redirects (301, 302, 303, 307, 308 with a Location) are followed; zero follows none
    // and hands the redirect back as the answer. A redirect from https to http is never followed,
    // nor one to a scheme other than http and https. Each hop is a new request with the same
    // method, headers and callbacks (a 303 turns it into a GET without a body); the time limits
    // hold for the whole chain. on_head sees only the final answer's head.
    int max_redirects = 0;
};

struct Response {
    long status = 0;           // 0 when no answer head arrived
    Headers headers;           // names lower-cased, in arrival order
    std::string body;          // the body read (empty when streamed, not read or cut short)
    std::string body_error;    // set when the head arrived but reading the body failed

    // The first header of that (lower-case) name.
    std::optional<std::string> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

// A stop switch shared between a transfer and whoever may cancel it.
class Cancel {
public:
    void cancel();
    bool cancelled() const { return flag_.load(std::memory_order_acquire); }

private:
    friend struct TransferAccess;
    std::atomic<bool> flag_{false};
    std::mutex mu_;
    void* multi_ = nullptr;  // the running transfer's handle, to wake it at once
};

// Sends the request and waits for the whole answer (blocking; call on the blocking pool or a
// thread of its own). The error is set when no answer head arrived: the text is libcurl's
// description ("Couldn't connect to server", "Operation timed out after 5001 milliseconds ..."),
// or "cancelled", or "too many redirects" / "redirect from https to http refused". After the
// head, failures go to Response::body_error instead.
util::Result<Response> send(const Request& request, const std::shared_ptr<Cancel>& cancel = nullptr);

// The same without blocking the caller: the transfer runs on a thread of its own (a download or a
// stalled server must not hold a thread of the shared pools) and the awaiting coroutine resumes
// on its own executor. When the awaiting coroutine is cancelled (its cancellation slot fires, as
// with a time limit built from awaitable operators) the transfer is cancelled too.
boost::asio::awaitable<util::Result<Response>> async_send(Request request);

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);
// "404 Not Found": the status, a blank and its reason phrase.
std::string status_text(long status);

// Percent-encodes a query value or path segment (unreserved characters stay).
std::string percent_encode(std::string_view s);

}  // namespace net
