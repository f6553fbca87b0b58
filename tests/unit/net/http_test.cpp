// The HTTP client against the in-process fake service: answers, limits, cancellation, headers.
#include "net/http.hpp"

#include "support/fake_service.hpp"
#include "support/sanitizer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Drives `net::send` and `net::async_send` against a local fake service and checks both what the
// caller gets back and what the service received. An error result means that no usable answer was
// obtained, while trouble after the head arrives in `body_error` beside the status. The later
// tests cover redirects, streaming callbacks and cancellation. The last large one starts the test
// program again as a child, with allocation hooks that count what OpenSSL frees while a thread
// ends; the hooks must be installed before OpenSSL allocates anything.
extern char** environ;

using namespace std::chrono_literals;
using test::FakeReply;

namespace {

// Sets the address alone and leaves the other fields at their defaults, so a test that sets no
// limit is also testing the default one.
net::Request get(const test::FakeService& s, const std::string& path) {
    net::Request r;
    r.url = s.base_url() + path;
    return r;
}

TEST(Http, AnswersAndFailures) {
    test::FakeService s;
    // The value is sent with a trailing space and expected without it, and it is looked up below
    // in another letter case.
    s.route("GET", "/ok", FakeReply{200, {{"X-Thing", "a b "}}, "hello"});
    s.route("GET", "/missing", FakeReply::text(404, "nope"));
    s.route("GET", "/moved", FakeReply{302, {{"Location", s.base_url() + "/ok"}}, ""});
    s.route("GET", "/stall", FakeReply{200, {}, "x", FakeReply::Mode::Stall});
    s.route("GET", "/head-only", FakeReply{200, {}, "0123456789", FakeReply::Mode::StallAfterHead});
    s.route("GET", "/drop", FakeReply{200, {}, std::string(100000, 'z'), FakeReply::Mode::DropMidBody});
    s.route("GET", "/big", FakeReply::text(200, std::string(2000, 'b')));
    // Without a length in the head the client cannot refuse in advance; it has to count the bytes
    // as they come.
    s.route("GET", "/big-unannounced", FakeReply{200, {}, std::string(2000, 'b'), FakeReply::Mode::NoLength});

    auto ok = net::send(get(s, "/ok"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    EXPECT_EQ(ok->header("x-thing"), "a b");
    EXPECT_TRUE(ok->body_error.empty());

    struct Row {
        const char* path;
        std::chrono::milliseconds total, idle;
        std::size_t max_body;
        long status;              // 0: no answer head (an error)
        const char* error_part;   // in the error, or in body_error when a head arrived
    };
    // A limit of 0ms is off rather than already expired: the first two rows get their answers with
    // both at zero. The `/stall` and `/head-only` pairs set one limit at a time, so the error text
    // shows which of them ended the transfer. The `/big` rows put 2000 bytes against a limit of
    // 1000.
    const Row rows[] = {
        {"/missing", 0ms, 0ms, 1 << 20, 404, ""},
        {"/moved", 0ms, 0ms, 1 << 20, 302, ""},
        {"/stall", 300ms, 0ms, 1 << 20, 0, "timed out"},
        {"/stall", 0ms, 200ms, 1 << 20, 0, "no data received for 200 ms"},
        {"/head-only", 300ms, 0ms, 1 << 20, 200, "timed out"},
        {"/head-only", 0ms, 200ms, 1 << 20, 200, "no data received"},
        {"/drop", 2000ms, 0ms, 1 << 20, 200, "transfer closed"},
        {"/big", 0ms, 0ms, 1000, 200, "larger than 1000 bytes"},
        {"/big-unannounced", 0ms, 0ms, 1000, 200, "larger than 1000 bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto req = get(s, row.path);
        req.total_timeout = row.total;
        req.idle_timeout = row.idle;
        req.max_body = row.max_body;
        auto r = net::send(req);
        // The same stall is an error before the head and an answer with `body_error` after it, so
        // the two kinds of row need different checks.
        if (row.status == 0) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(row.error_part), std::string::npos) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, row.status);
        if (*row.error_part) {
            EXPECT_NE(r->body_error.find(row.error_part), std::string::npos) << r->body_error;
        } else {
            EXPECT_EQ(r->body_error, "");
        }
        // A body that was cut short is dropped rather than handed on in part, and the 404's `nope`
        // is not returned either.
        if (row.status != 200 || *row.error_part) {
            EXPECT_EQ(r->body.size(), 0u);
        }
    }
    EXPECT_EQ(s.count("GET", "/ok"), 1u);  // the redirect was not followed

    // Once the service is stopped nothing answers at its address, and the failed connection must
    // come back as an error.
    s.stop();
    auto refused = net::send(get(s, "/ok"));
    EXPECT_FALSE(refused);
}

// The second number in `statm` is the resident size in pages. With 4096-byte pages, 1000 pages
// give 4096000 bytes.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(Http, OversizedAnswersAreRefusedAndGiveTheirMemoryBack) {
    test::FakeService s;
    FakeReply announced{200, {}, ""};
    // 100 MiB, generated by the service and announced in the head, against a default limit of
    // 16777216 bytes, which is 16 MiB.
    announced.generated_body = 100u << 20;
    s.route("GET", "/announced", announced);
    FakeReply unannounced{200, {}, "", FakeReply::Mode::NoLength};
    unannounced.generated_body = 40u << 20;
    s.route("GET", "/unannounced", unannounced);

    auto refused = net::send(get(s, "/announced"));
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(refused->body_error, "answer body larger than 16777216 bytes");
    EXPECT_EQ(refused->body.size(), 0u);
    // The service may push some bytes into socket buffers before the connection closes, so the
    // bound is 4 MiB and not zero; reading up to the limit would take 16.
    EXPECT_LT(s.body_bytes_sent(), 4u << 20) << "the body was read";

    // Each answer is read up to the cap on a thread of its own, as async_send does.
    const std::size_t before = resident_bytes();
    for (int i = 0; i < 4; ++i) {
        // Joined at once, so the transfers run one after another. A failed ASSERT leaves just the
        // lambda, and the loop goes on.
        std::thread([&] {
            auto cut = net::send(get(s, "/unannounced"));
            ASSERT_TRUE(cut) << cut.error();
            EXPECT_EQ(cut->body_error, "answer body larger than 16777216 bytes");
            EXPECT_EQ(cut->body.size(), 0u);
        }).join();
    }
    // Four bodies of up to 16 MiB would add about 64 MiB if they were kept, far above the 8 MiB
    // margin. AddressSanitizer holds freed memory back for a while, so the figure means nothing
    // under it.
    if (!test::ADDRESS_SANITIZER) {
        EXPECT_LT(resident_bytes(), before + (8u << 20));
    }
}

TEST(Http, SendsOnlyTheCallersHeaders) {
    test::FakeService s;
    s.route("POST", "/p", FakeReply::json(200, "{}"));
    s.route("DELETE", "/d", FakeReply::empty(204));
    net::Request r = get(s, "/p");
    r.method = "POST";
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    r.body = std::string(5000, 'a');  // large enough for curl's Expect: 100-continue
    ASSERT_TRUE(net::send(r));
    // The second request is still a POST, now with neither headers nor a body.
    r.headers.clear();
    r.body = std::nullopt;
    ASSERT_TRUE(net::send(r));
    net::Request d = get(s, "/d");
    d.method = "DELETE";
    auto dr = net::send(d);
    ASSERT_TRUE(dr);
    EXPECT_EQ(dr->status, 204);

    auto log = s.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].header("content-type"), "application/json");
    EXPECT_EQ(log[0].header("authorization"), "Bearer t");
    // curl adds this header by itself for larger bodies and then waits for the server's go-ahead,
    // so the client has to suppress it.
    EXPECT_EQ(log[0].header("expect"), std::nullopt);
    EXPECT_EQ(log[0].body.size(), 5000u);
    // curl gives a POST a form content type when the caller names none; here nothing of the kind
    // may reach the service.
    EXPECT_EQ(log[1].header("content-type"), std::nullopt);
    EXPECT_EQ(log[1].body, "");
    EXPECT_EQ(log[2].method, "DELETE");
}

