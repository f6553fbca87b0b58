// FakeService: Beast's HTTP reader on Asio coroutines, one thread of its own, one request per
// connection (answers close the connection).
#include "fake_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <fcntl.h>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <set>
#include <thread>

namespace test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Accepts connections on one io_context thread, parses one request from each, and writes back
// whatever reply the test has scripted. Each accepted socket gets its own coroutine, which turns
// the parsed message into a FakeRequest, asks Impl::answer for a FakeReply and then sends it
// according to its mode. Test threads change routes and the hook and read the log while requests
// are being served, so these are shared under one mutex. Handlers run on the service thread, so
// one that blocks holds up every connection. The constructor starts the thread and stop() joins
// it.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Undoes URL query encoding: "a%20b+c" becomes "a b c". A '%' without two hex digits after it is
// kept as it stands, so "50%" stays "50%".
std::string decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string reason(int status) {
    return std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

}  // namespace

// Compares names exactly, so the caller must pass lower case; serve() stores them that way. The
// first of several headers with the same name wins.
std::optional<std::string> FakeRequest::header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

// Splits the raw query before decoding, so an encoded '&' or '=' stays inside its value. With
// "a=1&a=2&b", "a" gives "1", the first match, "b" gives an empty string, and "c" gives nullopt.
std::optional<std::string> FakeRequest::param(const std::string& name) const {
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        auto eq = pair.find('=');
        if (decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

FakeReply FakeReply::json(int status, std::string body) {
    return FakeReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}
FakeReply FakeReply::text(int status, std::string body) {
    return FakeReply{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}
// In Normal mode serve() still adds "Content-Length: 0", so the client knows that no body follows.
FakeReply FakeReply::empty(int status) { return FakeReply{status, {}, {}}; }

// The io thread runs the coroutines, while tests call in from their own threads. The io_context
// comes before the acceptor because the acceptor is built from it.
struct FakeService::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::uint16_t port = 0;
    std::string address;

    // Guards routes, hook, log and sockets. It is not recursive, so no handler or hook may run
    // while it is held.
    mutable std::mutex mu;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::function<std::optional<FakeReply>(const FakeRequest&)> hook;
    std::vector<FakeRequest> log;
    std::set<std::shared_ptr<tcp::socket>> sockets;
    bool stopped = false;
    // Atomic rather than guarded, so a test can poll it while a long body is still being written.
    std::atomic<std::uint64_t> body_bytes{0};

    // Logs the request first, so intercepted, unrouted and stalled requests show up in the log
    // too. The hook and handler are copied under the lock and called after it is released; they
    // can therefore call route() or requests() on the same service without deadlock.
    FakeReply answer(const FakeRequest& req) {
        std::function<std::optional<FakeReply>(const FakeRequest&)> h;
        Handler handler;
        {
            std::lock_guard lock(mu);
            log.push_back(req);
            h = hook;
            auto it = routes.find({req.method, req.path});
            // A route for the exact method wins over "*", whichever was added first.
            if (it == routes.end()) it = routes.find({"*", req.path});
            if (it != routes.end()) handler = it->second;
        }
        if (h)
            if (auto r = h(req)) return *r;
        if (handler) return handler(req);
        return FakeReply::text(404, "not found");
    }

    // Keeps the connection open without answering by reading and discarding what the client sends.
    // It ends when the read fails, which happens when the client closes or stop() closes the
    // socket.
    asio::awaitable<void> wait_forever(std::shared_ptr<tcp::socket> sock) {
        char buf[256];
        boost::system::error_code ec;
        while (!ec) co_await sock->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> sock) {
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Raises Beast's default limit for request bodies, 1 MiB, to 512 MiB so that large uploads
        // can be tested.
        parser.body_limit(512 * 1024 * 1024);
        boost::system::error_code ec;
        co_await http::async_read(*sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // A connection that closes early or sends malformed HTTP gets no answer and never reaches
        // the log.
        if (ec) co_return;
        auto& msg = parser.get();
        FakeRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        // For "/v1/items?id=7" the path is "/v1/items" and the query "id=7". Without a '?',
        // substr(0, npos) takes the whole target as the path.
        auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
        for (const auto& f : msg) req.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
        req.body = msg.body();

        FakeReply reply = answer(req);
        // The delay comes before the mode is looked at, so it also applies to the stalling modes.
        // The timer suspends only this coroutine; other connections go on being served.
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(io, reply.delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (reply.mode == FakeReply::Mode::Stall) {
            co_await wait_forever(sock);
            co_return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        // A Content-Length set by the reply itself is kept as given, which lets a test announce a
        // length that differs from the body.
        bool has_length = false;
        for (const auto& [k, v] : reply.headers) {
            head += k + ": " + v + "\r\n";
            if (lower(k) == "content-length") has_length = true;
        }
        // This is the full length even when only half the body will be sent: a 1000-byte body in
        // DropMidBody mode announces 1000 and delivers 500, so the client can tell it was cut
        // short. HEAD answers carry it too, with no body after it.
        const std::uint64_t length = reply.generated_body ? reply.generated_body : reply.body.size();
        if (!has_length && reply.mode != FakeReply::Mode::NoLength)
            head += "Content-Length: " + std::to_string(length) + "\r\n";
        head += "Connection: close\r\n\r\n";
        co_await asio::async_write(*sock, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (reply.mode == FakeReply::Mode::StallAfterHead) {
            co_await wait_forever(sock);
            co_return;
        }
        // A generated body takes the place of `body`, and the two half-body modes don't apply to
        // it.
        if (req.method != "HEAD" && reply.generated_body) {
            // A small send buffer, so what is counted is close to what the client took.
            sock->set_option(asio::socket_base::send_buffer_size(64 * 1024), ec);
            const std::string piece(64 * 1024, 'x');
            // Sends 150000 bytes as 65536, 65536 and 18928. A failed write ends the loop and its
            // piece is not counted, so a client that hangs up stops the count.
            for (std::uint64_t left = reply.generated_body; left > 0 && !ec;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
                co_await asio::async_write(*sock, asio::buffer(piece.data(), n), asio::redirect_error(asio::use_awaitable, ec));
                if (!ec) body_bytes += n;
                left -= n;
            }
        } else if (req.method != "HEAD") {
            std::string_view body = reply.body;
            bool half = reply.mode == FakeReply::Mode::DropMidBody || reply.mode == FakeReply::Mode::StallMidBody;
            // Integer division rounds down, so a 5-byte body sends 2 bytes and a 1-byte body sends
            // none.
            if (half) body = body.substr(0, body.size() / 2);
            co_await asio::async_write(*sock, asio::buffer(body.data(), body.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) body_bytes += body.size();
            if (reply.mode == FakeReply::Mode::StallMidBody) {
                co_await wait_forever(sock);
                co_return;
            }
        }
        // Normal, NoLength and DropMidBody replies all end here. For NoLength this close is what
        // marks the end of the body. Errors are ignored because the client may already have gone.
        sock->shutdown(tcp::socket::shutdown_both, ec);
        sock->close(ec);
    }

    // Takes connections until the acceptor fails, as it does once stop() closes it. Each socket is
    // registered before its coroutine starts, so that stop() can reach it, and removed when
    // serve() ends in any way, an exception included.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto sock = std::make_shared<tcp::socket>(io);
            boost::system::error_code ec;
            co_await acceptor.async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            {
                std::lock_guard lock(mu);
                sockets.insert(sock);
            }
            asio::co_spawn(io, serve(sock), [this, sock](std::exception_ptr) {
                std::lock_guard lock(mu);
                sockets.erase(sock);
            });
        }
    }
};

FakeService::FakeService() : FakeService("127.0.0.1", 0) {}

// The bound port is read back after listen(), since port 0 lets the system choose one. Listening
// before the thread starts means a client can connect as soon as the constructor returns. A bind
// error other than address in use throws at once.
FakeService::FakeService(const std::string& address, std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->address = address;
    tcp::endpoint ep(asio::ip::make_address(address), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // A fixed port may still be held by what an earlier test left behind (a program's web
    // processes end some seconds after it), or by a test of the same build running in another
    // private desktop meanwhile: wait for it, as long as such a test takes on a busy machine,
    // rather than fail the next test.
    boost::system::error_code ec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The comma expression binds first and then tests the result, so there is at least one attempt
    // and a free port costs no wait.
    while (impl_->acceptor.bind(ep, ec), ec == asio::error::address_in_use && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (ec) throw boost::system::system_error(ec, "bind");
    ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The accept loop is queued before the thread starts because run() returns at once when the
    // io_context has no work.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeService::~FakeService() { stop(); }

std::uint16_t FakeService::port() const { return impl_->port; }
std::string FakeService::base_url() const { return "http://" + impl_->address + ":" + std::to_string(impl_->port); }

// Takes the lock, so routes can be added or replaced while requests are being served. A request
// that has already copied its handler finishes with the old one.
void FakeService::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[{method, path}] = std::move(handler);
}

void FakeService::route(const std::string& method, const std::string& path, FakeReply reply) {
    route(method, path, [reply](const FakeRequest&) { return reply; });
}

// The queue and its mutex are shared by every copy of the returned handler, so answer() copying it
// doesn't restart the sequence. Replies A, B give A, B, B and so on. At least one reply is needed,
// since the front is read without a check.
FakeService::Handler FakeService::in_turn(std::vector<FakeReply> replies) {
    auto queue = std::make_shared<std::deque<FakeReply>>(replies.begin(), replies.end());
    auto mu = std::make_shared<std::mutex>();
    return [queue, mu](const FakeRequest&) {
        std::lock_guard lock(*mu);
        FakeReply r = queue->front();
        if (queue->size() > 1) queue->pop_front();
        return r;
    };
}

void FakeService::serve_file(const std::string& path, std::string content) {
    auto data = std::make_shared<const std::string>(std::move(content));
    // Registered for any method. A HEAD request gets the same reply as GET, and serve() leaves out
    // the body. The content is shared, so copying the handler doesn't copy the file.
    route("*", path, [data](const FakeRequest& req) {
        const std::size_t size = data->size();
        auto range = req.header("range");
        if (!range || !range->starts_with("bytes=")) {
            FakeReply r{200, {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}}, *data};
            return r;
        }
        std::string spec = range->substr(6);
        auto dash = spec.find('-');
        std::size_t from = std::stoull(spec.substr(0, dash));
        // The last byte is inclusive and is clipped to the file. For 10 bytes, "bytes=4-" and
        // "bytes=4-100" both give 4 to 9, six bytes, with "bytes 4-9/10" in Content-Range. The
        // zero case keeps size - 1 from wrapping round.
        std::size_t to = size == 0 ? 0 : size - 1;
        if (dash != std::string::npos && dash + 1 < spec.size()) to = std::min<std::size_t>(to, std::stoull(spec.substr(dash + 1)));
        // A start of 10 in a 10-byte file is already past the end. An empty file answers 416 to
        // every start.
        if (from >= size || from > to)
            return FakeReply{416, {{"Content-Range", "bytes */" + std::to_string(size)}}, {}};
        return FakeReply{206,
                         {{"Content-Type", "application/octet-stream"},
                          {"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" +
                                                std::to_string(size)}},
                         data->substr(from, to - from + 1)};
    });
}

// Replaces any earlier hook; an empty function turns interception off.
void FakeService::intercept(std::function<std::optional<FakeReply>(const FakeRequest&)> hook) {
    std::lock_guard lock(impl_->mu);
    impl_->hook = std::move(hook);
}

std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

// Here "*" counts every method, while the path must match exactly and without its query.
std::size_t FakeService::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const FakeRequest& r) {
        return (method == "*" || r.method == method) && r.path == path;
    }));
}

std::uint64_t FakeService::body_bytes_sent() const { return impl_->body_bytes.load(); }

void FakeService::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

// A second call returns at once, so the destructor may follow an explicit stop. The sockets are
// closed on the io thread because the coroutines use them there. Don't call this from a handler:
// it would join the thread it runs on. The log stays readable afterwards.
void FakeService::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    asio::post(impl_->io, [this] {
        boost::system::error_code ec;
        impl_->acceptor.close(ec);
        std::lock_guard lock(impl_->mu);
        for (auto& s : impl_->sockets) s->close(ec);
    });
    // Let the closed connections finish their coroutines, then end the loop.
    asio::post(impl_->io, [this] { impl_->io.stop(); });
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace test
