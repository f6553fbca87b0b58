// Link state: back-off, heal state machine, audio activity, addresses, secret, usage figures,
// command sending, and what the reader does with each backend message.
#include "config/tokens.hpp"
#include "ipc/client.hpp"
#include "ipc/heal.hpp"
#include "ipc/link_state.hpp"
#include "ipc/outbox.hpp"
#include "ipc/tasks.hpp"
#include "ipc/timings.hpp"

#include "support/config_sandbox.hpp"
#include "support/fake_shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Exercises the link's state and queues without a real backend. Backend messages enter as text
// through handle_backend_text, which updates the link state and emits events that the fake shell
// records; log lines are read back from the sandbox. Heals run in the background, so tests wait
// for the in-flight flag or an event before they read the results. An Outbox plays the part of a
// connection: producers push into it and a coroutine takes items out, which needs io_ to be run.
// Timings are shared by the process, so they are saved before each test and restored after it.
class LinkState : public ::testing::Test {
protected:
    // init_command_sender has to come before set_sender, which uses the slot it prepares.
    void SetUp() override {
        saved_ = ipc::timings();
        ipc::init_command_sender(*link_);
        set_sender(std::nullopt);
    }
    // Empties the slot while io_ still exists. io_ is declared last and so destroyed first, and a
    // sender left in link_ could refer to an outbox built on its executor.
    void TearDown() override {
        set_sender(std::nullopt);
        ipc::set_timings_for_testing(saved_);
    }
    // Takes the slot's mutex because a send running on another thread may be looking at the same
    // slot.
    void set_sender(std::optional<ipc::CommandSender> s) {
        auto slot = link_->COMMAND_SENDER.get();
        std::unique_lock lk(slot->mu);
        slot->sender = std::move(s);
    }
    // Counts in the whole log of the test so far, so expected counts add up across steps.
    size_t count_in_log(const std::string& needle) {
        auto log = sandbox_.log_text();
        size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
    // Reduces the events to their payloads so that a test can compare the whole list at once.
    std::vector<nlohmann::json> usage_errors() {
        std::vector<nlohmann::json> out;
        for (auto& e : shell_.events("usage-error")) out.push_back(e.payload);
        return out;
    }

    // Declared first, so it is destroyed after the shell and link members below.
    test::ConfigSandbox sandbox_;
    // Held as the program holds its shell: work that outlives a call keeps a share of it.
    std::shared_ptr<fake::FakeShell> shell__owner = std::make_shared<fake::FakeShell>();
    // Shorthand for the shared object. It has to be declared after the owner it is bound to.
    fake::FakeShell& shell_ = *shell__owner;
    std::shared_ptr<ipc::LinkState> link_ = std::make_shared<ipc::LinkState>();
    ipc::Timings saved_;
    // Does nothing until a test calls run. Heals do not depend on it.
    boost::asio::io_context io_;
};

TEST(Backoff, DoublesUpToThirtySeconds) {
    milliseconds d = 3s;
    std::vector<long> seen;
    for (int i = 0; i < 6; ++i, d = ipc::next_backoff(d)) seen.push_back(d.count() / 1000);
    // After 24 the double would be 48, so the wait stops at 30 and stays there.
    EXPECT_EQ(seen, (std::vector<long>{3, 6, 12, 24, 30, 30}));
    // Doubling the largest value would overflow, so the limit has to be applied before the
    // multiplication. Half the maximum plus one is the smallest value whose double no longer fits.
    EXPECT_EQ(ipc::next_backoff(milliseconds::max()), 30s);
    EXPECT_EQ(ipc::next_backoff(milliseconds::max() / 2 + milliseconds(1)), 30s);
}

TEST(AudioActivity, RecentMeansLessThanFiveSeconds) {
    struct Case {
        std::uint64_t last, now;
        bool recent;
    };
    // The limit itself is too old: at 104 a mark from 100 is 4 s old and recent, at 105 it is not.
    // A mark later than the current time counts as recent; plain unsigned subtraction would wrap
    // and make it look very old.
    for (const Case& c : {Case{0, 100, false}, Case{100, 100, true}, Case{100, 104, true}, Case{100, 105, false},
                          Case{200, 100, true}, Case{1, 1000, false}})
        EXPECT_EQ(ipc::audio_sent_within(c.last, c.now, 5), c.recent) << c.last << " " << c.now;
}

TEST_F(LinkState, AudioRecentlySentFollowsMarks) {
    // Asked before any usage setup, the answer is simply no.
    EXPECT_FALSE(ipc::audio_recently_sent(*link_));
    ipc::init_backend_usage(*link_);
    // A stored time of 0 gives the same answer as no mark.
    link_->LAST_AUDIO_SENT.get()->store(0);
    EXPECT_FALSE(ipc::audio_recently_sent(*link_));
    ipc::mark_audio_sent(*link_);
    EXPECT_TRUE(ipc::audio_recently_sent(*link_));
}

// Two heals may start before the user is asked to sign in. The count rises when a heal starts, a
// failure moves it straight to 2, a success leaves it alone, and an "ok" connection state sets it
// back to 0.
TEST_F(LinkState, HealStateMachine) {
    // The minting waits until the test lets it end with success or failure, so every step sees a
    // heal that is still running or one that has really ended.
    std::atomic<int> outcome{0};  // 0 pending, 1 success, 2 failure
    // The callback holds a reference to a local variable, so a started heal has to end before the
    // test returns. task_ends takes care of that.
    ipc::set_session_minter(*link_, [&outcome](std::string, auto) -> boost::asio::awaitable<util::Status> {
        boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
        while (outcome.load() == 0) {
            tick.expires_after(1ms);
            // Waiting on a timer gives the thread back between looks at the outcome.
            co_await tick.async_wait(boost::asio::use_awaitable);
        }
        // Reads the outcome and resets it to pending in one step, so that the next heal waits for
        // its own result.
        const bool ok = outcome.exchange(0) == 1;
        co_return ok ? util::Status{} : util::Status{util::err("mint refused")};
    });
    // Without a stored token the heal would fail at once and the minter would not hold it open.
    ASSERT_TRUE(config::set_auth_token("AT-heal-test"));
    auto heal = [&] { ipc::heal_session_expired(shell_, link_); };
    // The task clears the flag last, after a failed heal has counted and emitted.
    auto task_ends = [&](bool ok) {
        outcome = ok ? 1 : 2;
        const auto limit = std::chrono::steady_clock::now() + 5s;
        while (link_->HEAL_IN_FLIGHT.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
        ASSERT_FALSE(link_->HEAL_IN_FLIGHT.load());
    };

    heal();
    // The attempt is counted before the call returns, while the minting is still waiting.
    EXPECT_EQ(link_->HEAL_ATTEMPTS, 1);
    EXPECT_TRUE(link_->HEAL_IN_FLIGHT);
    EXPECT_EQ(count_in_log("session_expired: minting fresh hosted session (heal attempt 1/2)"), 1u);

    heal();  // while the first runs
    // A duplicate notice is logged but uses up no attempt.
    EXPECT_EQ(link_->HEAL_ATTEMPTS, 1);
    EXPECT_EQ(count_in_log("session_expired heal already in flight; ignoring duplicate"), 1u);

    task_ends(false);  // a failed heal asks for sign-in once
    EXPECT_EQ(link_->HEAL_ATTEMPTS, 2);
    EXPECT_EQ(count_in_log("session_expired heal failed: mint refused"), 1u);
    EXPECT_EQ(usage_errors(), (std::vector<nlohmann::json>{{{"kind", "auth_expired"}}}));
    heal();  // after a failed heal: straight to the sign-in banner
    // No new task was started, so the flag can be read without waiting.
    EXPECT_FALSE(link_->HEAL_IN_FLIGHT);
    EXPECT_EQ(usage_errors().size(), 2u);
    EXPECT_EQ(count_in_log("session_expired heal attempts exhausted; asking user to log in again"), 1u);

    // "ok" from the backend resets; two successful heals in a row exhaust it again.
    ipc::handle_backend_text(shell_, link_, R"({"type":"asr_connection","state":"ok"})");
    // Clears the exhausted state that the failed heal left behind.
    EXPECT_EQ(link_->HEAL_ATTEMPTS, 0);
    heal();
    task_ends(true);
    heal();
    task_ends(true);
    // The failed heal jumped from 1 to 2 without a second start, so this line first appears with
    // the second success.
    EXPECT_EQ(count_in_log("(heal attempt 2/2)"), 1u);
    EXPECT_EQ(usage_errors().size(), 2u);
    // Successes do not lower the count, so without an "ok" in between the third notice goes to the
    // banner.
    heal();
    EXPECT_EQ(usage_errors().size(), 3u);
    EXPECT_FALSE(link_->HEAL_IN_FLIGHT);
}

TEST_F(LinkState, HealThatThrowsEndsAsAFailedHeal) {
    // A minter that throws has to end like one that returns an error, with the exception's text as
    // the reason in the log.
    ipc::set_session_minter(*link_, [](std::string, auto) -> boost::asio::awaitable<util::Status> {
        throw std::runtime_error("minting blew up");
        // Not reached, but it makes the lambda a coroutine. The exception is then raised when the
        // heal awaits the result, not when it calls the minter.
        co_return util::Status{};
    });
    ASSERT_TRUE(config::set_auth_token("AT-heal-test"));
    ipc::heal_session_expired(shell_, link_);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (link_->HEAL_IN_FLIGHT.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(link_->HEAL_IN_FLIGHT.load());
    EXPECT_EQ(link_->HEAL_ATTEMPTS, 2);
    EXPECT_EQ(count_in_log("session_expired heal failed: minting blew up"), 1u);
    EXPECT_EQ(usage_errors(), (std::vector<nlohmann::json>{{{"kind", "auth_expired"}}}));
    // The next notice is no duplicate: it goes straight to the sign-in banner.
    ipc::heal_session_expired(shell_, link_);
    EXPECT_EQ(usage_errors().size(), 2u);
    // Shows that the flag was cleared in spite of the exception. A flag left set would turn every
    // later notice into a duplicate.
    EXPECT_EQ(count_in_log("session_expired heal already in flight; ignoring duplicate"), 0u);
}

// set_ipc_url has an effect on the first call alone; a later change has to go through
// update_ipc_url.
TEST_F(LinkState, AddressInstalledOnceThenUpdated) {
    ipc::set_ipc_url(*link_, "ws://127.0.0.1:1111");
    const std::string first = ipc::ipc_url_for_testing(*link_);
    ipc::set_ipc_url(*link_, "ws://127.0.0.1:2222");
    EXPECT_EQ(ipc::ipc_url_for_testing(*link_), first);
    ipc::update_ipc_url(*link_, "ws://127.0.0.1:3333");
    EXPECT_EQ(ipc::ipc_url_for_testing(*link_), "ws://127.0.0.1:3333");
    ASSERT_TRUE(ipc::ipc_settings(*link_));
    // The settings are read after the update and carry the new address.
    EXPECT_EQ(ipc::ipc_settings(*link_).value()->url, "ws://127.0.0.1:3333");
}

TEST_F(LinkState, SecretIs43Base64UrlCharactersForTheRun) {
    const std::string& s = ipc::ipc_secret();
    // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 per
    // character, rounded up.
    EXPECT_EQ(s.size(), 43u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The same object comes back, so the secret is made once and both sides of a connection see
    // one value.
    EXPECT_EQ(&ipc::ipc_secret(), &s);
    // The secret must not reach the log.
    EXPECT_EQ(sandbox_.log_text().find(s), std::string::npos);
}

TEST_F(LinkState, UsageFiguresKeepSessionClearModel) {
    // The snapshot can be asked for before the usage record is set up.
    EXPECT_EQ(ipc::backend_usage_snapshot(*link_).provider, "none");
    ipc::init_backend_usage(*link_);
    ipc::handle_backend_text(shell_, link_, R"({"type":"usage","tokens_input":3,"tokens_output":4,"provider":"p","model":"m","session_id":"s1"})");
    // Names no provider, model or session. The provider goes back to "none", the model is cleared
    // and the session id stays. A negative or fractional count is read as 0.
    ipc::handle_backend_text(shell_, link_, R"({"type":"usage","tokens_input":-5,"tokens_output":2.5})");
    auto u = ipc::backend_usage_snapshot(*link_);
    EXPECT_EQ(u.provider, "none");
    EXPECT_EQ(u.model, std::nullopt);
    EXPECT_EQ(u.session_id, "s1");
    EXPECT_EQ(u.tokens_input, 0u);
    EXPECT_EQ(u.tokens_output, 0u);
    EXPECT_EQ(count_in_log("token usage updated: input=3 output=4 provider=p model=Some(\"m\") session=Some(\"s1\")"),
              1u);
}

// Covers what each message type emits, including incomplete and malformed ones, which must be
// ignored without an error.
TEST_F(LinkState, ReaderActions) {
    struct Case {
        const char* text;
        size_t subtitles;  // "subtitle" events expected from it
        size_t asr_events;
    };
    // A subtitle needs at least one text key, but its value may be empty. A connection message is
    // passed on even without a state. An unknown usage error is logged and emits nothing. Plain
    // text, a missing type and a type that is not a string have no effect.
    const Case cases[] = {
        {R"({"type":"subtitle"})", 0, 0},
        {R"({"type":"subtitle","translated":""})", 1, 0},
        {R"({"type":"subtitle","delta":""})", 1, 0},
        {R"({"type":"subtitle","text":"a","is_final":"false"})", 1, 0},
        {R"({"type":"asr_connection"})", 0, 1},
        {R"({"type":"asr_connection","state":"reconnecting"})", 0, 1},
        {R"({"type":"usage_error","kind":"other"})", 0, 0},
        {"hello", 0, 0},
        {R"({"kind":"x"})", 0, 0},
        {R"({"type":7})", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Makes the counts below belong to this row alone.
        shell_.clear_events();
        ipc::handle_backend_text(shell_, link_, c.text);
        EXPECT_EQ(shell_.events("subtitle").size(), c.subtitles);
        EXPECT_EQ(shell_.events("asr-connection").size(), c.asr_events);
        EXPECT_TRUE(shell_.events("usage-error").empty());
    }
    shell_.clear_events();
    ipc::handle_backend_text(shell_, link_, R"({"type":"subtitle","translated":"t","is_final":false})");
    auto subs = shell_.events("subtitle");
    ASSERT_FALSE(subs.empty());
    // The missing original text is filled in as an empty string, and is_final is passed on as a
    // boolean.
    EXPECT_EQ(subs[0].payload, (nlohmann::json{{"source", ""}, {"is_final", false}, {"translated", "t"}}));
    ipc::handle_backend_text(shell_, link_, R"({"type":"asr_connection"})");
    EXPECT_EQ(shell_.events("asr-connection").back().payload, (nlohmann::json{{"state", ""}}));
    EXPECT_EQ(count_in_log("usage_error from backend: kind=other"), 1u);
    // Neither the connection messages nor the unknown error kind started a heal.
    EXPECT_EQ(link_->HEAL_ATTEMPTS, 0);
    // The heal it starts fails at once (no token stored) and asks for sign-in; it runs on the
    // runtime and emits on this fixture's shell, so the test waits for it to end.
    ipc::handle_backend_text(shell_, link_, R"({"type":"usage_error","kind":"session_expired"})");
    // Written before the call returns, so this needs no wait.
    EXPECT_EQ(count_in_log("session_expired: minting fresh hosted session (heal attempt 1/2)"), 1u);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (usage_errors().empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(usage_errors(), (std::vector<nlohmann::json>{{{"kind", "auth_expired"}}}));
    // The failure is counted before the event goes out, so seeing the event is enough to read the
    // count.
    EXPECT_EQ(link_->HEAL_ATTEMPTS, 2);
}

// An empty slot and a closed outbox are different failures with different messages. A success
// means that the command is queued: io_ is not run here, so nothing takes it out.
TEST_F(LinkState, TrySendCommand) {
    auto r = ipc::try_send_command(*link_, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "IPC client not connected");

    auto outbox = std::make_shared<ipc::Outbox>(io_.get_executor(), 5s);
    set_sender(ipc::CommandSender(outbox));
    EXPECT_TRUE(ipc::try_send_command(*link_, R"({"type":"reload_config"})"));
    outbox->close();
    r = ipc::try_send_command(*link_, "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to send IPC command: channel closed");
}

TEST_F(LinkState, SendCommandWaitsForAConnectionThenGivesUp) {
    ipc::Timings quick = saved_;
    // Five checks of 10 ms make the first wait give up after about 50 ms.
    quick.send_command_checks = 5;
    quick.send_command_step = 10ms;
    ipc::set_timings_for_testing(quick);
    auto gave_up = boost::asio::co_spawn(io_, ipc::send_command(link_, "{}"), boost::asio::use_future);
    // Returns when the coroutine has ended, since no other work is left.
    io_.run();
    auto st = gave_up.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "IPC client not connected");

    // 600 checks of 10 ms allow about 6 s, far more than the 50 ms before the sender appears.
    quick.send_command_checks = 600;
    ipc::set_timings_for_testing(quick);
    // run ended for lack of work and left the context stopped; without restart the next run would
    // return at once.
    io_.restart();
    auto outbox = std::make_shared<ipc::Outbox>(io_.get_executor(), 5s);
    // Spawned before the thread starts, so that run finds work and does not return immediately.
    auto queued = boost::asio::co_spawn(io_, ipc::send_command(link_, "late"), boost::asio::use_future);
    std::thread runner([&] { io_.run(); });
    std::this_thread::sleep_for(50ms);  // let it find the slot empty at least once
    set_sender(ipc::CommandSender(outbox));
    // Waits until the command is in the outbox, after which the runner thread has nothing left to
    // do.
    EXPECT_TRUE(queued.get());
    runner.join();
    boost::asio::co_spawn(io_, outbox->next(), [](std::exception_ptr, ipc::Outbox::Item item) {
        // Reading the item back shows that the waiting call queued its own text. std::get throws
        // if the item is of another kind.
        EXPECT_EQ(std::get<std::string>(item), "late");
    });
    io_.restart();
    io_.run();
}

TEST_F(LinkState, AudioQueueKeepsTheNewestFiveSeconds) {
    ipc::Outbox outbox(io_.get_executor(), 5s);
    // 10 ms stereo chunks at 48 kHz, 10 s worth
    for (int i = 0; i < 1000; ++i) {
        // 960 samples are 480 frames of two channels, 10 ms at 48 kHz. The sample value is the
        // chunk's number, which later tells which chunks were kept.
        audio::AudioChunk c{std::vector<float>(960, static_cast<float>(i)), 48000, 2};
        // A push into a full queue still succeeds: the oldest audio makes room.
        ASSERT_TRUE(outbox.push_audio(std::move(c)));
    }
    // 5 s are 500 chunks of 10 ms, give or take one at the limit.
    EXPECT_LE(outbox.queued_audio_for_testing(), 501u);
    EXPECT_GE(outbox.queued_audio_for_testing(), 499u);
    // Every chunk is either queued or counted as dropped.
    EXPECT_EQ(outbox.take_dropped() + outbox.queued_audio_for_testing(), 1000u);
    // Reading the drop count resets it.
    EXPECT_EQ(outbox.take_dropped(), 0u);
    float first = -1;
    boost::asio::co_spawn(io_, outbox.next(), [&](std::exception_ptr, ipc::Outbox::Item item) {
        first = std::get<audio::AudioChunk>(item).samples[0];
    });
    io_.run();
    // next has already taken one chunk. If 500 were queued, 499 remain and the first is 1000 - 499
    // - 1 = 500, the oldest one kept.
    EXPECT_EQ(first, 1000.0f - outbox.queued_audio_for_testing() - 1);
    outbox.close();
    // After the close both kinds of push report failure.
    EXPECT_FALSE(outbox.push_audio(audio::AudioChunk{{0.f}, 48000, 1}));
    EXPECT_FALSE(outbox.push_command("x"));
}

// Looks for lost wake-ups: an item pushed just as the writer begins to wait must still be
// delivered, and so must the close.
TEST_F(LinkState, WaitingWriterGetsEveryItemPushedFromOtherThreadsAndTheClose) {
    // The writer waits on a strand of a two-thread runtime, as in the program; two threads push
    // while it waits or works, so a wake can fall at any point of its wait.
    auto strand = boost::asio::make_strand(io_);
    // The writer's coroutine and the outbox share the strand, so the writer's steps do not overlap
    // although two threads run the context.
    auto outbox = std::make_shared<ipc::Outbox>(strand, 5s);
    constexpr int per_thread = 2000;
    // These three variables are written on the strand, without a lock. While the threads run, the
    // test reads them there too.
    std::vector<std::string> commands;
    std::vector<float> chunks;
    bool closed = false;
    boost::asio::co_spawn(
        strand,
        [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                auto item = co_await outbox->next();
                if (auto* text = std::get_if<std::string>(&item)) commands.push_back(*text);
                else if (auto* chunk = std::get_if<audio::AudioChunk>(&item)) chunks.push_back(chunk->samples[0]);
                else break;
            }
            closed = true;
        },
        boost::asio::detached);
    // A waiting coroutine may leave the context without ready work; the guard keeps both run calls
    // from returning early.
    auto work = boost::asio::make_work_guard(io_);
    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io_.run(); });
    std::thread texts([&] {
        for (int i = 0; i < per_thread; ++i) {
            ASSERT_TRUE(outbox->push_command(std::to_string(i)));
            // Short pauses let the writer empty the queue and go back to waiting, so that pushes
            // meet it in both states.
            if (i % 64 == 0) std::this_thread::sleep_for(100us);
        }
    });
    for (int i = 0; i < per_thread; ++i) {
        // 2000 chunks of one sample are about 42 ms of audio, far below the 5 s limit, so none may
        // be dropped.
        ASSERT_TRUE(outbox->push_audio(audio::AudioChunk{{static_cast<float>(i)}, 48000, 1}));
        if (i % 50 == 0) std::this_thread::sleep_for(100us);
    }
    texts.join();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Reads the sizes on the strand, where the writer changes them. The captured promise stays
    // alive because get blocks until the posted function has set it.
    auto drained = [&] {
        std::promise<bool> p;
        boost::asio::post(strand, [&] { p.set_value(commands.size() + chunks.size() == 2 * per_thread); });
        return p.get_future().get();
    };
    while (!drained() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    // All items have been taken by now unless the time ran out, so the close has to wake a writer
    // that has nothing to read.
    outbox->close();
    while (std::chrono::steady_clock::now() < limit) {
        std::promise<bool> p;
        boost::asio::post(strand, [&] { p.set_value(closed); });
        if (p.get_future().get()) break;
        std::this_thread::sleep_for(1ms);
    }
    work.reset();
    // Stops the threads even if the writer did not wake, so that a failure shows in the checks
    // below and not as a hang.
    io_.stop();
    for (auto& r : runners) r.join();
    // Checked with ASSERT because the loop indexes both lists.
    ASSERT_EQ(commands.size(), size_t{per_thread});
    ASSERT_EQ(chunks.size(), size_t{per_thread});
    for (int i = 0; i < per_thread; ++i) {
        // Order is kept within each kind; how text and audio mix is left open.
        EXPECT_EQ(commands[i], std::to_string(i));
        EXPECT_EQ(chunks[i], static_cast<float>(i));
    }
    EXPECT_TRUE(closed);
}

// The bridge does its work inside the send call, so each effect can be checked on the next line
// without waiting.
TEST_F(LinkState, BridgeFeedsTheSlotOnTheSendingThreadAndEmptiesItWhenClosed) {
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    auto slot = std::make_shared<ipc::AudioSlot>();
    tx.send(audio::AudioChunk{{0.1f}, 48000, 1});  // before any connection: dropped
    ipc::start_audio_bridge(std::move(rx), slot);
    auto outbox = std::make_shared<ipc::Outbox>(io_.get_executor(), 5s);
    slot->sender = outbox;
    EXPECT_TRUE(tx.send(audio::AudioChunk{{0.2f}, 48000, 1}));
    // One chunk, not two: the one sent before there was a sender was not kept for later.
    EXPECT_EQ(outbox->queued_audio_for_testing(), 1u);  // no thread in between
    outbox->close();  // that connection's writer has ended
    // The producer still sees success. The bridge drops the chunk and clears the slot, which
    // releases the slot's share of the ended connection's outbox.
    EXPECT_TRUE(tx.send(audio::AudioChunk{{0.3f}, 48000, 1}));
    EXPECT_EQ(slot->sender, nullptr);
    // A closed outbox does not end the bridge; it stays ready for the next connection.
    EXPECT_EQ(count_in_log("audio bridge channel closed"), 0u);
    // Giving up the sending end is what ends the bridge, and its log line is written before reset
    // returns.
    tx.reset();
    EXPECT_EQ(count_in_log("audio bridge channel closed"), 1u);
}

}  // namespace