TEST(Http, RedirectsAreFollowedOnlyWhenAskedAndWithinTheirRules) {
    test::FakeService s;
    const std::string other = "http://localhost:" + std::to_string(s.port());  // another host name
    // The final answer repeats the method, the credentials and the body it received, with a dash
    // for missing credentials. `GET - ` therefore means a GET without credentials and with an
    // empty body, hence the space at the end.
    s.route("*", "/ok", [](const test::FakeRequest& r) {
        return FakeReply::text(200, r.method + " " + r.header("authorization").value_or("-") + " " + r.body);
    });
    for (int code : {301, 302, 307, 308})
        s.route("*", "/" + std::to_string(code), FakeReply{code, {{"Location", "/ok"}}, ""});
    // This target has no leading slash, so it must be resolved against `/see-other`, which gives
    // `/ok`.
    s.route("*", "/see-other", FakeReply{303, {{"Location", "ok"}}, ""});
    s.route("GET", "/elsewhere", FakeReply{302, {{"Location", other + "/ok"}}, ""});
    s.route("GET", "/loop", FakeReply{302, {{"Location", "/loop"}}, ""});
    s.route("GET", "/ftp", FakeReply{302, {{"Location", "ftp://127.0.0.1/x"}}, ""});
    s.route("GET", "/no-location", FakeReply::empty(302));

    struct Row {
        const char* path;
        const char* method;
        const char* body;     // as the final answer says, or the error's text
        bool error;
    };
    // For a 302 or 303 the POST or PUT turns into a GET and loses its body, so those texts end in
    // a space where the 307 and 308 rows end in `b`.
    const Row rows[] = {
        {"/301", "GET", "GET Bearer t ", false},
        {"/302", "GET", "GET Bearer t ", false},
        {"/307", "POST", "POST Bearer t b", false},  // 307 and 308 keep the method and the body
        {"/308", "PUT", "PUT Bearer t b", false},
        {"/302", "POST", "GET Bearer t ", false},       // as browsers do
        {"/see-other", "PUT", "GET Bearer t ", false},
        {"/elsewhere", "GET", "GET - ", false},  // the credentials stay with their host
        {"/loop", "GET", "too many redirects", true},
        {"/ftp", "GET", "not http or https", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.path);
        auto req = get(s, row.path);
        req.method = row.method;
        req.headers = {{"Authorization", "Bearer t"}};
        if (std::string(row.method) != "GET") req.body = "b";
        // Has to be set for redirects to be followed at all; the request at the end of this test
        // leaves it out and gets the 302 itself.
        req.max_redirects = 5;
        auto r = net::send(req);
        if (row.error) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(row.body), std::string::npos) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, row.body);
    }
    EXPECT_EQ(s.count("GET", "/loop"), 6u);  // the first request and five redirects

    // A redirect without a target is the answer, and so is any redirect where none is followed.
    auto bare = get(s, "/no-location");
    bare.max_redirects = 5;
    auto r = net::send(bare);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 302);
    auto unfollowed = net::send(get(s, "/302"));
    ASSERT_TRUE(unfollowed) << unfollowed.error();
    EXPECT_EQ(unfollowed->status, 302);
}

