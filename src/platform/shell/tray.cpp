// AppIndicator tray: a GtkMenu exported over D-Bus (dbusmenu) and the item's title as its tooltip.
#include "platform/shell/tray.hpp"

#include <gtk/gtk.h>

#if __has_include(<libayatana-appindicator/app-indicator.h>)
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
    IndicatorTray(GtkWidget* menu, GObject* indicator, std::function<void(const std::string&)> on_menu)
        : menu_(menu), indicator_(indicator), on_menu_(std::move(on_menu)) {}
    ~IndicatorTray() override {
        if (indicator_) g_object_unref(indicator_);
        if (menu_) g_object_unref(menu_);
    }
    IndicatorTray(const IndicatorTray&) = delete;
    IndicatorTray& operator=(const IndicatorTray&) = delete;

    std::function<void(const std::string&)>* handler() { return &on_menu_; }
    void set_indicator(GObject* indicator) { indicator_ = indicator; }

private:
    GtkWidget* menu_;
    GObject* indicator_;
    std::function<void(const std::string&)> on_menu_;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemData*>(data);
    (*item->on_menu)(item->id);
}

void free_item(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

}  // namespace

util::Result<std::unique_ptr<Tray>> make_tray(std::string_view app_id, std::string_view tooltip,
                                              const std::vector<TrayEntry>& entries,
                                              std::function<void(const std::string&)> on_menu) {
#ifdef TESSIVANE_HAVE_APPINDICATOR
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return util::err("failed to create the tray menu");
    g_object_ref_sink(menu);
    auto tray = std::make_unique<IndicatorTray>(menu, nullptr, std::move(on_menu));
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
    AppIndicator* indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) return util::err("failed to create the tray icon");
    tray->set_indicator(G_OBJECT(indicator));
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
