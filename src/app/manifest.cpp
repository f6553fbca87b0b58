// The manifest's windows, permission set and assets.
#include "app/manifest.hpp"

#include "app/window_placement.hpp"
#include "ui_assets.hpp"
#include "updater/plugin.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace app {
namespace {

// Builds the one AppContext value that the shell starts from. build_app_context fills it from the
// helpers above it, which share no state: the windows, permission strings and icon pixels are
// computed during the call, while the asset lookup and the updater are stored as callables that
// run when the shell asks. The labels "overlay" and "settings" are the keys by which the exit,
// second-instance and setup code find the windows, so a renamed label has to change there too.
shell::WindowConfig overlay_window() {
    shell::WindowConfig w;
    w.label = "overlay";
    // The overlay's own page: its markup, styles and script only, not the whole page's.
    w.url = "overlay.html";
    w.title = "Tessivane Subtitle";
    w.width = 1000;
    w.height = 120;
    w.visible = true;
    w.focus = false;
    w.transparent = true;
    w.decorations = false;
    w.always_on_top = true;
    w.above_full_screen = true;
    w.skip_taskbar = true;
    return w;
}

shell::WindowConfig settings_window() {
    shell::WindowConfig w;
    w.label = "settings";
    w.title = "设置";
    w.width = 760;
    w.height = 640;
    w.min_size = shell::Size{SETTINGS_MIN_WIDTH, SETTINGS_MIN_HEIGHT};
    // Created hidden; the setup hook opens the panel when no auth token is stored, and a second
    // start shows it as well.
    w.visible = false;
    w.focus = true;
    w.transparent = true;
    w.decorations = false;
    w.always_on_top = true;
    w.skip_taskbar = true;
    // At start the overlay is what the user waits for: the panel's page, larger, loads once the
    // overlay has painted (or as soon as the panel is shown).
    w.load_after = "overlay";
    return w;
}

// The page's allowed shell commands by group; the shell refuses every other one.
std::vector<std::string> permissions() {
    // The group is part of the permission's identity: is_enabled appears under autostart, menu and
    // window, and each of these is allowed separately.
    const std::pair<const char*, std::vector<const char*>> groups[] = {
        {"app", {"bundle_type", "identifier", "register_listener", "remove_listener", "shell_version",
                 "supports_multiple_windows", "version"}},
        {"autostart", {"disable", "enable", "is_enabled"}},
        {"dialog", {"message", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs", {"write_text_file"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu", {"append", "create_default", "insert", "is_checked", "is_enabled", "items", "popup", "prepend",
                  "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                  "resolve_directory"}},
        {"process", {"exit", "restart"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"updater", {"check", "download_and_install"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                    "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier",
                    "set_title", "start_dragging", "theme", "title"}},
    };
    std::vector<std::string> out;
    // Flattens the table to "group|command" strings, so the process row yields "process|exit" and
    // "process|restart".
    for (const auto& [group, commands] : groups)
        for (const char* c : commands) out.push_back(std::string(group) + "|" + c);
    return out;
}

// An unknown path gives nullopt rather than an empty asset, so the caller can tell a missing file
// from an empty one.
std::optional<shell::Asset> asset(std::string_view path) {
    auto f = ui_assets::find(path);
    if (!f) return std::nullopt;
    return shell::Asset{f->mime, f->bytes};
}

// 32 x 32 RGBA: a disc in the accent colour with a white bar, anti-aliased at the edge.
std::vector<std::uint8_t> icon() {
    constexpr int N = 32;
    std::vector<std::uint8_t> px(N * N * 4);
    for (int y = 0; y < N; ++y)
        for (int x = 0; x < N; ++x) {
            // The distance is taken from the pixel's centre, hence the 0.5: x = 0 gives -15.5 and
            // x = 31 gives 15.5, which keeps the disc symmetric.
            double dx = x + 0.5 - N / 2.0, dy = y + 0.5 - N / 2.0;
            // Coverage falls from 1 to 0 over the last pixel of the radius. At x = 0, y = 15 the
            // distance is about 15.51, so edge is about 0.49 and alpha 125; a corner pixel lies
            // about 21.9 away and clamps to 0.
            double edge = std::clamp(N / 2.0 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
            // Two overlapping rectangles form a T: a crossbar 16 wide and 4 high, and a stem 4
            // wide and 15 high. Both lie well inside the disc, so their pixels are fully opaque.
            bool bar = (y >= 9 && y < 13 && x >= 8 && x < 24) || (x >= 14 && x < 18 && y >= 9 && y < 24);
            std::uint8_t* p = &px[(y * N + x) * 4];
            p[0] = bar ? 255 : 0x5B;
            p[1] = bar ? 255 : 0x5C;
            p[2] = bar ? 255 : 0xE2;
            // Only alpha carries the smoothing; the colour bytes are not multiplied by it.
            p[3] = static_cast<std::uint8_t>(edge * 255);
        }
    return px;
}

}  // namespace

shell::AppContext build_app_context() {
    shell::AppContext ctx;
    ctx.product_name = PRODUCT_NAME;
    ctx.version = APP_VERSION;
    ctx.identifier = APP_IDENTIFIER;
    ctx.windows = {overlay_window(), settings_window()};
    ctx.permissions = permissions();
    ctx.assets = asset;
    ctx.icon_rgba = icon();
    // Must equal N in icon(), whose buffer holds 32 * 32 * 4 = 4096 bytes.
    ctx.icon_size = 32;
    // One updater for both windows' pages: a confirmation installs what either page's check found.
    ctx.updater = [plugin = std::make_shared<updater::Plugin>()](std::string_view command, const nlohmann::json& args,
                                                                 const updater::ProgressSink& progress) {
        // The lambda owns the plugin through a shared_ptr, so copies of the callable still reach
        // the same plugin, which lives until the last copy is gone.
        return plugin->run_command(command, args, progress);
    };
    return ctx;
}

}  // namespace app