TEST(Http, RangeAndStreaming) {
    test::FakeService s;
    std::string file(1000, '\0');
    // The pattern repeats every 251 bytes, a prime, so a shift by a power of two shows up as
    // different bytes. Byte 400 holds 400 - 251 = 149.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i % 251);
    s.serve_file("/f.zip", file);

    auto r = get(s, "/f.zip");
    r.headers = {{"Range", "bytes=400-"}};
    std::string streamed;
    long head_status = 0;
    // Returning true lets the transfer go on to the body.
    r.on_head = [&](long status, const net::Headers&) { head_status = status; return true; };
    r.on_body = [&](std::string_view chunk) { streamed.append(chunk); return true; };
    auto a = net::send(r);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(head_status, 206);
    EXPECT_EQ(a->header("content-range"), "bytes 400-999/1000");
    // The range is open-ended: from offset 400 of 1000 bytes, 600 remain.
    EXPECT_EQ(streamed, file.substr(400));
    // Chunks given to `on_body` are not collected in the answer as well.
    EXPECT_EQ(a->body, "");

    // The last valid offset is 999, so a range starting at 1000 lies just past the end and gets
    // 416. It comes back as an answer with a status, not as an error.
    r.headers = {{"Range", "bytes=1000-"}};
    r.body_only_on_success = false;
    auto past = net::send(r);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, 416);

    auto stop = get(s, "/f.zip");
    // Refusing at the head is the caller's own choice, so the result keeps its status and reports
    // no `body_error`.
    stop.on_head = [](long, const net::Headers&) { return false; };
    auto stopped = net::send(stop);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, 200);
    EXPECT_EQ(stopped->body_error, "");
}

