// Shell facilities. Dialogs are shown without blocking the event loop; their replies come from
// the dialog's response.
#include "platform/shell/facilities.hpp"

#include "platform/shell/autostart.hpp"
#include "platform/shell/main_loop.hpp"
#include "platform/shell/text_file.hpp"

#include <filesystem>
#include <thread>

namespace shell {
namespace {

using nlohmann::json;

// An absent key, a value of another type and args that are not an object all give nullopt, so
// callers need no type checks of their own. An empty string counts as present.
std::optional<std::string> text_arg(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

util::Error missing(const char* key) { return util::err(std::string("missing or invalid argument ") + key); }

// Success carries no value, so the page receives JSON null; a failure passes its error on
// unchanged.
util::Result<json> status_reply(const util::Status& st) {
    if (!st) return util::err(st.error());
    return json(nullptr);
}

void message_dialog(WebWindow& caller, const json& args, Reply reply) {
    auto message = text_arg(args, "message");
    // Nothing has been built yet at this point, so a bad call is answered without any dialog
    // appearing.
    if (!message) return reply(missing("message"));
    std::string kind = text_arg(args, "kind").value_or("info");
    std::string buttons = text_arg(args, "buttons").value_or("Ok");
    // An unrecognised kind falls back to the information style instead of failing the call.
    GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
    auto ok_label = text_arg(args, "okLabel");
    auto cancel_label = text_arg(args, "cancelLabel");
    // Custom labels apply only to an OkCancel dialog that supplies both of them. With one label
    // missing, or with other buttons, the stock buttons are used and the labels are ignored.
    const bool labelled = buttons == "OkCancel" && ok_label && cancel_label;
    GtkButtonsType gtk_buttons = labelled               ? GTK_BUTTONS_NONE
                                 : buttons == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                                 : buttons == "YesNo"    ? GTK_BUTTONS_YES_NO
                                                         : GTK_BUTTONS_OK;
    // A hidden window is not used as the parent; the dialog then stands on its own.
    GtkWindow* parent = gtk_widget_get_visible(caller.widget()) ? GTK_WINDOW(caller.widget()) : nullptr;
    // The message goes in as an argument to "%s", so a percent sign in the page's text is shown as
    // it is and not read as a format directive.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, gtk_buttons, "%s",
                                               message->c_str());
    if (labelled) {
        // The custom buttons use the same response ids as GTK's stock pair, so the response
        // handler below needs no separate case for them.
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label->c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label->c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    if (auto title = text_arg(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // The dialog outlives this call, so the reply moves to the heap. The handler takes it back
    // into a unique_ptr, which frees it once the reply has run.
    auto* held = new Reply(std::move(reply));
    // Cancel, No and closing the dialog by its window frame all answer false; only OK and Yes
    // answer true.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                         // The handler has to destroy the dialog itself, since GTK leaves it open
                         // after a response. Destroying it also means no second response can reach
                         // the reply that is about to be freed.
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*r)(nlohmann::ordered_json(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES));
                     }),
                     held);
    gtk_widget_show(dialog);
    // Enter confirms, as the default button's look promises.
    if (labelled) gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK));
}

