// The tray icon with its menu, as a StatusNotifier item through AppIndicator. Where no tray host
// runs the item simply stays unseen; that is not an error.
#pragma once

#include "util/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One menu entry; an entry without an id is a separator.
struct TrayEntry {
    std::string id;
    std::string label;
};

class Tray {
public:
    virtual ~Tray() = default;
};

// Builds the menu (items in order, all enabled, no accelerators) and the tray item with its
// tooltip. `on_menu` receives the id of an activated item on the event-loop thread. Call there,
// after GTK is up.
util::Result<std::unique_ptr<Tray>> make_tray(std::string_view app_id, std::string_view tooltip,
                                              const std::vector<TrayEntry>& entries,
                                              std::function<void(const std::string&)> on_menu);

}  // namespace shell