TEST(Http, CancelEndsAStalledTransferAtOnce) {
    test::FakeService s;
    s.route("GET", "/stall", FakeReply{200, {}, "", FakeReply::Mode::Stall});
    auto cancel = std::make_shared<net::Cancel>();
    // The lambda holds its own shared pointer, so the cancel object lives as long as either thread
    // needs it.
    std::thread t([cancel] {
        std::this_thread::sleep_for(100ms);
        cancel->cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = net::send(get(s, "/stall"), cancel);
    // Joined before the first fatal check: returning from the test with the thread still joinable
    // would terminate the process.
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    // The cancel comes after about 100 ms; five seconds leaves room for a slow machine while still
    // catching a transfer that just waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Http, AsyncSendAndItsCancellation) {
    using namespace boost::asio::experimental::awaitable_operators;
    test::FakeService s;
    s.route("GET", "/ok", FakeReply::text(200, "fine"));
    s.route("GET", "/stall", FakeReply{200, {}, "", FakeReply::Mode::Stall});
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::pair<std::string, bool>> {
            auto ok = co_await net::async_send(get(s, "/ok"));
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 150ms);
            // `||` completes with whichever side finishes first and cancels the other. Index 1 is
            // the timer, so it shows that the stalled transfer was the one cancelled.
            auto raced = co_await (net::async_send(get(s, "/stall")) || timer.async_wait(boost::asio::use_awaitable));
            co_return std::pair{ok ? ok->body : ok.error(), raced.index() == 1};
        },
        boost::asio::use_future);
    // Returns when no work is left, so a transfer that ignored its cancellation would keep the
    // test from ending here.
    io.run();
    auto [body, timer_won] = fut.get();
    EXPECT_EQ(body, "fine");
    EXPECT_TRUE(timer_won);
}

// What OpenSSL frees while a thread ends: it frees a thread's own state (its error queue, for
// one) from the thread's exit handlers, which run after the C++ thread_local destructors.
std::atomic<std::size_t> FREED_AT_THREAD_EXIT{0};
// A plain bool has no destructor, so it can still be read by the exit handlers that run after the
// thread's objects are destroyed.
thread_local bool THREAD_EXITING = false;
// Its destructor marks the point after which a free counts as made during thread exit.
struct ExitMark {
    ~ExitMark() { THREAD_EXITING = true; }
};
// A thread_local object with a destructor is set up per thread on first use. The hooks take its
// address for that reason: without it a thread that just allocates would never raise the flag.
thread_local ExitMark EXIT_MARK;
// Block sizes, kept before each block.
constexpr std::size_t HEADER = alignof(std::max_align_t);
// Allocates `HEADER` bytes more than asked, stores the size at the front and returns the address
// behind it. With a `HEADER` of 16, a request for 100 takes 116 bytes and the caller gets offset
// 16. Shifting by the strictest alignment keeps the block aligned for any ordinary type.
void* counted_malloc(std::size_t n, const char*, int) {
    (void)&EXIT_MARK;
    auto* p = static_cast<unsigned char*>(std::malloc(n + HEADER));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    return p + HEADER;
}
// Steps back over the header to find both the size and the address `malloc` returned; freeing
// `block` itself would hand the allocator a pointer it never gave out.
void counted_free(void* block, const char*, int) {
    (void)&EXIT_MARK;
    if (!block) return;
    auto* p = static_cast<unsigned char*>(block) - HEADER;
    std::size_t n = 0;
    std::memcpy(&n, p, sizeof n);
    if (THREAD_EXITING) FREED_AT_THREAD_EXIT += n;
    std::free(p);
}
// Always moves to a new block and copies the smaller of the two sizes: shrinking 100 to 40 copies
// 40. A size of zero frees the block and returns null.
void* counted_realloc(void* block, std::size_t n, const char* file, int line) {
    void* fresh = n ? counted_malloc(n, file, line) : nullptr;
    if (block && fresh) {
        std::size_t old = 0;
        std::memcpy(&old, static_cast<unsigned char*>(block) - HEADER, sizeof old);
        std::memcpy(fresh, block, std::min(old, n));
    }
    // When the new allocation fails the old block stays valid and is not freed, as `realloc`
    // promises its callers.
    if (fresh || n == 0) counted_free(block, file, line);
    return fresh;
}

