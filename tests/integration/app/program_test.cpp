// The real program under the private desktop: its start-up sequence, the global shortcuts, the
// tray menu over D-Bus, the second start and both exit paths.
#include "support/app_process.hpp"

#include <cerrno>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// After gtest: X.h defines None.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <csignal>
#include <fstream>
#include <iomanip>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";
constexpr const char* MENU_PATH = "/org/ayatana/NotificationItem/com_tessivane_desktop/Menu";
constexpr const char* ITEM_PATH = "/org/ayatana/NotificationItem/com_tessivane_desktop";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json settings_json(const support::ProgramEnv& env) {
    return nlohmann::json::parse(read_file(env.settings_path()), nullptr, false);
}

// Waits for the last step of the setup hook.
void wait_ready(support::Program& p) {
    ASSERT_TRUE(p.wait_for_log("HOTKEY", "registered 'Ctrl+Shift+L' for ToggleLock", support::START_LIMIT) ||
                p.wait_for_log("HOTKEY", "startup shortcut registration degraded: ", 1s))
        << "program did not finish its start-up; see " << p.stderr_path();
}

class ProgramTest : public ::testing::Test {
protected:
    ProgramTest() : env(BINARY) {}
    support::ProgramEnv env;
};

TEST_F(ProgramTest, StartsInOrderAndShortcutTogglesTheLock) {
    support::Program p(env);
    wait_ready(p);

    std::vector<std::string> sequence;
    for (const auto& r : support::read_log(env.app_dir()))
        if (r.tag != "SETTINGS" && r.level == "INFO" && r.tag != "IPC" && r.tag != "UI") sequence.push_back(r.tag + " " + r.message);
    auto index = [&](const std::string& entry) {
        for (size_t i = 0; i < sequence.size(); ++i)
            if (sequence[i].rfind(entry, 0) == 0) return static_cast<long>(i);
        return -1L;
    };
    const char* expected[] = {
        "APP starting",
        "CONFIG language=zh-CN, overlay=true, provider=none, audio_input=, audio_output=",
        "APP python backend started, pid=",
        "AUDIO auto-selected default output device: tessivane_speakers",
        "AUDIO detected 4 audio devices",
        "LICENSE no auth token found; opening account panel",
        "HOTKEY registered 'Ctrl+Shift+S' for ToggleOverlay",
        "HOTKEY registered 'Ctrl+Shift+L' for ToggleLock",
    };
    long last = -1;
    for (const char* e : expected) {
        long at = index(e);
        EXPECT_GT(at, last) << "missing or out of order: " << e;
        last = std::max(last, at);
    }
    // The default is followed, not saved: an empty setting keeps following it at the next start.
    EXPECT_EQ(settings_json(env)["audio"]["output_device"], "");

    ASSERT_TRUE(support::run_output("xdotool key ctrl+shift+l"));
    ASSERT_TRUE(p.wait_for_log("HOTKEY", "window locked toggled -> true"));
    EXPECT_EQ(settings_json(env)["window_locked"], true);
    ASSERT_TRUE(support::run_output("xdotool key ctrl+shift+l"));
    ASSERT_TRUE(p.wait_for_log("HOTKEY", "window locked toggled -> false"));
    EXPECT_EQ(settings_json(env)["window_locked"], false);

    // The shell's exit request (SIGTERM) stops the backend.
    ASSERT_GT(p.backend_pid(), 0);
    p.send_signal(SIGTERM);
    EXPECT_TRUE(p.wait_for_log("APP", "exit requested, cleaning up python backend"));
    EXPECT_TRUE(p.wait_for_log("APP", "killing python backend pid="));
    p.wait_exit();
    EXPECT_TRUE(p.exited());
    // The backend in use at the exit (a restart may have replaced the first) is the one stopped.
    EXPECT_EQ(p.log_message("APP", "killing python backend pid="),
              "killing python backend pid=" + std::to_string(p.backend_pid()));
    for (pid_t backend : p.backend_pids()) EXPECT_FALSE(support::alive(backend)) << backend;
}

TEST_F(ProgramTest, HeldShortcutTogglesOnce) {
    support::Program p(env);
    wait_ready(p);
    // Long enough for the X server's auto-repeat (500 ms delay, then every 40 ms) to fire often.
    ASSERT_TRUE(support::run_output("xdotool keydown ctrl+shift+l sleep 2 keyup l keyup shift keyup ctrl"));
    ASSERT_TRUE(p.wait_for_log("HOTKEY", "window locked toggled -> true"));
    std::this_thread::sleep_for(500ms);
    size_t toggles = 0;
    for (const auto& r : support::read_log(env.app_dir()))
        toggles += r.tag == "HOTKEY" && r.message.rfind("window locked toggled -> ", 0) == 0;
    EXPECT_EQ(toggles, 1u);
    EXPECT_EQ(settings_json(env)["window_locked"], true);
}

