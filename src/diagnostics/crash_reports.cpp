// The crash-report switch, read from the free settings key.
#include "diagnostics/crash_reports.hpp"

#include "config/store.hpp"

namespace diagnostics {

bool crash_reports_enabled() {
    const config::Settings settings = config::load_settings();
    auto it = settings.extra.find("crash_reports_enabled");
    if (it == settings.extra.end() || !it->second.is_boolean()) return true;
    return it->second.get<bool>();
}

}  // namespace diagnostics
