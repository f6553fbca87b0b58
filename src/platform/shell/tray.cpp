// AppIndicator tray: a GtkMenu exported over D-Bus (dbusmenu), the item's title as its tooltip and
// the application's default window icon, written as a PNG where the tray host can load it.
#include "platform/shell/tray.hpp"

#include "platform/gobject_ref.hpp"
#include "util/fs.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

// TESSIVANE_WITHOUT_APPINDICATOR builds the tray as a build without the library has it (the
// start-up tests use such a build of the program).
#if __has_include(<libayatana-appindicator/app-indicator.h>) && !defined(TESSIVANE_WITHOUT_APPINDICATOR)
#include <libayatana-appindicator/app-indicator.h>
#define TESSIVANE_HAVE_APPINDICATOR 1
#endif

namespace shell {
namespace {

struct ItemData {
    std::string id;
    std::function<void(const std::string&)>* on_menu;
};

class IndicatorTray final : public Tray {
public:
    IndicatorTray(GtkWidget* menu, std::function<void(const std::string&)> on_menu)
        : on_menu_(std::move(on_menu)), menu_(menu) {}

    std::function<void(const std::string&)>* handler() { return &on_menu_; }
    void set_indicator(GObject* indicator) { indicator_.reset(indicator); }

private:
    // Released in reverse: the indicator (which holds the menu), the menu, then the handler its
    // items point to.
    std::function<void(const std::string&)> on_menu_;
    platform::GObjectRef<GtkWidget> menu_;
    platform::GObjectRef<GObject> indicator_;
};

#ifdef TESSIVANE_HAVE_APPINDICATOR
void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    (*item->on_menu)(item->id);
}

void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

struct IconFile {
    std::string dir;
    std::string name;
};

// AppIndicator names icons, it does not carry pixels: the default window icon goes to
// <runtime dir>/<app id>/tray/<app id>.png, which the item announces as its icon theme path.
// Nothing when the application has no default icon or the file cannot be written.
std::optional<IconFile> write_icon_file(const std::string& app_id) {
    GList* icons = gtk_window_get_default_icon_list();
    if (!icons) return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    bool saved = gdk_pixbuf_save_to_buffer(GDK_PIXBUF(icons->data), &buffer, &size, "png", nullptr, nullptr);
    g_list_free(icons);
    if (!saved) return std::nullopt;
    const std::string png(buffer, size);
    g_free(buffer);
    const auto dir = std::filesystem::path(g_get_user_runtime_dir()) / app_id / "tray";
    // Replaced by a rename: another instance sees a whole icon.
    if (!util::create_private_dirs(dir) || !util::replace_file(dir / (app_id + ".png"), png)) return std::nullopt;
    return IconFile{dir.string(), app_id};
}
#endif

}  // namespace

util::Result<std::unique_ptr<Tray>> make_tray(std::string_view app_id, std::string_view tooltip,
                                              const std::vector<TrayEntry>& entries,
                                              std::function<void(const std::string&)> on_menu) {
#ifdef TESSIVANE_HAVE_APPINDICATOR
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return util::err("failed to create the tray menu");
    g_object_ref_sink(menu);
    auto tray = std::make_unique<IndicatorTray>(menu, std::move(on_menu));
    for (const auto& entry : entries) {
        GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(entry.label.c_str());
        if (!item) return util::err("failed to create the tray menu item '" + entry.id + "'");
        if (!entry.id.empty())
            g_signal_connect_data(item, "activate", G_CALLBACK(on_activate),
                                  new ItemData{entry.id, tray->handler()}, free_item, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    const std::string id(app_id);
    const auto icon = write_icon_file(id);
    AppIndicator* indicator = app_indicator_new(id.c_str(), icon ? icon->name.c_str() : "",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return util::err("failed to create the tray icon");
    tray->set_indicator(G_OBJECT(indicator));
    if (icon) app_indicator_set_icon_theme_path(indicator, icon->dir.c_str());
    const std::string title(tooltip);
    app_indicator_set_title(indicator, title.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(std::move(tray));
#else
    (void)app_id;
    (void)tooltip;
    (void)entries;
    (void)on_menu;
    return util::err("this build has no tray support");
#endif
}

}  // namespace shell
