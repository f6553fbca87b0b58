// The desktop shell on GTK 3 + WebKitGTK: windows and web views from the application context,
// the tessivane:// scheme, the reply bridge, navigation lock, events, exit and restart.
#include "platform/shell/desktop.hpp"

#include "platform/gobject_ref.hpp"
#include "platform/process/open.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/facilities.hpp"
#include "platform/shell/headless.hpp"
#include "platform/shell/main_loop.hpp"
#include "platform/shell/shape.hpp"
#include "platform/shell/web_context.hpp"
#include "platform/shell/web_window.hpp"
#include "util/runtime.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <unistd.h>

namespace shell {
namespace {

// Runs the program's windows on one event-loop thread. create builds all windows up front, each
// with its bridge script and signal handlers, and run then turns the loop until an exit is asked
// for. A page's message arrives in on_message, which checks the page's address and passes it to a
// permitted shell command or to the program's command handler; the answer goes back through
// make_reply. Events, exits and replies move to the loop thread before they touch WebKit or the
// loop. One Impl holds the shared state, and GTK callbacks keep raw pointers to it, so it must
// outlive the windows.
constexpr std::string_view SCHEME = "tessivane";
constexpr std::string_view ORIGIN = "tessivane://localhost/";

bool is_app_uri(const char* uri) { return uri && std::string_view(uri).starts_with(ORIGIN); }

}  // namespace

// Signal handlers, timers and the scheme handler hold this object's plain address, so it is kept
// behind a unique_ptr and never moved.
struct Desktop::Impl {
    AppContext context;
    // Filled in create and never shrunk: a closed window stays here with its `destroyed` flag set,
    // so users of an entry check that flag. std::less<> allows lookups by string_view.
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
    // Permitted shell commands, named without the "plugin:" prefix, such as "event|listen".
    std::set<std::string, std::less<>> permissions;
    CommandHandler commands;
    std::function<void()> exit_handler;
    std::function<void(std::string_view label, std::string_view title)> page_title_handler;
    // The windows are given the addresses of this list and of the thinner below, so both are
    // changed in place.
    std::vector<std::string> stream_events;
    StreamThinner stream_thinner;
    // Set only while run() is active; request_exit checks for null because an exit can be asked
    // for earlier.
    GMainLoop* main_loop = nullptr;
    int exit_code = 0;
    // Set by the first exit or restart; later requests of either kind then return at once.
    bool exiting = false;
    std::unique_ptr<FacilityHost> facilities;
    std::string start_exe;

    // Pages waiting for another window's first painted frame (WindowConfig::load_after).
    struct WaitingPage {
        std::string after;
        // Weak, so that waiting for another page does not keep a window alive.
        std::weak_ptr<WebWindow> window;
        std::string url;
    };
    std::vector<WaitingPage> waiting_pages;
    // Starts loading the waiting pages that `which` picks.
    void load_waiting(const std::function<bool(const WaitingPage&)>& which);

