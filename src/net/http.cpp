// libcurl behind net::send: one easy handle per transfer, driven by its own multi handle so a
// cancel or an idle limit ends the wait at once.
#include "net/http.hpp"

#include "util/ascii.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

namespace net {

struct TransferAccess {
    static void attach(Cancel& c, CURLM* multi) {
        std::lock_guard lock(c.mu_);
        c.multi_ = multi;
    }
    static void detach(Cancel& c) {
        std::lock_guard lock(c.mu_);
        c.multi_ = nullptr;
    }
};

void Cancel::cancel() {
    flag_.store(true, std::memory_order_release);
    std::lock_guard lock(mu_);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

// Answers grow to megabytes on transfer threads of their own. Left to itself, glibc raises its
// mapping threshold once the first such body is freed and keeps every later one in the thread's
// heap for good; a fixed threshold maps each block of 1 MiB or more on its own and gives it back
// when it is freed.
constexpr int OWN_MAPPING_FROM = 1024 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_FROM);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

// Why our own callbacks ended a transfer (curl then reports a write or callback error).
enum class Stop { None, Head, Cancelled, Idle, TooLarge, Receiver, Redirect };

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
    const Request& req;
    Response resp;
    bool follow = false;  // a redirect ends this hop so that send() can take the next
    bool head_done = false;
    Stop stop = Stop::None;
    Clock::time_point last_byte = Clock::now();

    explicit Transfer(const Request& r) : req(r) {}

    // Header lines arrive one by one; a status line starts a new head (after 100 Continue and
    // the like), the blank line ends it.
    size_t on_header(std::string_view line) {
        last_byte = Clock::now();
        if (line.starts_with("HTTP/")) {
            resp.headers.clear();
            auto sp = line.find(' ');
            resp.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
            return line.size();
        }
        if (line == "\r\n" || line == "\n") {
            if (resp.status >= 100 && resp.status < 200) return line.size();
            if (follow && is_redirect(resp.status) && resp.header("location")) {
                stop = Stop::Redirect;
                return 0;
            }
            head_done = true;
            if (req.body_only_on_success && !resp.success() && req.method != "HEAD") {
                stop = Stop::Head;
                return 0;
            }
            if (req.on_head && !req.on_head(resp.status, resp.headers)) {
                stop = Stop::Head;
                return 0;
            }
            // A kept body announced beyond its cap is refused before a byte of it is read.
            if (!req.on_body && req.method != "HEAD" && announced_length() > req.max_body) {
                stop = Stop::TooLarge;
                return 0;
            }
            return line.size();
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            resp.headers.emplace_back(util::ascii_lower(line.substr(0, colon)),
                                      std::string(util::http_field_value(line.substr(colon + 1))));
        return line.size();
    }

    // The Content-Length of the head; 0 when absent or not a number.
    std::uint64_t announced_length() const {
        auto value = resp.header("content-length");
        if (!value) return 0;
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
        return ec == std::errc() && end == value->data() + value->size() ? n : 0;
    }

    size_t on_data(std::string_view chunk) {
        last_byte = Clock::now();
        if (req.on_body) {
            if (!req.on_body(chunk)) {
                stop = Stop::Receiver;
                return 0;
            }
            return chunk.size();
        }
        if (resp.body.size() + chunk.size() > req.max_body) {
            stop = Stop::TooLarge;
            return 0;
        }
        resp.body.append(chunk);
        return chunk.size();
    }
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
    return static_cast<Transfer*>(user)->on_header(std::string_view(data, size * n));
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
    return static_cast<Transfer*>(user)->on_data(std::string_view(data, size * n));
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string stop_text(Stop stop, const Request& req) {
    switch (stop) {
    case Stop::Cancelled: return "cancelled";
    case Stop::Idle: return "no data received for " + std::to_string(req.idle_timeout.count()) + " ms";
    case Stop::TooLarge: return "answer body larger than " + std::to_string(req.max_body) + " bytes";
    case Stop::Receiver: return "aborted by receiver";
    default: return {};
    }
}

// The absolute address a Location value points to, resolved against the address it answered.
util::Result<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
        return util::err("redirect to an invalid address");
    char* text = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK || !text)
        return util::err("redirect to an invalid address");
    std::string out(text);
    curl_free(text);
    return out;
}

// The scheme and host of an absolute address, lower-cased ("" when it has none).
std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    auto part = [&](CURLUPart which) {
        char* text = nullptr;
        if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return std::string();
        std::string out = util::ascii_lower(text);
        curl_free(text);
        return out;
    };
    return {part(CURLUPART_SCHEME), part(CURLUPART_HOST)};
}

