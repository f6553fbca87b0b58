// The channel's hand-over on the sending thread: queued values first, a consumer that is gone
// closes the channel for the senders (as does a forward whose own end is gone), and the close is
// reported once, when the last sender goes.
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ChannelServe, QueuedValuesFirstThenEachSendOnTheSendersThread) {
    auto [tx, rx] = util::make_channel<int>();
    tx.send(1);
    tx.send(2);
    std::vector<std::pair<int, std::thread::id>> got;
    int closed = 0;
    std::move(rx).serve([&](int& v) { got.emplace_back(v, std::this_thread::get_id()); return true; },
                        [&] { ++closed; });
    std::thread([&, tx2 = tx]() mutable { EXPECT_TRUE(tx2.send(3)); }).join();
    EXPECT_TRUE(tx.send(4));
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].first, i + 1);
    EXPECT_NE(got[2].second, std::this_thread::get_id());
    EXPECT_EQ(got[3].second, std::this_thread::get_id());
    EXPECT_EQ(closed, 0);  // the thread's copy went, tx is still there
    tx.reset();
    EXPECT_EQ(closed, 1);
}

TEST(ChannelServe, RefusingConsumerClosesTheChannelForSenders) {
    auto [tx, rx] = util::make_channel<int>();
    int calls = 0;
    std::move(rx).serve([&](int& v) { ++calls; return v < 2; });
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));
    EXPECT_FALSE(tx.send(3));
    EXPECT_FALSE(tx.is_open());
    EXPECT_EQ(calls, 2);
}

TEST(ChannelServe, NoSenderLeftReportsTheCloseAtOnce) {
    auto [tx, rx] = util::make_channel<int>();
    tx.send(7);
    tx.reset();
    int seen = 0, closed = 0;
    std::move(rx).serve([&](int& v) { seen = v; return true; }, [&] { ++closed; });
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(closed, 1);
}

TEST(ChannelServe, SendersAskTheConsumerWhetherItsEndIsStillThere) {
    auto [outer_tx, outer_rx] = util::make_channel<int>();
    auto [tx, rx] = util::make_channel<int>();
    std::move(rx).serve([out = outer_tx](int& v) mutable { return out.send(v); }, {},
                        [out = outer_tx] { return out.is_open(); });
    EXPECT_TRUE(tx.is_open());
    outer_rx.reset();
    EXPECT_FALSE(tx.is_open());  // before any value found the forward's end gone
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