    void request_exit(int code);
    void restart();
    void on_message(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* reply);
};

namespace {

// Replies on the event-loop thread with the envelope, exactly once.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* ctx) {
    // The answer may come long after the signal handler has returned, so the reply object needs a
    // reference of its own.
    webkit_script_message_reply_ref(reply);
    // Copies of the Reply share this one block; the references are dropped when the last copy goes
    // away.
    struct Held {
        WebKitScriptMessageReply* reply;
        platform::GObjectRef<JSCContext> ctx;
        ~Held() { webkit_script_message_reply_unref(reply); }
    };
    std::shared_ptr<Held> held(new Held{reply, platform::GObjectRef<JSCContext>(JSC_CONTEXT(g_object_ref(ctx)))});
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [held, done](util::Result<nlohmann::ordered_json> result) {
        // Only the first call sends. The atomic exchange decides this even when two threads answer
        // at the same time.
        if (done->exchange(true)) return;
        // A success becomes {"ok":true,"value":3}, a failure {"ok":false,"error":"no such file"};
        // the page's invoke reads exactly these names.
        nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
        envelope["ok"] = result.ok();
        if (result)
            envelope["value"] = std::move(result).value();
        else
            envelope["error"] = result.error();
        // Invalid UTF-8 is replaced, where the default handling would throw. The text is built on
        // the answering thread, so only the sending has to wait for the loop.
        std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        auto send = [held, text = std::move(text)] {
            const platform::GObjectRef<JSCValue> value(jsc_value_new_from_json(held->ctx.get(), text.c_str()));
            webkit_script_message_reply_return_value(held->reply, value.get());
        };
        // WebKit and JavaScript objects may be used only on the loop thread. An answer given there
        // is sent at once, others are queued.
        if (loop::on_loop_thread())
            send();
        else
            loop::post(std::move(send));
    };
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Desktop::Impl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    std::optional<Asset> asset;
    // The scheme is registered without regard to the host, so other hosts are turned away here and
    // end as not found, just like an unknown path.
    if (impl->context.assets && std::string_view(webkit_uri_scheme_request_get_uri(request)).starts_with(ORIGIN))
        asset = impl->context.assets(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes live in the program for its whole run.
    const platform::GObjectRef<GInputStream> stream(
        g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
    const platform::GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
    std::string mime(asset->mime);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Returning TRUE tells WebKit that the message is taken, and that the answer may follow later
// through the reply object.
gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    auto* impl = static_cast<Desktop::Impl*>(g_object_get_data(G_OBJECT(window->widget()), "tessivane-impl"));
    impl->on_message(*window, value, reply);
    return TRUE;
}

// Unset and empty titles are passed over, so the handler gets only real text.
void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    auto* impl = static_cast<Desktop::Impl*>(g_object_get_data(G_OBJECT(window->widget()), "tessivane-impl"));
    const char* title = webkit_web_view_get_title(view);
    if (impl->page_title_handler && title && *title) impl->page_title_handler(window->label(), title);
}

Desktop::Impl* impl_of(WebWindow* window) {
    return static_cast<Desktop::Impl*>(g_object_get_data(G_OBJECT(window->widget()), "tessivane-impl"));
}

// Also starts the pages that were waiting for this window. The page may report painting again each
// time it becomes visible; by then no such page is left in the list, and the call does nothing.
void on_painted_signal(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    window->page_painted();
    if (auto* impl = impl_of(window)) impl->load_waiting([&](const auto& w) { return w.after == window->label(); });
}

void on_shape_signal(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    // A page from elsewhere must not be able to cut the window's shape.
    if (!is_app_uri(webkit_web_view_get_uri(window->view()))) return;
    nlohmann::json report;
    if (char* text = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0)) {
        // Not the strict reader: JavaScriptCore's serializer wrote it, well formed and without repeated keys.
        report = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    // A report that yields no region leaves the window's present shape unchanged. Parsing is done
    // without exceptions, so malformed text ends up here as a discarded value.
    if (auto region = read_painted_region(report)) window->set_painted_region(std::move(*region));
}

void on_composited_changed(GdkScreen* screen, gpointer data) {
    const bool composited = gdk_screen_is_composited(screen);
    for (auto& [label, window] : static_cast<Desktop::Impl*>(data)->windows) window->set_composited(composited);
}

// A waiting page loads after this long even when the page it waits for never paints; a page whose
// window is shown meanwhile waits at most the shorter time.
constexpr guint WAITING_PAGE_LIMIT_MS = 20000;
constexpr guint SHOWN_PAGE_LIMIT_MS = 3000;

gboolean load_waiting_after_limit(gpointer data);

void on_map(GtkWidget*, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    if (auto* impl = impl_of(window)) {
        // Shown while its page waits: the window stays held until its page paints. The page it
        // waits for paints soon when its window is up; otherwise nothing is worth the wait.
        auto waits = std::find_if(impl->waiting_pages.begin(), impl->waiting_pages.end(),
                                  [&](const auto& w) { return w.window.lock().get() == window; });
        if (waits != impl->waiting_pages.end()) {
            // The awaited page can paint soon only if its window exists and is visible. Otherwise
            // this page loads at once; if it can, a 3000 ms limit starts.
            auto first = impl->windows.find(waits->after);
            if (first == impl->windows.end() || first->second->destroyed ||
                !gtk_widget_get_visible(first->second->widget()))
                impl->load_waiting([&](const auto& w) { return w.window.lock().get() == window; });
            else
                g_timeout_add(SHOWN_PAGE_LIMIT_MS, load_waiting_after_limit, impl);
        }
    }
    window->arm_reveal_limit();
}

// Serves both limits, and releases all waiting pages, not only the one whose window was shown.
// When the list is already empty it does nothing, so the timers need no cancelling.
gboolean load_waiting_after_limit(gpointer data) {
    static_cast<Desktop::Impl*>(data)->load_waiting([](const auto&) { return true; });
    return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) window->page_load_started();
    if (event == WEBKIT_LOAD_FINISHED) window->page_load_finished();
}

// Decides what a click or a script may open. A link inside the app loads in place, an https link
// opens in the default browser, and a file: address is dropped. A request for a new window is
// refused even for an app address.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Links to the web go to the default browser; nothing else leaves the app.
    std::string_view target = uri ? uri : "";
    if (target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:"))
        (void)process::open_in_default_app(std::string(target));
    return TRUE;
}

// The page may write to the clipboard; every other permission (camera, location, ...) is denied.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

// Turns GTK's configure events into move and resize events. With a last frame of 100,100 400x300,
// an event at 120,100 400x300 delivers Moved alone.
gboolean on_configure(GtkWidget*, GdkEventConfigure* ev, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    GdkRectangle& last = window->last_frame;
    bool moved = ev->x != last.x || ev->y != last.y;
    bool resized = ev->width != last.width || ev->height != last.height;
    // A negative width marks that no frame has been seen yet. The first event only records the
    // starting frame, so placing a new window is not reported as a move. This must be read before
    // `last` is overwritten.
    bool first = last.width < 0;
    last = {ev->x, ev->y, ev->width, ev->height};
    window->configured(last);
    if (!first) {
        if (resized) window->deliver(WindowEvent::Kind::Resized);
        if (moved) window->deliver(WindowEvent::Kind::Moved);
    }
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    // TRUE stops GTK's default handling, which would destroy the window.
    return window->deliver(WindowEvent::Kind::CloseRequested) ? TRUE : FALSE;
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    const Rgba& c = window->background;
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
    // SOURCE replaces the pixels together with their alpha. The default operator would blend a
    // see-through colour over what was there before. The colour's bytes are scaled to 0..1, so 51
    // becomes 0.2.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    // FALSE lets GTK go on to draw the web view on top of this background.
    return FALSE;
}

// The WebWindow object outlives its widget, as the map and callers may still hold it. The flag
// tells them not to touch the widget any more.
void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    window->topmost.reset();
    window->destroyed = true;
}

