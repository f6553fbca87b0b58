// The model id rule.
#include "models/model_id.hpp"

namespace models {

// Checks an id character by character against an ASCII allowlist, so "a.b", "a/b" and ".." all
// fail.
bool is_valid_model_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace models
