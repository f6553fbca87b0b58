// Registration and handling of the global shortcuts; every outcome is logged under "HOTKEY".
#include "app/shortcuts.hpp"

#include "app/shortcut_parse.hpp"
#include "app/window_commands.hpp"
#include "config/log.hpp"
#include "config/store.hpp"
#include "config/updaters.hpp"

#include <atomic>
#include <tuple>
#include <vector>

namespace app {
namespace {

// Turns the two shortcut texts of the settings into grabs held by the desktop's facility, and a
// pressed chord back into its action. Registration first replaces stored texts that do not parse,
// then releases all grabs, empties the action table and adds an entry for each grab that succeeds;
// the press handler looks the chord's id up in that table. Saving writes the settings and then
// registers from them again. The facility has to be set before registration, since without one
// every usable shortcut is reported as not available.
constexpr const char* TAG = "HOTKEY";
std::atomic<shell::GlobalShortcuts*> FACILITY{nullptr};
std::atomic<bool> RECORDING{false};  // a shortcut field of the settings panel records

std::string same_shortcut_error(const std::string& overlay) {
    return "toggle overlay and toggle lock use the same shortcut '" + overlay + "'";
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
    std::string out;
    // The separator goes in front of each part but the first: "a" and "b" with "; " give "a; b",
    // and an empty list gives "".
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

}  // namespace

HotkeyTable HOTKEY_ACTIONS;

const char* to_string(HotkeyAction action) {
    return action == HotkeyAction::ToggleOverlay ? "ToggleOverlay" : "ToggleLock";
}

void set_global_shortcuts(shell::GlobalShortcuts* facility) { FACILITY = facility; }

namespace {

// The two shortcuts of the settings; one that cannot be used (a hand-edited file, or one saved by
// an earlier version under a looser rule) is replaced by its default, in the file too.
std::pair<std::string, std::string> usable_shortcuts() {
    auto [overlay_text, lock_text] = default_shortcuts(config::load_settings());
    bool replaced = false;
    // The tuples hold references to the two texts, so an assignment in the loop changes the
    // strings that are saved and returned below.
    const std::tuple<std::string&, std::string_view, HotkeyAction> pairs[] = {
        {overlay_text, DEFAULT_TOGGLE_OVERLAY, HotkeyAction::ToggleOverlay},
        {lock_text, DEFAULT_TOGGLE_LOCK, HotkeyAction::ToggleLock}};
    for (const auto& [text, fallback, action] : pairs) {
        auto parsed = parse_shortcut(text);
        // The parse is only a test here: a valid text stays as written, not normalised, and a
        // chord used twice passes because each text is checked alone.
        if (parsed) continue;
        config::log_info(TAG, "shortcut '" + text + "' for " + to_string(action) + " replaced by its default '" +
                                  std::string(fallback) + "': " + parsed.error());
        text = std::string(fallback);
        replaced = true;
    }
    // A failed save is only logged; the defaults still apply to this registration.
    if (replaced) {
        auto saved = config::save_shortcuts_section(overlay_text, lock_text);
        if (!saved) config::log_info(TAG, "saving the default shortcuts failed: " + saved.error());
    }
    return {overlay_text, lock_text};
}

}  // namespace

util::Status register_global_shortcuts(shell::Shell&) {
    const auto [overlay_text, lock_text] = usable_shortcuts();
    shell::GlobalShortcuts* facility = FACILITY.load();
    if (facility) {
        auto cleared = facility->unregister_all();
        if (!cleared) config::log_info(TAG, "unregister_all failed (ignored): " + cleared.error());
    }
    {
        // The table is emptied even when releasing the grabs failed, so a chord that is no longer
        // chosen cannot keep its old action.
        std::lock_guard lock(HOTKEY_ACTIONS.mu);
        HOTKEY_ACTIONS.actions.clear();
    }

    std::vector<std::string> errors;
    // The order decides who wins a shared chord: the overlay comes first, so the lock is the one
    // refused.
    const std::pair<const std::string&, HotkeyAction> pairs[] = {
        {overlay_text, HotkeyAction::ToggleOverlay}, {lock_text, HotkeyAction::ToggleLock}};
    // A hand-edited file may give both actions one chord: one grab would serve only one of them.
    std::optional<ParsedShortcut> first;
    for (const auto& [s, action] : pairs) {
        const std::string a = to_string(action);
        auto parsed = parse_shortcut_chord(s);
        if (parsed && first && parsed->chord == first->chord)
            parsed = util::err(same_shortcut_error(first->text));
        if (!parsed) {
            config::log_info(TAG, "skip shortcut '" + s + "': " + parsed.error());
            errors.push_back(a + " '" + s + "': " + parsed.error());
            continue;
        }
        // Set before the grab is tried, so a lock shortcut with the same chord is refused as a
        // duplicate even if the overlay's grab then fails.
        if (!first) first = parsed.value();
        const std::string& n = parsed->text;
        util::Status grabbed = facility ? facility->register_hotkey(parsed->chord)
                                        : util::Status(util::err("global shortcuts are not available"));
        if (!grabbed) {
            config::log_info(TAG, "register '" + n + "' failed (conflict or unsupported): " + grabbed.error());
            errors.push_back(a + " '" + n + "' is unavailable: " + grabbed.error());
            continue;
        }
        {
            std::lock_guard lock(HOTKEY_ACTIONS.mu);
            // Entered only after the grab succeeded. The key is the chord's id, the same value
            // on_global_shortcut looks up.
            HOTKEY_ACTIONS.actions[parsed->chord.id()] = action;
        }
        config::log_info(TAG, "registered '" + n + "' for " + a);
    }
    // While a shortcut field of the settings panel records, its keys reach the field: the grabs
    // are only tried, so that a shortcut another client holds is still reported.
    if (RECORDING.load() && facility) {
        (void)facility->unregister_all();
        std::lock_guard lock(HOTKEY_ACTIONS.mu);
        HOTKEY_ACTIONS.actions.clear();
    }
    // A failure above skips only its own shortcut, so an error returned here can still mean that
    // the other one works.
    if (errors.empty()) return {};
    return util::err(join(errors, "; "));
}

util::Status set_shortcut_recording(shell::Shell& app, bool recording) {
    // The exchange stores the new value and returns the old one, so a repeated call changes
    // nothing. When recording ends, the flag is already false as registration reads it; otherwise
    // the new grabs would be released at once.
    if (RECORDING.exchange(recording) == recording) return {};
    if (!recording) {
        config::log_info(TAG, "shortcut recording ended: shortcuts grabbed again");
        return register_global_shortcuts(app);
    }
    config::log_info(TAG, "shortcut recording: shortcuts released");
    if (shell::GlobalShortcuts* facility = FACILITY.load()) (void)facility->unregister_all();
    std::lock_guard lock(HOTKEY_ACTIONS.mu);
    HOTKEY_ACTIONS.actions.clear();
    return {};
}

void on_global_shortcut(shell::Shell& app, const shell::Chord& chord, shell::KeyState state) {
    // Only the press counts, so that pressing and releasing a shortcut toggles once, not twice.
    if (state == shell::KeyState::Released) return;
    std::optional<HotkeyAction> action;
    {
        // The mutex covers just the lookup; the action is copied out and runs without it.
        std::lock_guard lock(HOTKEY_ACTIONS.mu);
        auto it = HOTKEY_ACTIONS.actions.find(chord.id());
        if (it != HOTKEY_ACTIONS.actions.end()) action = it->second;
    }
    // An empty optional equals neither action, so a chord that is not in the table does nothing.
    if (action == HotkeyAction::ToggleOverlay) toggle_overlay_visibility(app);
    if (action == HotkeyAction::ToggleLock) toggle_window_lock(app);
}

util::Status save_shortcuts(shell::Shell& app, std::string_view toggle_overlay, std::string_view toggle_lock) {
    // Both texts are checked before anything is written, so refused input leaves the settings and
    // the grabs as they were.
    auto a = parse_shortcut_chord(toggle_overlay);
    if (!a) return util::err(a.error());
    auto b = parse_shortcut_chord(toggle_lock);
    if (!b) return util::err(b.error());
    if (a->chord == b->chord) return util::err(same_shortcut_error(a->text));
    // The normalised texts are stored first because registration reads them back from the
    // settings. A grab that fails afterwards returns its error, but the new texts stay saved.
    auto saved = config::save_shortcuts_section(a->text, b->text);
    if (!saved) return saved;
    return register_global_shortcuts(app);
}

}  // namespace app