// GLib runs this from the loop and not inside the signal handler, so ordinary code is allowed. The
// source stays installed, so a second signal is also caught and then ignored by the exiting flag.
gboolean on_signal(gpointer data) {
    static_cast<Desktop::Impl*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

// The kernel ends each argument with a zero byte, so "app\0--x\0" gives "app" and "--x". An empty
// argument is kept as an empty string.
std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

std::shared_ptr<WebWindow> create_window(Desktop::Impl& impl, WebKitWebContext* web_context, const WindowConfig& cfg,
                                         bool composited) {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(widget);
    gtk_window_set_title(gw, cfg.title.c_str());
    gtk_window_set_default_size(gw, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    if (cfg.min_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(cfg.min_size->width);
        hints.min_height = static_cast<int>(cfg.min_size->height);
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(gw, cfg.decorations);
    gtk_window_set_keep_above(gw, cfg.always_on_top);
    gtk_window_set_skip_taskbar_hint(gw, cfg.skip_taskbar);
    gtk_window_set_focus_on_map(gw, cfg.focus);
    gtk_window_set_resizable(gw, cfg.resizable);
    gtk_window_set_role(gw, cfg.label.c_str());
    // What compositors look for in an overlay that the window manager does not stack.
    if (cfg.above_full_screen) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    if (cfg.transparent) {
        // The visual has to be chosen before the window is realized. On a screen without an alpha
        // visual the default one stays.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
            gtk_widget_set_visual(widget, rgba);
        gtk_widget_set_app_paintable(widget, TRUE);
    }

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    std::string script = bridge_script(cfg.label, composited);
    // Added before any page loads, so the bridge exists before the page's own scripts run. It goes
    // into the top frame only; embedded frames get no bridge object.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
    // These three names must match the ones the bridge script looks up, and the signal details
    // connected further down.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tessivane", nullptr);
    webkit_user_content_manager_register_script_message_handler(manager, "tessivanePainted");
    webkit_user_content_manager_register_script_message_handler(manager, "tessivaneShape");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The web context and the content manager can be set only while the view is being constructed,
    // hence g_object_new with properties.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                              manager, "settings", settings, nullptr));
    // The view holds its own references to both, so the manager is still valid when its signals
    // are connected below.
    g_object_unref(settings);
    g_object_unref(manager);
    if (cfg.transparent) {
        // A web view paints an opaque background by default, which would hide the transparent
        // window behind it.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

    auto window = std::make_shared<WebWindow>(cfg, widget, view, composited);
    // The handlers get the plain pointer. It stays valid because the map keeps the WebWindow for
    // the life of the shell, even after its widget is gone.
    WebWindow* raw = window.get();
    // Must be set before the handlers can run, since several of them find the Impl through this
    // entry.
    g_object_set_data(G_OBJECT(widget), "tessivane-impl", &impl);
    g_signal_connect(manager, "script-message-with-reply-received::tessivane", G_CALLBACK(on_message_signal), raw);
    g_signal_connect(manager, "script-message-received::tessivanePainted", G_CALLBACK(on_painted_signal), raw);
    g_signal_connect(manager, "script-message-received::tessivaneShape", G_CALLBACK(on_shape_signal), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), raw);
    g_signal_connect(widget, "map", G_CALLBACK(on_map), raw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), raw);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), raw);
    if (cfg.transparent) g_signal_connect(widget, "draw", G_CALLBACK(on_draw), raw);

    gtk_widget_show(GTK_WIDGET(view));
    // Creates the native window now, even for a window that starts hidden, so the steps below have
    // it in place.
    gtk_widget_realize(widget);
    if (cfg.above_full_screen) window->topmost = std::make_unique<Topmost>(widget, view);
    window->hold_until_painted();
    std::string url = std::string(ORIGIN) + cfg.url;
    // Waiting works only for a window created earlier, so the order of the configuration counts. A
    // name that is unknown or listed later makes the page load at once instead of waiting for
    // something that cannot release it.
    if (!cfg.load_after.empty() && impl.windows.contains(cfg.load_after))
        impl.waiting_pages.push_back({cfg.load_after, window, std::move(url)});
    else
        webkit_web_view_load_uri(view, url.c_str());
    // Shown last, so that the map handler is connected and the page is already loading or queued
    // when the window appears.
    if (cfg.visible) gtk_widget_show(widget);
    return window;
}

}  // namespace