// A copy of the program far from any backend/python folder.
TEST(ProgramWithoutBackend, MissingBackendFolderIsReportedAsSuch) {
    const fs::path dir = fs::temp_directory_path() / ("tessivane-no-backend-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(BINARY, dir / "tessivane", fs::copy_options::overwrite_existing);
    {
        support::ProgramEnv env(dir / "tessivane");
        support::Program p(env);
        ASSERT_TRUE(p.wait_for_log("APP", "failed to start python backend: ", support::START_LIMIT));
        EXPECT_EQ(p.log_message("APP", "failed to start python backend: "),
                  "failed to start python backend: could not find project root with backend/python");
        EXPECT_EQ(p.log_message("APP", "starting python backend from "), "");
    }
    fs::remove_all(dir);
}

// A copy of the program in a folder whose parent holds someone else's backend/python: that one is
// never started.
TEST(ProgramWithoutBackend, BackendOfAParentFolderIsNotUsed) {
    const fs::path root = fs::temp_directory_path() / ("tessivane-foreign-backend-" + std::to_string(::getpid()));
    const fs::path foreign = root / "backend" / "python" / "tessivane";
    const fs::path marker = root / "foreign-backend-ran";
    fs::create_directories(foreign);
    fs::create_directories(root / "bin");
    std::ofstream(foreign / "__init__.py");
    std::ofstream(foreign / "main.py") << "open(" << std::quoted(marker.string()) << ", 'w').close()\n";
    fs::copy_file(BINARY, root / "bin" / "tessivane", fs::copy_options::overwrite_existing);
    {
        support::ProgramEnv env(root / "bin" / "tessivane");
        support::Program p(env);
        ASSERT_TRUE(p.wait_for_log("APP", "failed to start python backend: ", support::START_LIMIT));
        EXPECT_EQ(p.log_message("APP", "failed to start python backend: "),
                  "failed to start python backend: could not find project root with backend/python");
        EXPECT_EQ(p.log_message("APP", "starting python backend from "), "");
    }
    EXPECT_FALSE(fs::exists(marker));
    fs::remove_all(root);
}

// A build without tray support cannot finish its start: it ends with status 1, and the backend
// it started ends before it does.
TEST(ProgramWithoutTray, TheBackendEndsBeforeTheProgram) {
    support::ProgramEnv env(TESSIVANE_BINARY_DIR "/tests/tessivane-no-tray");
    support::Program p(env);
    ASSERT_EQ(p.wait_exit(support::START_LIMIT), std::optional<int>(1)) << "see " << p.stderr_path();
    EXPECT_NE(read_file(p.stderr_path()).find("this build has no tray support\n"), std::string::npos);
    ASSERT_GT(p.backend_pid(), 0);
    EXPECT_EQ(p.log_message("APP", "killing python backend pid="),
              "killing python backend pid=" + std::to_string(p.backend_pid()));
    for (pid_t backend : p.backend_pids()) EXPECT_FALSE(support::alive(backend)) << backend;
}

TEST_F(ProgramTest, ShortcutHeldByAnotherClientDegradesTheStart) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const KeyCode l = XKeysymToKeycode(dpy, XK_l);
    XGrabKey(dpy, l, ControlMask | ShiftMask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);

    support::Program p(env);
    ASSERT_TRUE(p.wait_for_log("HOTKEY", "startup shortcut registration degraded: ", support::START_LIMIT));
    EXPECT_EQ(p.log_message("HOTKEY", "startup shortcut registration degraded: "),
              "startup shortcut registration degraded: ToggleLock 'Ctrl+Shift+L' is unavailable: "
              "the combination is grabbed by another client");
    EXPECT_NE(p.log_message("HOTKEY", "register 'Ctrl+Shift+L' failed (conflict or unsupported): "), "");
    EXPECT_NE(p.log_message("HOTKEY", "registered 'Ctrl+Shift+S' for ToggleOverlay"), "");
    XCloseDisplay(dpy);
}

