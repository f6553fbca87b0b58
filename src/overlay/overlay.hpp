// The native side's link to the overlay window: the "subtitle" and "hide-subtitle" events with the
// hide timer, showing and placing the overlay, and fitting a rectangle into a monitor.
#pragma once

#include "platform/shell.hpp"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace overlay {

// Increased by one for every emitted subtitle; a hide timer fires only while it still holds the
// value its subtitle produced.
extern std::atomic<std::uint64_t> SUBTITLE_GENERATION;

// hide_delay_ms values that mean "never hide".
inline constexpr std::uint32_t HIDE_NEVER_ZERO = 0;
inline constexpr std::uint32_t HIDE_NEVER_MAX = 4294967295u;

struct Subtitle {
    std::string source;
    bool is_final = true;
    std::optional<std::string> translated;
    std::optional<std::string> delta;
    std::optional<std::string> utterance_id;
    std::optional<std::string> language;
};

// Characters of a subtitle's source, translation or delta that reach the page; the rest is cut
// (the page shows two lines anyway).
inline constexpr std::size_t SUBTITLE_TEXT_MAX = 4000;

// The "subtitle" event payload: "source" and "is_final" always, the optional keys when given;
// the three texts cut after SUBTITLE_TEXT_MAX characters.
nlohmann::json subtitle_payload(const Subtitle& subtitle);

// Emits "subtitle" once to every page and arms the hide timer with the cached style's
// hide_delay_ms. Never fails towards its caller.
void emit_subtitle(shell::Shell& app, const Subtitle& subtitle);
void emit_subtitle(shell::Shell& app, std::string source, bool is_final, std::optional<std::string> translated,
                   std::optional<std::string> delta, std::optional<std::string> utterance_id,
                   std::optional<std::string> language);

// The most final lines the overlay's multi-line history shows.
inline constexpr std::size_t MULTI_LINE_MAX = 10;

// Of a stretch of "subtitle" and "hide-subtitle" events (oldest first), those the overlay's
// picture still depends on: the last hide, and after it the last event, the events its two lines
// were last written by (deltas and what they append to), and the newest final line of each of
// the last MULTI_LINE_MAX utterances. Drawing only those leaves the lines and the history as
// drawing every event would (an utterance's history line takes the place of its newest final).
std::vector<bool> thin_subtitle_stream(const std::vector<const shell::StreamEvent*>& events);

// Arms one hide timer: after delay_ms, emits "hide-subtitle" when no newer subtitle came.
void hide_timer_task(shell::Shell& app, std::uint32_t delay_ms, std::uint64_t generation);

// Emits "hide-subtitle" (null payload) when the overlay window exists.
void emit_hide_subtitle(shell::Shell& app);

// A window rectangle fitted into one monitor, in logical pixels, with that monitor's scale.
struct MonitorFit {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
    bool operator==(const MonitorFit&) const = default;
};

// Pure form: the first monitor whose logical rectangle holds (x, y), else the primary one; the
// rectangle kept whole on it. `monitors` is none when the list could not be read.
std::optional<MonitorFit> fit_to_monitors(const std::optional<std::vector<shell::Monitor>>& monitors,
                                          const std::optional<shell::Monitor>& primary, std::int32_t x,
                                          std::int32_t y, std::uint32_t width, std::uint32_t height);

// Asks the shell for the monitors and applies fit_to_monitors.
std::optional<MonitorFit> find_monitor_at(shell::Shell& app, std::int32_t x, std::int32_t y,
                                          std::uint32_t width, std::uint32_t height);

// Where the overlay goes: logical position and size with the scale that turns them physical.
struct Placement {
    std::int32_t x = 20;
    std::int32_t y = 20;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
    bool operator==(const Placement&) const = default;
};

// Default placement on the primary monitor: centred, 80 logical pixels above its bottom edge,
// at least 20 from its left and top edges; (20, 20) at scale 1 without a primary monitor.
Placement default_placement(const std::optional<shell::Monitor>& primary, std::uint32_t width,
                            std::uint32_t height);

// The physical frame of a placement (rounded half away from zero, saturated).
struct PhysicalFrame {
    shell::Position position;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PhysicalFrame&) const = default;
};
PhysicalFrame physical_frame(const Placement& placement);

// Physical window values in logical pixels: divided by the scale, rounded half away from zero and
// saturated, sizes at least 1; a scale <= 0 leaves positions unchanged.
struct LogicalSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const LogicalSize&) const = default;
};
struct LogicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const LogicalRect&) const = default;
};
LogicalSize to_logical_size(std::int32_t width, std::int32_t height, double scale_factor);
LogicalRect to_logical_rect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                            double scale_factor);

// Places, sizes and shows the overlay from the saved settings and puts it on top. Every failure
// inside is ignored.
void show_overlay_window(shell::Shell& app);

}  // namespace overlay
