// save_settings' merge: the translation and recognition sections by their own rules, then every
// other key as a free section of that name, fixed keys excepted.
#include "config/patch.hpp"

#include "config/log.hpp"
#include "config/store.hpp"
#include "util/json_read.hpp"

#include <set>
#include <string>

namespace config {
namespace {

using nlohmann::json;

// The stored section when it is an object, else an empty one.
json stored_section(const Settings& s, const std::string& name) {
    // The section comes back as a copy, so edits reach the record only when the caller assigns it
    // back to extra.
    auto it = s.extra.find(name);
    if (it != s.extra.end() && it->second.is_object()) return it->second;
    return json::object();
}

// A missing key and a value that is not an object both give nullptr, while a key holding null
// gives a valid pointer. The pointer leads into v, so v must outlive it.
const json* member(const json& v, const std::string& key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A value of the wrong type counts as missing: {"provider": 5} yields the fallback. An empty
// string is still a string and is kept.
std::string text_or(const json& v, const std::string& key, const std::string& fallback) {
    const json* m = member(v, key);
    return m && m->is_string() ? m->get<std::string>() : fallback;
}

}  // namespace

// Starts from the stored section, so the objects of providers not named in this patch survive. A
// missing provider becomes "none" here, whatever was stored.
void merge_translation_section(Settings& s, const json& n) {
    std::string provider = text_or(n, "provider", "none");
    std::string target = text_or(n, "target_language", "zh-CN");
    json section = stored_section(s, "translation");
    section["provider"] = provider;
    section["target_language"] = target;
    if (provider != "none") {
        if (const json* obj = member(n, provider); obj && obj->is_object()) {
            // The provider's object is replaced whole, and its target_language is forced to the
            // section's. With target "ja", {"k": 1} is stored as {"k": 1, "target_language":
            // "ja"}.
            json copy = *obj;
            copy["target_language"] = target;
            section[provider] = std::move(copy);
        }
    }
    s.extra["translation"] = std::move(section);
}

void merge_asr_section(Settings& s, const json& n) {
    json section = stored_section(s, "asr");
    // The patch wins, then the stored provider, then "faster_whisper", so a patch that changes
    // only the language keeps the provider.
    std::string provider = text_or(n, "provider", text_or(section, "provider", "faster_whisper"));
    section["provider"] = provider;

    if (provider == "faster_whisper") {
        if (const json* m = member(n, "model"); m && m->is_string()) section["model"] = *m;
    } else if (provider == "tessivane_gateway") {
        if (const json* m = member(n, "tessivane_gateway"); m && m->is_object()) {
            // operator[] adds a null when the key is missing; the next line turns that, or any
            // other non-object, into an object that can take keys.
            json& stored = section["tessivane_gateway"];
            if (!stored.is_object()) stored = json::object();
            // Merged key by key, unlike the providers below: stored {"a": 1, "b": 2} with {"b": 3}
            // gives {"a": 1, "b": 3}.
            for (auto it = m->begin(); it != m->end(); ++it) stored[it.key()] = it.value();
        }
    } else {
        static const std::set<std::string> whole = {"openai_whisper", "openai_realtime", "mistral", "xunfei"};
        // The object lives under "azure", while section["provider"] keeps the full
        // "azure_streaming".
        std::string key = provider == "azure_streaming" ? "azure" : provider;
        if (whole.count(key) || key == "azure") {
            if (const json* m = member(n, key); m && m->is_object()) section[key] = *m;
        }
    }
    if (const json* m = member(n, "language"); m && m->is_string()) section["language"] = *m;
    if (const json* m = member(n, "vad")) section["vad"] = *m;
    s.extra["asr"] = std::move(section);
}

util::Status apply_settings_patch(const json& patch, std::optional<std::uint32_t> retention) {
    // Refused before any copy is made: the file could not hold it, and copies recurse.
    if (util::json::nesting_depth(patch) > util::json::max_readable_depth())
        return util::err("settings nested deeper than " + std::to_string(util::json::max_readable_depth()) +
                         " levels cannot be saved");
    // Held until the function returns, so reading, merging and writing form one step for everyone
    // who takes this lock.
    auto guard = lock_settings();
    Settings s = read_settings_file();
    merge_settings_patch(s, patch, retention);
    return write_settings_file(s);
}

void merge_settings_patch(Settings& s, const json& patch, std::optional<std::uint32_t> retention) {
    // Without a "translation" key, a patch with a top-level "provider" is itself read as the
    // translation object. When both are present, the top-level one is ignored.
    if (const json* t = member(patch, "translation"))
        merge_translation_section(s, *t);
    else if (member(patch, "provider"))
        merge_translation_section(s, patch);
    if (const json* a = member(patch, "asr")) merge_asr_section(s, *a);
    if (retention) s.history_retention_days = *retention;
    if (const json* l = member(patch, "language"); l && l->is_string()) s.language = l->get<std::string>();

    if (patch.is_object()) {
        // Keys dealt with above or dropped without a log line. Retention comes only from the
        // argument, so history_retention_days inside the patch has no effect.
        static const std::set<std::string> handled = {"asr",      "extra",       "provider",
                                                      "language", "translation", "history_retention_days"};
        for (auto it = patch.begin(); it != patch.end(); ++it) {  // json keeps keys in byte order
            const std::string& key = it.key();
            if (handled.count(key)) continue;
            // A free section beside a fixed key of the same name would make the file unreadable.
            if (is_fixed_settings_key(key)) {
                log_info("SETTINGS", "save_settings skipped fixed key: " + key);
                continue;
            }
            log_info("SETTINGS", "save_settings passthrough key: " + key);
            // A free section is replaced whole, not merged, and null is stored as null.
            s.extra[key] = it.value();
        }
    }
}

}  // namespace config