// A file whose shortcuts would take keys from other programs (Shift+S types a capital S, F5
// reloads every browser), as a hand edit or an earlier version left it: each is replaced by its
// default at the start, with a record, and the keys stay free for every other client.
TEST_F(ProgramTest, StoredShortcutsThatTakeOtherProgramsKeysAreReplacedByTheDefaults) {
    env.write_settings(R"({"language": "en", "overlay": true, "provider": "none",
        "audio": {"input_device": "", "output_device": ""}, "ipc": {"url": "ws://127.0.0.1:8765"},
        "theme": "dark", "shortcuts": {"toggle_overlay": "Shift+S", "toggle_lock": "F5"}})");
    support::Program p(env);
    ASSERT_TRUE(p.wait_for_log("HOTKEY", "registered 'Ctrl+Shift+L' for ToggleLock", support::START_LIMIT));
    EXPECT_NE(p.log_message("HOTKEY", "shortcut 'Shift+S' for ToggleOverlay replaced by its default 'Ctrl+Shift+S': "), "");
    EXPECT_NE(p.log_message("HOTKEY", "shortcut 'F5' for ToggleLock replaced by its default 'Ctrl+Shift+L': "), "");
    EXPECT_NE(p.log_message("HOTKEY", "registered 'Ctrl+Shift+S' for ToggleOverlay"), "");

    // Shift+S and F5 are free for any other client.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    static int error = 0;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
        error = e->error_code;
        return 0;
    });
    const KeyCode s = XKeysymToKeycode(dpy, XK_s), f5 = XKeysymToKeycode(dpy, XK_F5);
    XGrabKey(dpy, s, ShiftMask, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XGrabKey(dpy, f5, 0, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    XUngrabKey(dpy, s, ShiftMask, DefaultRootWindow(dpy));
    XUngrabKey(dpy, f5, 0, DefaultRootWindow(dpy));
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    EXPECT_EQ(error, 0) << "Shift+S or F5 is grabbed";

    ASSERT_TRUE(support::run_output("xdotool key ctrl+shift+l"));
    ASSERT_TRUE(p.wait_for_log("HOTKEY", "window locked toggled -> true"));
    const auto settings = settings_json(env);
    EXPECT_EQ(settings["window_locked"], true);
    EXPECT_EQ(settings["theme"], "dark");
    EXPECT_EQ(settings["shortcuts"], (nlohmann::json{{"toggle_lock", "Ctrl+Shift+L"}, {"toggle_overlay", "Ctrl+Shift+S"}}));
}

// The session-bus name of the process with this pid, or "".
std::string bus_name_of(GDBusConnection* bus, pid_t pid) {
    GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!names) return "";
    std::string found;
    GVariantIter* it;
    const gchar* name;
    g_variant_get(names, "(as)", &it);
    while (found.empty() && g_variant_iter_next(it, "&s", &name)) {
        if (name[0] != ':') continue;
        GVariant* owner = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!owner) continue;
        guint32 owner_pid;
        g_variant_get(owner, "(u)", &owner_pid);
        if (static_cast<pid_t>(owner_pid) == pid) found = name;
        g_variant_unref(owner);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
}

TEST_F(ProgramTest, TrayMenuHasItsEntriesAndQuitEndsTheProgram) {
    support::Program p(env);
    wait_ready(p);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    std::string name;
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] { return !(name = bus_name_of(bus, p.pid())).empty(); }));

    GVariant* title = g_dbus_connection_call_sync(bus, name.c_str(), ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(title, nullptr);
    GVariant* title_value;
    g_variant_get(title, "(v)", &title_value);
    EXPECT_STREQ(g_variant_get_string(title_value, nullptr), "Tessivane 字幕助手");
    g_variant_unref(title_value);
    g_variant_unref(title);

    // The item names the application's icon, as a PNG in the folder it announces.
    auto item_text = [&](const char* property) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, name.c_str(), ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return std::string();
        GVariant* value;
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    };
    const std::string icon_name = item_text("IconName"), icon_dir = item_text("IconThemePath");
    ASSERT_FALSE(icon_name.empty());
    const std::string png = read_file(fs::path(icon_dir) / (icon_name + ".png"));
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x20\0\0\0\x20", 8));  // 32 x 32

    GVariant* layout = g_dbus_connection_call_sync(bus, name.c_str(), MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                                                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(layout, nullptr);
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<std::string> entries;
    gint32 quit_id = -1;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id;
        GVariant* props;
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "type", "&s", &text) && std::string(text) == "separator") {
            entries.push_back("---");
        } else if (g_variant_lookup(props, "label", "&s", &text)) {
            entries.push_back(text);
            if (std::string(text) == "退出 Tessivane") quit_id = id;
        }
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    EXPECT_EQ(entries, (std::vector<std::string>{"显示/隐藏字幕", "---", "打开设置", "---", "退出 Tessivane"}));
    ASSERT_GE(quit_id, 0);

    ASSERT_GT(p.backend_pid(), 0);
    GVariant* clicked = g_dbus_connection_call_sync(
        bus, name.c_str(), MENU_PATH, "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", quit_id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, nullptr);
    if (clicked) g_variant_unref(clicked);  // the process may end before it answers
    EXPECT_EQ(p.wait_exit(), std::optional<int>(0));
    EXPECT_NE(p.log_message("APP", "user requested exit"), "");
    EXPECT_EQ(p.log_message("APP", "killing python backend pid="),
              "killing python backend pid=" + std::to_string(p.backend_pid()));
    EXPECT_EQ(p.log_message("APP", "exit requested"), "");
    for (pid_t backend : p.backend_pids()) EXPECT_FALSE(support::alive(backend)) << backend;
    g_object_unref(bus);
}