void Desktop::Impl::on_message(WebWindow& window, JSCValue* value, WebKitScriptMessageReply* raw_reply) {
    // Created first, so the refusals below reach the page in the same envelope as ordinary
    // answers.
    Reply reply = make_reply(raw_reply, jsc_value_get_context(value));
    if (!is_app_uri(webkit_web_view_get_uri(window.view()))) return reply(util::err("caller is not an app page"));
    nlohmann::json message;
    if (char* text = jsc_value_to_json(value, 0)) {
        // Not the strict reader: JavaScriptCore's serializer wrote it, well formed and without repeated keys.
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
        return reply(util::err("invalid command message"));
    std::string name = message["cmd"].get<std::string>();
    // A message without args is treated as having an empty object.
    nlohmann::json args = message.value("args", nlohmann::json::object());
    if (name.starts_with("plugin:")) {
        // Cuts off the seven characters of "plugin:", so "plugin:event|listen" is looked up as
        // "event|listen". A command that is not in the permitted set is refused before it is
        // dispatched.
        std::string group_command = name.substr(7);
        if (!permissions.count(group_command))
            return reply(util::err("shell command " + name + " is not allowed"));
        return run_shell_command(*facilities, window, name, group_command, args, std::move(reply));
    }
    // The invocation gets a copy of the reply, so this function can still answer when no command
    // has the name.
    Invocation inv{name, std::move(args), window.label(), window.shared_from_this(), reply};
    if (!commands || !commands(inv)) reply(util::err("Command " + name + " not found"));
}

// Takes the chosen pages out of the list before loading any. A signal raised by a load can then
// change the list without disturbing this loop, and no page is started twice. Entries whose window
// is gone are dropped.
void Desktop::Impl::load_waiting(const std::function<bool(const WaitingPage&)>& which) {
    std::vector<WaitingPage> now;
    std::erase_if(waiting_pages, [&](WaitingPage& w) {
        if (!which(w)) return false;
        now.push_back(std::move(w));
        return true;
    });
    for (auto& w : now)
        if (auto window = w.window.lock(); window && !window->destroyed)
            webkit_web_view_load_uri(window->view(), w.url.c_str());
}

void Desktop::Impl::request_exit(int code) {
    if (exiting) return;
    // Set before the handler runs, so an exit requested from inside the handler returns at once
    // instead of running it again.
    exiting = true;
    exit_code = code;
    if (exit_handler) exit_handler();
    if (main_loop) g_main_loop_quit(main_loop);
}

namespace {

// Where the kernel cannot mark a range at once: each descriptor the process has open.
void mark_descriptors_close_on_exec() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        // The standard streams stay open for the new program, and the directory's own descriptor
        // is closed below anyway. The entries "." and ".." turn into 0 and are skipped by the same
        // test.
        if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(dir);
}

}  // namespace