void save_dialog(WebWindow& caller, const json& args, Reply reply) {
    std::string title = text_arg(args, "title").value_or("Save");
    GtkWindow* parent = gtk_widget_get_visible(caller.widget()) ? GTK_WINDOW(caller.widget()) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks before an existing file is chosen, so an accepted path that already exists has been
    // confirmed by the user.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (auto def = text_arg(args, "defaultPath")) {
        std::filesystem::path p(*def);
        // A bare file name is proposed in the first folder the page may write to, so that
        // accepting the proposal saves where the write is allowed.
        std::optional<std::filesystem::path> folder;
        // With "/data/out/report.csv" the chooser opens in "/data/out" and proposes "report.csv".
        // With "report.csv" alone the folder comes from save_folder.
        if (p.is_absolute() && p.has_parent_path())
            folder = p.parent_path();
        else
            folder = save_folder(writable_roots());
        // Without a folder the chooser keeps its own starting place.
        if (folder) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
        // Only the last path component is proposed: a relative "sub/report.csv" loses its "sub"
        // and becomes "report.csv".
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
    // The contains check must come first, because operator[] on a const json must not be given a
    // key that is absent.
    if (args.is_object() && args.contains("filters") && args["filters"].is_array()) {
        for (const auto& f : args["filters"]) {
            // Malformed filter entries are passed over, so one bad entry does not cost the page
            // its dialog.
            if (!f.is_object()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            if (f.contains("name") && f["name"].is_string()) gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
            if (f.contains("extensions") && f["extensions"].is_array())
                for (const auto& ext : f["extensions"])
                    if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
            // The chooser takes over the new filter's floating reference, so nothing is released
            // here.
            gtk_file_chooser_add_filter(chooser, filter);
        }
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    auto* held = new Reply(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::unique_ptr<Reply> r(static_cast<Reply*>(data));
                         // Null is the answer for a cancelled or closed dialog, and also when the
                         // accepted choice has no local file name.
                         nlohmann::ordered_json result = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             // GTK returns a newly allocated string. Assigning it to the JSON
                             // value copies it, so it can be freed right after.
                             if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                 result = file;
                                 g_free(file);
                             }
                         }
                         // The file name must be read before this, as the chooser goes away here.
                         gtk_widget_destroy(GTK_WIDGET(d));
                         (*r)(std::move(result));
                     }),
                     held);
    gtk_widget_show(dialog);
}

// The link /proc/self/exe names the binary that is running, however it was started. If it can't be
// read, the bare program name is returned in its place.
std::filesystem::path own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("tessivane") : p;
}

// Synchronous facilities: the answer or an error text; none for a command not offered.
std::optional<util::Result<json>> run_sync(FacilityHost& host, WebWindow& caller, std::string_view cmd, const json& args) {
    const AppContext& ctx = host.context;
    if (cmd == "app|version") return json(ctx.version);
    // The shell's own version: that of the WebKitGTK it runs on.
    if (cmd == "app|shell_version")
        return json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                    "." + std::to_string(webkit_get_micro_version()));
    if (cmd == "app|identifier") return json(ctx.identifier);
    if (cmd == "window|set_title") {
        auto title = text_arg(args, "title");
        if (!title) return missing("title");
        return status_reply(caller.set_title(*title));
    }
    if (cmd == "window|start_dragging") return status_reply(caller.start_dragging());
    if (cmd == "window|title") {
        auto t = caller.title();
        if (!t) return util::err(t.error());
        return json(*t);
    }
    if (cmd == "window|is_visible") {
        auto v = caller.is_visible();
        if (!v) return util::err(v.error());
        return json(*v);
    }
    if (cmd == "window|scale_factor") {
        auto s = caller.scale_factor();
        if (!s) return util::err(s.error());
        return json(*s);
    }
    if (cmd == "window|inner_size") {
        auto s = caller.inner_size();
        if (!s) return util::err(s.error());
        return json{{"width", s->width}, {"height", s->height}};
    }
    if (cmd == "window|outer_position") {
        auto p = caller.outer_position();
        if (!p) return util::err(p.error());
        return json{{"x", p->x}, {"y", p->y}};
    }
    if (cmd == "event|emit") {
        auto event = text_arg(args, "event");
        if (!event) return missing("event");
        // args is known to be an object here, because text_arg found "event" in it; value() would
        // throw on anything else. A missing payload is sent as null.
        host.shell.emit(*event, args.value("payload", json()));
        return json(nullptr);
    }
    // Subscriptions belong to the calling window, so a page changes only its own.
    if (cmd == "event|listen" || cmd == "event|unlisten") {
        auto event = text_arg(args, "event");
        if (!event) return missing("event");
        if (cmd == "event|listen")
            caller.listen(*event);
        else
            caller.unlisten(*event);
        return json(nullptr);
    }
    if (cmd == "fs|write_text_file") {
        auto path = text_arg(args, "path");
        if (!path) return missing("path");
        auto contents = text_arg(args, "contents");
        if (!contents) return missing("contents");
        // The page's path is passed along with the writable roots, the same list from which the
        // save dialog picks its default folder. Empty contents are accepted, as only a missing or
        // non-string value is refused above.
        return status_reply(write_text_file(*path, *contents, writable_roots()));
    }
    if (cmd == "autostart|enable") return status_reply(autostart::enable(ctx.identifier, ctx.product_name, own_executable()));
    if (cmd == "autostart|disable") return status_reply(autostart::disable(ctx.identifier));
    if (cmd == "autostart|is_enabled") return json(autostart::is_enabled(ctx.identifier));
    // Nullopt means the command is unknown, which the caller reports differently from a known
    // command that failed.
    return std::nullopt;
}