TEST_F(ProgramTest, SecondStartHandsOverAndTouchesNothing) {
    support::Program first(env, "first");
    wait_ready(first);
    // Let the first instance finish its own start-up saves (window placement).
    std::string settings_before = read_file(env.settings_path());
    auto stable_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        std::string now = read_file(env.settings_path());
        if (now != settings_before) {
            settings_before = now;
            stable_since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - stable_since > 2s;
    }));
    auto without_panel = [](std::string text) {
        auto j = nlohmann::json::parse(text);
        j.erase("settings_panel");  // the first instance may save its shown settings window
        return j;
    };

    support::Program second(env, "second");
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0));
    ASSERT_TRUE(first.wait_for_log("APP", "second instance detected; focusing existing windows"));
    EXPECT_EQ(without_panel(read_file(env.settings_path())), without_panel(settings_before));
    // The second process wrote no record (records are echoed to its standard error too).
    EXPECT_EQ(read_file(second.stderr_path()), "");
    size_t starts = 0;
    for (const auto& r : support::read_log(env.app_dir())) starts += r.tag == "APP" && r.message == "starting";
    EXPECT_EQ(starts, 1u);
    EXPECT_FALSE(first.exited());
}

// Connections to the hand-over socket that send nothing: each is read on its own, so a real second
// start is answered while they wait (read one after another, twenty of them kept it waiting 40 s).
TEST_F(ProgramTest, SilentPeersOnTheHandOverSocketHoldUpNoSecondStart) {
    support::Program first(env, "first");
    wait_ready(first);
    const fs::path socket_path = env.runtime_dir() / "com.tessivane.desktop.sock";
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
        // A full queue refuses for a moment: the running side takes the waiting ones as its loop
        // comes round, which on a busy machine is later than the next connect.
        bool connected = false;
        for (auto until = std::chrono::steady_clock::now() + 10s; !connected && std::chrono::steady_clock::now() < until;) {
            connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
            if (!connected && errno != EAGAIN) break;
            if (!connected) std::this_thread::sleep_for(20ms);
        }
        if (connected)
            silent.push_back(fd);
        else
            ::close(fd);  // the running side is not taking them
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(silent.size(), 20u);

    support::Program second(env, "second");
    EXPECT_EQ(second.wait_exit(support::START_LIMIT), std::optional<int>(0)) << read_file(second.stderr_path());
    EXPECT_TRUE(first.wait_for_log("APP", "second instance detected; focusing existing windows"));
    EXPECT_FALSE(first.exited());
    for (int fd : silent) ::close(fd);
}

// Saves killed between their write and their rename leave temporary files; the next start removes
// those of processes that no longer run and keeps those of one that runs.
TEST_F(ProgramTest, LeftoversOfEndedSavesAreRemovedAtStart) {
    pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int status;
    ::waitpid(ended, &status, 0);
    const std::string dead = std::to_string(ended), live = std::to_string(::getpid());
    const fs::path config = env.app_dir() / "config", models = env.app_dir() / "models";
    fs::create_directories(config);
    fs::create_directories(models);
    const std::vector<fs::path> removed = {config / ("settings.json.tmp." + dead + "-0"),
                                           config / ("auth_token.dat.tmp." + dead + "-4"),
                                           models / (".manifest-cache.json.tmp." + dead + "-1")};
    const std::vector<fs::path> kept = {config / ("settings.json.tmp." + live + "-0"), models / ".tmp-m.zip"};
    for (const auto& p : removed) std::ofstream(p) << "{";
    for (const auto& p : kept) std::ofstream(p) << "{";

    support::Program p(env);
    wait_ready(p);
    for (const auto& f : removed) {
        EXPECT_FALSE(fs::exists(f)) << f;
        EXPECT_EQ(p.log_message("APP", "removed leftover " + f.string()), "removed leftover " + f.string());
    }
    for (const auto& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
}

}  // namespace

namespace {

TEST(ProgramStartingUp, SecondStartWaitsForTheFirstToAnswer) {
    support::ProgramEnv env(BINARY);
    support::Program first(env, "first");
    // Give the first its instance lock, then start again while it is still in its setup pauses.
    ASSERT_TRUE(first.wait_for_log("APP", "starting", support::START_LIMIT));
    support::Program second(env, "second");
    EXPECT_EQ(second.wait_exit(support::START_LIMIT), std::optional<int>(0));
    EXPECT_TRUE(first.wait_for_log("APP", "second instance detected; focusing existing windows"));
    EXPECT_EQ(read_file(second.stderr_path()), "");
}

}  // namespace
