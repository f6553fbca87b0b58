// The speech models folder under the application folder, and the model id rule.
#include "models/models_dir.hpp"

#include "config/store.hpp"

namespace models {

std::filesystem::path models_dir() { return config::app_data_dir() / "models"; }

bool is_valid_model_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace models