// Linux keeps one entry per live thread in this folder, so counting the entries counts the
// threads.
std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// The first transfer sets OpenSSL up on its own thread, which gets OpenSSL state of its own. It
// must be gone before the result is handed on: OpenSSL frees a thread's state when the thread
// ends, but a process that ends first (as one may once it has its answer) cleans OpenSSL up
// without it, and the state is lost (LeakSanitizer's 904 bytes after a timed-out refresh). The
// allocator is counted from the process's first OpenSSL allocation on, so the check runs in a
// child process of its own.
TEST(Http, ATransferThreadHandsOnItsResultWithoutOpenSslState) {
    // The variable tells the two processes apart: without it this is the parent, which starts the
    // child, waits and returns; with it the checks below run.
    if (!std::getenv("TESSIVANE_TEST_OPENSSL_COUNT")) {
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=Http.ATransferThreadHandsOnItsResultWithoutOpenSslState";
        char* argv[] = {self.data(), filter.data(), nullptr};
        std::vector<std::string> env_text = {"TESSIVANE_TEST_OPENSSL_COUNT=1"};
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> envp;
        // The pointers are collected after `env_text` is complete, since a growing vector moves
        // its strings and would leave earlier pointers dangling.
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        // No file actions are given, so the child shares this process's output and its failures
        // are printed there.
        ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed (above)";
        return;
    }
    // OpenSSL refuses new memory functions once it has allocated, so this has to come before the
    // service and the first transfer.
    ASSERT_EQ(CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free), 1)
        << "OpenSSL allocated before the test";
    test::FakeService s;
    s.route("GET", "/stall", FakeReply{200, {}, "", FakeReply::Mode::Stall});
    // Counted with the fake service already running, so that its threads belong to the baseline
    // and one extra thread is the transfer's.
    const std::size_t threads = thread_count();
    auto request = get(s, "/stall");
    request.total_timeout = 300ms;
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<std::string> {
            auto r = co_await net::async_send(request);
            co_return r ? "an answer" : r.error();
        },
        boost::asio::use_future);
    io.run();
    const std::string failure = fut.get();
    // The rest of the message carries measured values that differ from run to run, so just the
    // beginning is compared.
    EXPECT_EQ(failure.rfind("Operation timed out after ", 0), 0u) << failure;
    // The transfer's thread ends.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (thread_count() > threads && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The count of freed bytes is complete once the thread is gone; read earlier, a zero would
    // prove nothing.
    ASSERT_EQ(thread_count(), threads);
    EXPECT_EQ(FREED_AT_THREAD_EXIT.load(), 0u) << "bytes of OpenSSL state the transfer's thread held past its result";
}

TEST(Http, StatusTextAndEncoding) {
    EXPECT_EQ(net::status_text(416), "416 Range Not Satisfiable");
    EXPECT_EQ(net::status_text(500), "500 Internal Server Error");
    // A code without a known phrase keeps its number in the text.
    EXPECT_EQ(net::status_text(299), "299 <unknown status code>");
    // Encoding goes byte by byte: é is C3 A9 in UTF-8 and becomes two escapes. The slash is
    // escaped too, so the result is one path segment, not a whole path.
    EXPECT_EQ(net::percent_encode("a b/é~_.-"), "a%20b%2F%C3%A9~_.-");
}

}  // namespace