void Desktop::Impl::restart() {
    if (exiting) return;
    exiting = true;
    if (exit_handler) exit_handler();
    // The new program gets this run's arguments. argv only points into these strings, so they must
    // stay unchanged until the exec.
    std::vector<std::string> args = own_command_line();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Nothing of this run (locks, sockets) may reach the new program. The descriptors are only
    // marked to close at the exec, not closed here: the other threads (the sound server's, the web
    // view's) still use theirs until the exec ends them, and one that met a closed descriptor
    // aborted the whole program instead of letting it restart.
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) mark_descriptors_close_on_exec();
    // The path this run started from: after an update it holds the new program, while
    // /proc/self/exe still names the old one.
    ::execv(start_exe.c_str(), argv.data());
    // execv returns only when it fails. The exit handler has already run, so the process cannot
    // carry on; _Exit ends it without static destructors or atexit handlers.
    std::fprintf(stderr, "restart failed\n");
    std::_Exit(1);
}

// The order matters: the backend is chosen before GTK opens the display, and the environment
// variable is set before WebKit starts its processes. A value the user has already set for it is
// kept. The loop thread is bound before windows are created, because later calls compare against
// it.
util::Result<std::unique_ptr<Desktop>> Desktop::create(AppContext context) {
    gdk_set_allowed_backends("x11");
    // WebKit's own renderer is left to choose its buffers (it falls back to shared memory where
    // no GPU device answers): its older shared-memory path repaints only the changed parts of a
    // transparent view over the parts it painted before, so fades never end and old text shows
    // through new. Its pages are painted by the CPU: for a few lines of text that costs no more
    // than GL, and the web processes stay about half the size and stop growing while subtitles
    // come in (GL's texture memory grew over 1 MB a minute).
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    if (!gtk_init_check(nullptr, nullptr)) return util::err("failed to open the X11 display");
    loop::bind_to_this_thread();

    auto impl = std::make_unique<Impl>();
    impl->context = std::move(context);
    {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // When the link cannot be read, the /proc path itself is kept, so a restart still has
        // something to run.
        impl->start_exe = ec ? std::string("/proc/self/exe") : exe.string();
    }
    for (const auto& p : impl->context.permissions) impl->permissions.insert(p);

    // Kept for the whole run, as WebKit keeps its default context.
    WebKitWebContext* web_context = new_web_context();
    // The handler gets the Impl's address, which stays the same when the unique_ptr is moved into
    // the Desktop below.
    webkit_web_context_register_uri_scheme(web_context, std::string(SCHEME).c_str(), serve_asset, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Marks the scheme as secure, so its pages count as a secure context like https ones; the next
    // call lets it take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(SCHEME).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(SCHEME).c_str());

    Impl* raw = impl.get();
    std::unique_ptr<Desktop> desktop(new Desktop(std::move(impl)));
    // Built only now because it needs a reference to the finished Desktop. Its two callbacks let
    // shell commands exit or restart the program.
    raw->facilities.reset(new FacilityHost{raw->context, *desktop, [raw](int code) { raw->request_exit(code); },
                                           [raw] { raw->restart(); }});
    loop::exit_when_display_lost([raw] { raw->request_exit(1); });
    const AppContext& c = raw->context;
    // The pixels are four bytes each, so an icon of size 32 needs exactly 4096 bytes. With any
    // other length no icon is set, which keeps the pixbuf from reading past the buffer.
    if (c.icon_size > 0 && c.icon_rgba.size() == std::size_t{c.icon_size} * c.icon_size * 4) {
        // The pixbuf reads the context's bytes, which live as long as the shell.
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(c.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   static_cast<int>(c.icon_size), static_cast<int>(c.icon_size),
                                                   static_cast<int>(c.icon_size * 4), nullptr, nullptr);
        gtk_window_set_default_icon(platform::GObjectRef<GdkPixbuf>(icon).get());
    }
    // Without a compositor, transparent windows are not see-through; pages are told, and the
    // shell cuts such windows to what their pages report painting.
    GdkScreen* screen = gdk_screen_get_default();
    const bool composited = gdk_screen_is_composited(screen);
    g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), raw);
    for (const auto& cfg : raw->context.windows)
        raw->windows[cfg.label] = create_window(*raw, web_context, cfg, composited);
    // The long limit is started once for all pages, and only when at least one is waiting.
    if (!raw->waiting_pages.empty()) g_timeout_add(WAITING_PAGE_LIMIT_MS, load_waiting_after_limit, raw);
    return desktop;
}

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying a widget runs on_destroy, which uses its WebWindow, so this happens while impl_ and
// its map are still whole. Windows the user has already closed are skipped.
Desktop::~Desktop() {
    for (auto& [label, window] : impl_->windows)
        if (!window->destroyed) gtk_widget_destroy(window->widget());
}