// The updater's work (a feed request, a download) runs on a thread of its own; its progress goes
// to the calling page under the channel name it gave.
void run_updater(FacilityHost& host, WebWindow& caller, std::string_view command, const json& args, Reply reply) {
    if (!host.context.updater) return reply(util::err("the updater is not available"));
    std::string channel = text_arg(args, "channel").value_or("updater-progress");
    // The window may close while a download is still running. A weak pointer lets it go, and later
    // progress is then dropped.
    std::weak_ptr<WebWindow> weak = caller.shared_from_this();
    // This is called on the updater's thread, so it only builds the script there and posts it to
    // the event loop, where the window is looked up. The replace handler substitutes invalid UTF-8
    // in an event, where the default would throw.
    auto progress = [weak, channel](const json& event) {
        std::string script = "window.__TESSIVANE__&&window.__TESSIVANE__._dispatch(" + json(channel).dump() + "," +
                             event.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
        loop::post([weak, script = std::move(script)]() mutable {
            if (auto w = weak.lock()) w->dispatch_script(std::move(script));
        });
    };
    // command is a view and args a reference, both possibly gone before the thread finishes, so
    // the thread holds copies. The final reply is made on this thread too, not on the event loop.
    std::thread([updater = host.context.updater, command = std::string(command), args, progress, reply]() {
        auto r = updater(command, args, progress);
        if (!r) return reply(util::err(r.error()));
        reply(nlohmann::ordered_json(std::move(r).value()));
    }).detach();
}

}  // namespace

void run_shell_command(FacilityHost& host, WebWindow& caller, std::string_view name, std::string_view cmd,
                       const json& args, Reply reply) {
    // The prefix "updater|" is 8 characters long, so "updater|check" reaches the updater as
    // "check".
    if (cmd.starts_with("updater|")) return run_updater(host, caller, cmd.substr(8), args, std::move(reply));
    if (cmd == "dialog|message") return message_dialog(caller, args, std::move(reply));
    if (cmd == "dialog|save") return save_dialog(caller, args, std::move(reply));
    if (cmd == "process|exit") {
        int code = 0;
        // A code that is absent or not an integer, such as "1" or 1.5, leaves the exit status at
        // 0.
        if (args.is_object() && args.contains("code") && args["code"].is_number_integer()) code = args["code"].get<int>();
        // The reply goes out first, because the process may be gone once exit is called.
        reply(nlohmann::ordered_json(nullptr));
        host.exit(code);
        return;
    }
    if (cmd == "process|restart") {
        reply(nlohmann::ordered_json(nullptr));
        host.restart();
        return;
    }
    // The result has two layers: an empty optional is a command not offered, and an error inside
    // it is a command that ran and failed.
    auto r = run_sync(host, caller, cmd, args);
    if (!r) return reply(util::err("shell command " + std::string(name) + " is not allowed"));
    if (!*r) return reply(util::err(r->error()));
    reply(nlohmann::ordered_json(r->value()));
}

}  // namespace shell
