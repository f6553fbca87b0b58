// An in-process HTTP service on 127.0.0.1 for tests: the account service, the authentication
// service, the model server, the update feed. Routes are scripted per test; every request is
// logged; an answer can stall, stall after its head, drop mid-body or be delayed. Range requests
// of served files are answered as a real file server would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // target without the query
    std::string query;   // after '?', as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    std::optional<std::string> header(const std::string& lower_name) const;
    // The decoded value of one query parameter.
    std::optional<std::string> param(const std::string& name) const;
};

struct FakeReply {
    enum class Mode {
        Normal,
        Stall,            // accept, read the request, never answer (until the service stops)
        StallAfterHead,   // send the head (with the body's length), then nothing more
        DropMidBody,      // send the head and half of the body, then close
        StallMidBody,     // send the head and half of the body, then nothing more
        NoLength,         // send no Content-Length: the body ends when the connection closes
    };
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added (but for NoLength)
    std::string body;
    Mode mode = Mode::Normal;
    std::chrono::milliseconds delay{0};  // wait before answering
    // When set, a body of this many 'x' bytes is sent in pieces in place of `body` (never held
    // whole), as long as the client reads it.
    std::uint64_t generated_body = 0;

    static FakeReply json(int status, std::string body);
    static FakeReply text(int status, std::string body);
    static FakeReply empty(int status);
};

class FakeService {
public:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    FakeService();  // listens on 127.0.0.1 at a free port, serving at once
    // Listens on that loopback address and port (for a program built to ask a fixed address).
    FakeService(const std::string& address, std::uint16_t port);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://ADDRESS:PORT"

    // A route: method ("*" for any) and exact path. A later route for the same method and path
    // replaces the earlier one. Unrouted requests get 404.
    void route(const std::string& method, const std::string& path, Handler handler);
    // The same path answered with a fixed reply every time.
    void route(const std::string& method, const std::string& path, FakeReply reply);
    // A handler that answers the replies in turn, the last one again after that.
    static Handler in_turn(std::vector<FakeReply> replies);
    // A file served with Range support (206 with Content-Range, 416 past the end, 200 without a
    // Range header), for GET and HEAD.
    void serve_file(const std::string& path, std::string content);
    // Every request goes through this hook first; a reply it returns is sent instead of the route.
    void intercept(std::function<std::optional<FakeReply>(const FakeRequest&)> hook);

    std::vector<FakeRequest> requests() const;
    // Body bytes written to clients so far, over every answer.
    std::uint64_t body_bytes_sent() const;
    std::size_t count(const std::string& method, const std::string& path) const;
    void clear_requests();

    // Stops the listener and every connection (stalled ones included).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace test