void Desktop::set_command_handler(CommandHandler handler) { impl_->commands = std::move(handler); }

void Desktop::set_exit_handler(std::function<void()> handler) { impl_->exit_handler = std::move(handler); }

void Desktop::set_page_title_handler(std::function<void(std::string_view label, std::string_view title)> handler) {
    impl_->page_title_handler = std::move(handler);
}

// Each window gets its own copy. It reaches all of them, because they were all created in create.
void Desktop::set_log_handler(std::function<void(std::string_view message)> handler) {
    for (auto& [label, window] : impl_->windows) window->set_log(handler);
}

// The windows keep pointers to the two members, so a later call changes what they see without
// leaving them pointing at old data.
void Desktop::set_event_stream(std::vector<std::string> events, StreamThinner thin) {
    impl_->stream_events = std::move(events);
    impl_->stream_thinner = std::move(thin);
    for (auto& [label, window] : impl_->windows) window->set_event_stream(&impl_->stream_events, &impl_->stream_thinner);
}

// Blocks until the loop ends and returns the exit code. Signal sources are added before the loop
// starts, so SIGTERM, SIGINT and SIGHUP end it through the normal clean-up.
int Desktop::run(std::function<util::Status(Desktop&)> ready) {
    impl_->main_loop = g_main_loop_new(nullptr, FALSE);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, impl_.get());
    loop::post([this, ready = std::move(ready)] {
        if (!ready) return;
        // A failed start prints its error and ends with code 1. It quits the loop directly, so the
        // exit handler does not run in this case.
        if (auto st = ready(*this); !st) {
            std::fprintf(stderr, "%s\n", st.error().c_str());
            impl_->exit_code = 1;
            impl_->exiting = true;
            g_main_loop_quit(impl_->main_loop);
        }
    });
    // Quitting a loop that is not running yet has no lasting effect, so an exit requested earlier
    // is recognised by the flag, and the loop is never entered.
    if (!impl_->exiting) g_main_loop_run(impl_->main_loop);
    g_main_loop_unref(impl_->main_loop);
    impl_->main_loop = nullptr;
    return impl_->exit_code;
}

void Desktop::emit(std::string_view event, const nlohmann::json& payload) {
    std::string script = event_script(event, payload);
    // Everything is copied into the task, because it may run after the caller's event and payload
    // are gone. The script is built once and shared by all windows.
    auto deliver = [this, event = std::string(event), payload, script = std::move(script)] {
        for (auto& [label, window] : impl_->windows) window->dispatch_event(event, payload, script);
    };
    if (loop::on_loop_thread())
        deliver();
    else
        loop::post(std::move(deliver));
}

std::shared_ptr<Window> Desktop::window(std::string_view label) {
    auto it = impl_->windows.find(label);
    // A closed window is still in the map, so it is reported as missing here.
    if (it == impl_->windows.end() || it->second->destroyed) return nullptr;
    return it->second;
}

// The monitors are read on the loop thread, where GDK must be used, and the result is handed back
// to the calling thread.
util::Result<std::vector<Monitor>> Desktop::monitors() {
    return loop::call<std::vector<Monitor>>([]() -> util::Result<std::vector<Monitor>> { return display_monitors(); });
}

util::Result<std::optional<Monitor>> Desktop::primary_monitor() {
    return loop::call<std::optional<Monitor>>(
        []() -> util::Result<std::optional<Monitor>> { return display_primary_monitor(); });
}

std::chrono::steady_clock::time_point Desktop::now() { return std::chrono::steady_clock::now(); }

void Desktop::spawn_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    run_on_runtime_after(delay, std::move(task));
}

bool Desktop::thread_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    return run_on_thread_after(delay, std::move(task));
}

// Queued even when called on the loop thread, so a command that asks for an exit can finish before
// the clean-up begins.
void Desktop::exit(int code) {
    loop::post([this, code] { impl_->request_exit(code); });
}

}  // namespace shell