// One request of a chain. When `location` is given, a redirect answer ends the transfer and its
// resolved target is put there instead of an answer.
util::Result<Response> send_hop(const Request& request, const std::shared_ptr<Cancel>& cancel, std::string* location) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return util::err("could not create an HTTP transfer");

    Transfer t(request);
    t.follow = location != nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    if (request.total_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));

    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && !request.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // Only the caller's headers: no form Content-Type for bodies, no Expect: 100-continue.
    curl_slist* raw = nullptr;
    bool has_content_type = false;
    for (const auto& [k, v] : request.headers) {
        raw = curl_slist_append(raw, (k + ": " + v).c_str());
        if (util::ascii_iequals(k, "content-type")) has_content_type = true;
    }
    if (!has_content_type && request.method != "GET" && request.method != "HEAD")
        raw = curl_slist_append(raw, "Content-Type:");
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> list(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

    curl_multi_add_handle(multi.get(), h);
    if (cancel) TransferAccess::attach(*cancel, multi.get());

    CURLcode code = CURLE_OK;
    bool done = false;
    t.last_byte = Clock::now();
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            code = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                code = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (cancel && cancel->cancelled()) {
            t.stop = Stop::Cancelled;
            break;
        }
        int wait_ms = 1000;
        if (request.idle_timeout.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                t.last_byte + request.idle_timeout - Clock::now());
            if (left.count() <= 0) {
                t.stop = Stop::Idle;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count()));
        }
        curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
    }
    if (cancel) TransferAccess::detach(*cancel);
    curl_multi_remove_handle(multi.get(), h);

    if (t.stop == Stop::Redirect) {
        auto target = resolve_location(request.url, *t.resp.header("location"));
        if (!target) return util::err(target.error());
        *location = std::move(*target);
        return std::move(t.resp);
    }
    if (t.stop == Stop::Head) {
        t.resp.body.clear();
        return std::move(t.resp);
    }
    std::string failure = stop_text(t.stop, request);
    if (failure.empty() && code != CURLE_OK) failure = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code);
    if (failure.empty()) return std::move(t.resp);
    if (!t.head_done) return util::err(failure);
    t.resp.body_error = failure;
    std::string().swap(t.resp.body);  // a cut body is of no use: its memory goes at once
    return std::move(t.resp);
}

}  // namespace

util::Result<Response> send(const Request& request, const std::shared_ptr<Cancel>& cancel) {
    if (request.max_redirects <= 0) return send_hop(request, cancel, nullptr);
    const auto start = Clock::now();
    Request hop = request;
    for (int followed = 0;; ++followed) {
        if (request.total_timeout.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + request.total_timeout - Clock::now());
            if (left.count() <= 0)
                return util::err("Operation timed out after " + std::to_string(request.total_timeout.count()) +
                                 " milliseconds");
            hop.total_timeout = left;
        }
        std::string target;
        auto r = send_hop(hop, cancel, &target);
        if (!r || target.empty()) return r;
        if (followed == request.max_redirects)
            return util::err("too many redirects (more than " + std::to_string(request.max_redirects) + ")");
        const auto [from_scheme, from_host] = scheme_and_host(hop.url);
        const auto [to_scheme, to_host] = scheme_and_host(target);
        if (to_scheme != "http" && to_scheme != "https") return util::err("redirect to an address that is not http or https");
        if (from_scheme == "https" && to_scheme == "http") return util::err("redirect from https to http refused");
        // Credentials are for the host they were given to.
        if (to_host != from_host)
            std::erase_if(hop.headers, [](const auto& h) {
                const std::string name = util::ascii_lower(h.first);
                return name == "authorization" || name == "cookie";
            });
        // As browsers do: a 303 (and a 301 or 302 after a POST) is followed by a GET.
        if (r->status == 303 || ((r->status == 301 || r->status == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.reset();
        }
        hop.url = std::move(target);
    }
}

boost::asio::awaitable<util::Result<Response>> async_send(Request request) {
    namespace asio = boost::asio;
    auto cancel = std::make_shared<Cancel>();
    // A named initiation: GCC 12 destroys a capturing lambda temporary of a co_await expression
    // twice, which released `cancel` once too often.
    auto initiate = [cancel](auto handler, Request req) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->cancel(); });
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([req = std::move(req), cancel, handler = std::move(handler), work = std::move(work)]() mutable {
            auto result = send(req, cancel);
            // The thread's OpenSSL state (the error queue the first transfer's global set-up makes,
            // an HTTPS transfer's too) goes before the result is handed on: OpenSSL frees it when a
            // thread ends, but never when the process ends first, as it may once the awaiting side
            // has the result.
            OPENSSL_thread_stop();
            auto ex = work.get_executor();
            asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) slot.clear();
                std::move(handler)(std::move(result));
            });
        }).detach();
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(util::Result<Response>)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
}

std::string_view reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
    }
}

std::string status_text(long status) { return std::to_string(status) + " " + std::string(reason_phrase(status)); }

std::string percent_encode(std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace net
