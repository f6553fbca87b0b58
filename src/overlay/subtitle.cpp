// The "subtitle" event, its generation counter and the hide timers.
#include "overlay/overlay.hpp"

#include "config/store.hpp"
#include "util/utf8.hpp"

#include <chrono>

namespace overlay {

std::atomic<std::uint64_t> SUBTITLE_GENERATION{0};

namespace {

std::string bounded(const std::string& text) { return std::string(util::utf8_prefix(text, SUBTITLE_TEXT_MAX)); }

}  // namespace

nlohmann::json subtitle_payload(const Subtitle& s) {
    nlohmann::json p = {{"source", bounded(s.source)}, {"is_final", s.is_final}};
    if (s.translated) p["translated"] = bounded(*s.translated);
    if (s.delta) p["delta"] = bounded(*s.delta);
    if (s.utterance_id) p["utterance_id"] = *s.utterance_id;
    if (s.language) p["language"] = *s.language;
    return p;
}

void emit_subtitle(shell::Shell& app, const Subtitle& subtitle) {
    std::uint64_t generation = SUBTITLE_GENERATION.fetch_add(1, std::memory_order_seq_cst) + 1;
    std::uint32_t delay = config::cached_subtitle_style().hide_delay_ms;
    // One emit reaches every listener in every page; a second one through the overlay window
    // would put a final line without an utterance id into the overlay's history twice.
    app.emit("subtitle", subtitle_payload(subtitle));
    if (delay != HIDE_NEVER_ZERO && delay != HIDE_NEVER_MAX) hide_timer_task(app, delay, generation);
}

void emit_subtitle(shell::Shell& app, std::string source, bool is_final, std::optional<std::string> translated,
                   std::optional<std::string> delta, std::optional<std::string> utterance_id,
                   std::optional<std::string> language) {
    emit_subtitle(app, Subtitle{std::move(source), is_final, std::move(translated), std::move(delta),
                                std::move(utterance_id), std::move(language)});
}

void hide_timer_task(shell::Shell& app, std::uint32_t delay_ms, std::uint64_t generation) {
    // The timer outlives the call: it looks the shell up when it fires, and a shell gone by then
    // has no overlay to hide. A weak share, so that a timer left pending never keeps its shell.
    app.spawn_after(std::chrono::milliseconds(delay_ms), [weak = app.weak_from_this(), generation] {
        if (SUBTITLE_GENERATION.load(std::memory_order_seq_cst) != generation) return;
        if (auto shell = weak.lock()) emit_hide_subtitle(*shell);
    });
}

void emit_hide_subtitle(shell::Shell& app) {
    if (!app.window("overlay")) return;
    app.emit("hide-subtitle", nullptr);
}

}  // namespace overlay
