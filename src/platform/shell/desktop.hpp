// The GTK + WebKitGTK desktop shell: the windows of the application context, each with one web
// view serving the embedded page from tessivane://localhost/, the command bridge, events to the
// pages, the shell facilities the page may use, and the main-thread event loop.
#pragma once

#include "platform/shell.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One window as the application context defines it. Sizes are logical pixels.
struct WindowConfig {
    std::string label;
    std::string url = "index.html";
    std::string title;
    std::uint32_t width = 800;
    std::uint32_t height = 600;
    std::optional<Size> min_size;
    bool visible = true;
    bool focus = true;          // takes the keyboard focus when shown
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    // Over every window the window manager stacks, focused full-screen ones too: such a window is
    // stacked by the shell, not by the window manager (which also gives it no focus and no frame).
    bool above_full_screen = false;
    bool skip_taskbar = false;
    bool resizable = true;
    // The label of a window created before this one whose page this window's page waits for: it
    // starts loading once that page has first painted, or this window is shown, so the two do not
    // share the start. Empty: it loads at once.
    std::string load_after;
};

// One embedded file.
struct Asset {
    std::string_view mime;
    std::span<const unsigned char> bytes;
};

// What the shell needs before it starts: identity, windows, the page's permissions and assets.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // Shell commands the page may call, as "group|command" ("window|set_title"); every other
    // shell command is refused.
    std::vector<std::string> permissions;
    // The file served for a path ("/index.html"), or none.
    std::function<std::optional<Asset>(std::string_view path)> assets;
    // The default window icon: square, 8-bit RGBA rows; none when empty.
    std::vector<std::uint8_t> icon_rgba;
    std::uint32_t icon_size = 0;
    // The updater ("check", "download_and_install"): called off the event loop, blocking, with a
    // sink for the progress events that go to the calling page. Unset: those commands fail.
    std::function<util::Result<nlohmann::json>(std::string_view command, const nlohmann::json& args,
                                               const std::function<void(const nlohmann::json&)>& progress)>
        updater;
};

class Desktop : public Shell {
public:
    // Initialises GTK on the X11 backend and creates every window of the context (hidden ones
    // realised, every page loading). Call on the thread that will run the event loop.
    static util::Result<std::unique_ptr<Desktop>> create(AppContext context);

    ~Desktop() override;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The handler for program commands (set before run).
    void set_command_handler(CommandHandler handler);
    // Runs when the shell is asked to exit (signals, the page's exit or restart, exit()), on the
    // event-loop thread, before the loop ends.
    void set_exit_handler(std::function<void()> handler);
    // Runs on the event-loop thread when a page's own title (its document's title, which never
    // reaches the window's title) changes to a non-empty text: a page that fails to start says
    // so there, where no bridge is needed.
    void set_page_title_handler(std::function<void(std::string_view label, std::string_view title)> handler);
    // Receives the shell's own records (a page's web process lost, for example), on the event-loop
    // thread.
    void set_log_handler(std::function<void(std::string_view message)> handler);
    // Events that a page draws as one state, the newest counting most (the subtitle lines): while a
    // page has a long backlog of them that it has not taken yet, `thin` keeps only what its
    // picture depends on; and a page that starts listening to all of them anew (loaded again
    // after its web process was lost) gets back the stream so far, thinned. Set before run.
    void set_event_stream(std::vector<std::string> events, StreamThinner thin);

    // Runs the event loop; `ready` is called once from the loop when it runs, and an error from
    // it ends the loop with status 1. Returns the exit status.
    int run(std::function<util::Status(Desktop&)> ready);

    // Shell
    void emit(std::string_view event, const nlohmann::json& payload) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    util::Result<std::vector<Monitor>> monitors() override;
    util::Result<std::optional<Monitor>> primary_monitor() override;
    std::chrono::steady_clock::time_point now() override;
    void spawn_after(std::chrono::nanoseconds delay, std::function<void()> task) override;
    bool thread_after(std::chrono::nanoseconds delay, std::function<void()> task) override;
    void exit(int code) override;

    struct Impl;

private:
    explicit Desktop(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
