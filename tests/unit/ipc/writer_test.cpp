// One writer per connection: the keep-alives queue their texts in the outbox the writer drains,
// and a failed step of the link says what kind of failure it was.
#include "ipc/connection.hpp"
#include "ipc/outbox.hpp"
#include "ipc/protocol.hpp"
#include "ipc/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(KeepAlive, QueuesItsTextInTheOutboxAndEndsWhenTheOutboxCloses) {
    asio::io_context io;
    auto outbox = std::make_shared<ipc::Outbox>(io.get_executor(), 5000ms);
    auto ping = std::make_shared<ipc::Ticker>(io.get_executor());
    auto usage = std::make_shared<ipc::Ticker>(io.get_executor());
    bool ping_ended = false, usage_ended = false;
    asio::co_spawn(io, ipc::ping_task(outbox, ping), [&](std::exception_ptr) { ping_ended = true; });
    asio::co_spawn(io, ipc::usage_poll_task(outbox, usage), [&](std::exception_ptr) { usage_ended = true; });
    // The first tick of each comes at once and only queues: nothing has been written anywhere.
    io.run_for(50ms);
    std::vector<std::string> texts;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 2; ++i) {
                auto item = co_await outbox->next();
                if (auto* t = std::get_if<std::string>(&item)) texts.push_back(*t);
            }
        },
        asio::detached);
    io.run_for(50ms);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{std::string(ipc::GET_USAGE_MESSAGE), std::string(ipc::PING_MESSAGE)}));
    EXPECT_FALSE(ping_ended || usage_ended);
    // A closed outbox (the writer has ended) ends each at its next tick.
    outbox->close();
    ping->timer.cancel();
    usage->timer.cancel();
    io.run_for(50ms);
    EXPECT_TRUE(ping_ended);
    EXPECT_TRUE(usage_ended);
}

TEST(LinkStatus, ATimeOutIsAKindOfItsOwn) {
    using Kind = ipc::LinkStatus::Kind;
    struct {
        boost::system::error_code ec;
        Kind kind;
        const char* text;  // nullptr: the code's own message
    } cases[] = {
        {boost::beast::error::timeout, Kind::timed_out, "timed out"},
        {asio::error::timed_out, Kind::timed_out, nullptr},
        {asio::error::connection_refused, Kind::failed, nullptr},
        {boost::beast::websocket::error::closed, Kind::failed, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ec.message());
        const auto s = ipc::LinkStatus::of(c.ec);
        EXPECT_FALSE(s);
        EXPECT_EQ(s.kind(), c.kind);
        EXPECT_EQ(s.timed_out(), c.kind == Kind::timed_out);
        EXPECT_EQ(s.error(), c.text ? std::string(c.text) : c.ec.message());
    }
    EXPECT_TRUE(ipc::LinkStatus());
}

}  // namespace
