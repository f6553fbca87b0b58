// The subtitle messages the performance bench's references receive: the same ones, at the same
// pace, that the stand-in backend sends the program in the same measurement.
//   speech:    what the stand-in hears in the bench's audio (1.6 s of noise, 0.4 s of quiet, over
//              and over): a partial line every 0.3 s of sound, then, 0.3 s into the quiet, the
//              final line with its translation; a new utterance every 2 s, three messages a second.
//   every MS:  the stand-in's steady run (TESSIVANE_FAKE_SUBTITLE_EVERY): a line every MS, each
//              fifth one final with a translation, a new utterance after each final.
// Both references start feeding on SIGUSR1 when started with --wait, else at once.
#pragma once

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace feed {

struct Message {
    std::string text;
    std::string translated;  // empty but on a final line
    bool final = false;
    std::string utterance;
};

class Feed {
public:
    // `every_ms` 0 is the speech feed.
    explicit Feed(unsigned every_ms) : every_ms_(every_ms) {}

    // The wait before the next message, and the message.
    std::pair<unsigned, Message> next() {
        Message m;
        char text[96];
        ++n_;
        if (every_ms_) {
            m.final = n_ % 5 == 0;
            std::snprintf(text, sizeof text, "subtitle number %u of a long run", n_);
            m.text = text;
            m.utterance = "soak-" + std::to_string((n_ - 1) / 5);
            if (m.final) {
                std::snprintf(text, sizeof text, "长时间运行的第 %u 条字幕", n_);
                m.translated = text;
            }
            return {every_ms_, m};
        }
        const unsigned step = (n_ - 1) % 6;  // five partials, then the final
        m.utterance = "u" + std::to_string(getpid()) + "-" + std::to_string((n_ - 1) / 6 + 1);
        if (step < 5) {
            std::snprintf(text, sizeof text, "a sound of %.1f s", 0.3 * (step + 1));
            m.text = text;
            return {step == 0 && n_ > 1 ? 400u : 300u, m};
        }
        m.final = true;
        m.text = "a sound of 1.6 s";
        m.translated = "一段 1.6 秒的声音";
        return {400u, m};
    }

private:
    unsigned every_ms_;
    unsigned n_ = 0;
};

// Runs `show` for each message of the feed from the GLib main loop, from the first SIGUSR1 on when
// `wait` is set, else from now on.
class Player {
public:
    Player(unsigned every_ms, bool wait, std::function<void(const Message&)> show)
        : feed_(every_ms), show_(std::move(show)) {
        if (wait)
            g_unix_signal_add(SIGUSR1, &Player::on_signal, this);
        else
            schedule();
    }

private:
    static gboolean on_signal(gpointer self) {
        auto* p = static_cast<Player*>(self);
        if (!p->started_) p->schedule();
        return G_SOURCE_CONTINUE;
    }

    void schedule() {
        started_ = true;
        auto [wait_ms, message] = feed_.next();
        pending_ = std::move(message);
        g_timeout_add(wait_ms, &Player::on_timer, this);
    }

    static gboolean on_timer(gpointer self) {
        auto* p = static_cast<Player*>(self);
        p->show_(p->pending_);
        p->schedule();
        return G_SOURCE_REMOVE;
    }

    Feed feed_;
    std::function<void(const Message&)> show_;
    Message pending_;
    bool started_ = false;
};

// Reads the references' common options: --rise, --wait, --every MS, --idle (no messages at all).
struct Options {
    bool rise = false, wait = false, idle = false;
    unsigned every_ms = 0;

    Options(int argc, char** argv) {
        for (int i = 1; i < argc; ++i) {
            if (!std::strcmp(argv[i], "--rise")) rise = true;
            else if (!std::strcmp(argv[i], "--wait")) wait = true;
            else if (!std::strcmp(argv[i], "--idle")) idle = true;
            else if (!std::strcmp(argv[i], "--every") && i + 1 < argc) every_ms = static_cast<unsigned>(std::atoi(argv[++i]));
        }
    }
};

}  // namespace feed
