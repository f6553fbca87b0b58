// The settings record's strict reader and its writers. A section is an object (its own keys by
// type, unknown keys skipped) or an array of its values in key order.
#include "config/settings.hpp"

#include "util/json_read.hpp"
#include "util/json_write.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

namespace config {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace uj = util::json;

// Turns settings text into a Settings record and back, refusing text of the wrong shape instead of
// repairing it. parse_settings parses, then read_top checks the fixed keys listed here, passes
// each section to read_section with that section's field table, and keeps other top-level keys in
// extra. record_value goes the other way, for the file text and for plain JSON. The subtitle style
// functions use the same table and writer for a style alone. A new fixed key belongs in this list,
// in read_top and in record_value; listed but not read, its value would be lost, because extra
// leaves out fixed keys.
constexpr std::array<std::string_view, 12> kFixedKeys = {
    "language",        "overlay",        "provider",
    "audio",           "ipc",            "subtitle_style",
    "subtitle_window", "window_locked",  "settings_panel",
    "history_retention_days", "onboarding_completed", "onboarding_step"};

// One field of a section: its key, how to read a value into the record, whether it may be missing.
template <typename T>
struct Field {
    // Only a view: the tables below pass string literals, which live as long as the program.
    std::string_view key;
    // Assigns the member only after the value was read successfully. Its error does not name the
    // field; read_section puts the section and key in front.
    std::function<util::Status(T&, const json&)> read;
    bool required = false;
};

// V is deduced from the member pointer, so changing an integer member's type in the record also
// changes the type asked of get_int.
template <typename T, typename V>
Field<T> int_field(std::string_view key, V T::*member) {
    return {key, [member](T& t, const json& v) -> util::Status {
                auto r = uj::get_int<V>(v);
                if (!r) return util::err(r.error());
                t.*member = *r;
                return {};
            }};
}
template <typename T>
Field<T> bool_field(std::string_view key, bool T::*member) {
    return {key, [member](T& t, const json& v) -> util::Status {
                auto r = uj::get_bool(v);
                if (!r) return util::err(r.error());
                t.*member = *r;
                return {};
            }};
}
template <typename T>
Field<T> string_field(std::string_view key, std::string T::*member, bool required = false) {
    return {key,
            [member](T& t, const json& v) -> util::Status {
                auto r = uj::get_string(v);
                if (!r) return util::err(r.error());
                t.*member = std::move(*r);
                return {};
            },
            required};
}

// The order of this table is also the order of the array form, so inserting a field in the middle
// would shift the meaning of stored arrays. Both device names are required: ["mic"] fails with
// output_device missing, while ["mic", "spk"] is accepted and leaves the rest at their defaults.
const std::vector<Field<AudioSettings>>& audio_fields() {
    static const std::vector<Field<AudioSettings>> f = {
        string_field("input_device", &AudioSettings::input_device, true),
        string_field("output_device", &AudioSettings::output_device, true),
        string_field("capture_mode", &AudioSettings::capture_mode),
        int_field("channels", &AudioSettings::channels),
        bool_field("input_device_chosen", &AudioSettings::input_device_chosen),
        bool_field("output_device_chosen", &AudioSettings::output_device_chosen)};
    return f;
}
// With one required field, the array form must hold exactly one value: [] lacks url and two values
// are too many.
const std::vector<Field<IpcSettings>>& ipc_fields() {
    static const std::vector<Field<IpcSettings>> f = {string_field("url", &IpcSettings::url, true)};
    return f;
}
// Nothing is required, so {} and [] both give the default style. The keys must match those
// style_value writes, because merge_subtitle_style writes a style and reads it back through this
// table.
const std::vector<Field<SubtitleStyle>>& style_fields() {
    using S = SubtitleStyle;
    static const std::vector<Field<S>> f = {
        int_field("font_size", &S::font_size),
        string_field("font_color", &S::font_color),
        bool_field("show_source", &S::show_source),
        bool_field("show_translated", &S::show_translated),
        int_field("hide_delay_ms", &S::hide_delay_ms),
        int_field("bg_opacity", &S::bg_opacity),
        int_field("position_x", &S::position_x),
        int_field("position_y", &S::position_y),
        bool_field("position_migrated", &S::position_migrated),
        bool_field("multi_line_enabled", &S::multi_line_enabled),
        int_field("multi_line_count", &S::multi_line_count)};
    return f;
}
// Sizes are read as they stand; the limits are applied separately by clamp_subtitle_window.
const std::vector<Field<SubtitleWindow>>& window_fields() {
    static const std::vector<Field<SubtitleWindow>> f = {
        int_field("width", &SubtitleWindow::width), int_field("height", &SubtitleWindow::height)};
    return f;
}
const std::vector<Field<SettingsPanel>>& panel_fields() {
    static const std::vector<Field<SettingsPanel>> f = {
        int_field("x", &SettingsPanel::x), int_field("y", &SettingsPanel::y),
        int_field("width", &SettingsPanel::width), int_field("height", &SettingsPanel::height)};
    return f;
}

// A parsed object holds one value per key, so repeats can be seen only in the parser's list. The
// parent is the path of enclosing keys: empty for the top level, {"audio"} for a field of audio.
bool is_duplicated(const std::vector<uj::DuplicateKey>& dups, const std::vector<std::string>& parent,
                   std::string_view key) {
    for (const auto& d : dups)
        if (d.parent == parent && d.key == key) return true;
    return false;
}

// Reads a section from an object or an array; `start` holds the defaults of missing values.
template <typename T>
util::Result<T> read_section(std::string_view name, const json& v, const std::vector<Field<T>>& fields,
                             T start, const std::vector<uj::DuplicateKey>& dups) {
    std::string where(name);
    if (v.is_object()) {
        for (const auto& f : fields) {
            // Only keys in the table are checked, so a repeated unknown key does not fail the
            // section.
            if (is_duplicated(dups, {where}, f.key))
                return util::err("duplicate field `" + std::string(f.key) + "` in " + where);
            auto it = v.find(std::string(f.key));
            if (it == v.end()) {
                if (f.required) return util::err("missing field `" + std::string(f.key) + "` in " + where);
                continue;
            }
            // start is this function's own copy, so values already read into it vanish with the
            // error and the caller never sees a half-read section.
            if (auto s = f.read(start, *it); !s)
                return util::err(where + "." + std::string(f.key) + ": " + s.error());
        }
        return start;
    }
    if (v.is_array()) {
        if (v.size() > fields.size())
            return util::err(where + ": array of " + std::to_string(v.size()) + " values, expected at most " +
                             std::to_string(fields.size()));
        for (size_t i = 0; i < fields.size(); ++i) {
            const auto& f = fields[i];
            // A short array ends early: for settings_panel, [10, 20] sets x and y and leaves width
            // and height as start had them.
            if (i >= v.size()) {
                if (f.required) return util::err("missing field `" + std::string(f.key) + "` in " + where);
                continue;
            }
            if (auto s = f.read(start, v[i]); !s)
                return util::err(where + "." + std::string(f.key) + ": " + s.error());
        }
        return start;
    }
    // Null ends up here too, so "audio": null is an error and not a request for defaults.
    return util::err(where + ": invalid type: " + std::string(v.type_name()) + ", expected an object");
}

// Fills s as it goes and stops at the first error, so after a failure s is partly filled and must
// be dropped, as parse_settings does.
util::Status read_top(Settings& s, const json& root, const std::vector<uj::DuplicateKey>& dups) {
    if (!root.is_object())
        return util::err(std::string("invalid type: ") + root.type_name() + ", expected an object");
    for (auto key : kFixedKeys)
        if (is_duplicated(dups, {}, key)) return util::err("duplicate field `" + std::string(key) + "`");

    auto field = [&](std::string_view key) -> const json* {
        auto it = root.find(std::string(key));
        return it == root.end() ? nullptr : &*it;
    };
    // All five are checked before any value is read; str and the audio and ipc reads below
    // dereference field() without a test and rely on this.
    for (auto key : {"language", "overlay", "provider", "audio", "ipc"})
        if (!field(key)) return util::err("missing field `" + std::string(key) + "`");

    auto str = [&](std::string_view key, std::string& out) -> util::Status {
        auto r = uj::get_string(*field(key));
        if (!r) return util::err(std::string(key) + ": " + r.error());
        out = std::move(*r);
        return {};
    };
    // A missing key leaves out as it was, which makes these flags optional, unlike the strings
    // read by str.
    auto boolean = [&](std::string_view key, bool& out) -> util::Status {
        const json* v = field(key);
        if (!v) return {};
        auto r = uj::get_bool(*v);
        if (!r) return util::err(std::string(key) + ": " + r.error());
        out = *r;
        return {};
    };

    if (auto st = str("language", s.language); !st) return st;
    if (auto st = boolean("overlay", s.overlay); !st) return st;
    if (auto st = str("provider", s.provider); !st) return st;

    auto audio = read_section("audio", *field("audio"), audio_fields(), AudioSettings{}, dups);
    if (!audio) return util::err(audio.error());
    s.audio = std::move(*audio);
    auto ipc = read_section("ipc", *field("ipc"), ipc_fields(), IpcSettings{}, dups);
    if (!ipc) return util::err(ipc.error());
    s.ipc = std::move(*ipc);
    if (const json* v = field("subtitle_style")) {
        auto r = read_section("subtitle_style", *v, style_fields(), SubtitleStyle{}, dups);
        if (!r) return util::err(r.error());
        s.subtitle_style = std::move(*r);
    }
    if (const json* v = field("subtitle_window")) {
        auto r = read_section("subtitle_window", *v, window_fields(), SubtitleWindow{}, dups);
        if (!r) return util::err(r.error());
        s.subtitle_window = *r;
    }
    if (auto st = boolean("window_locked", s.window_locked); !st) return st;
    if (const json* v = field("settings_panel")) {
        // These defaults fill gaps inside a section that is present. When the whole section is
        // missing, the record keeps its own initial panel.
        auto r = read_section("settings_panel", *v, panel_fields(), SettingsPanel{0, 0, 760, 640}, dups);
        if (!r) return util::err(r.error());
        s.settings_panel = *r;
    }
    if (const json* v = field("history_retention_days")) {
        auto r = uj::get_int<std::uint32_t>(*v);
        if (!r) return util::err("history_retention_days: " + r.error());
        s.history_retention_days = *r;
    }
    if (auto st = boolean("onboarding_completed", s.onboarding_completed); !st) return st;
    // Null means no step, the form record_value writes for an empty one, so an unset step survives
    // saving and loading.
    if (const json* v = field("onboarding_step"); v && !v->is_null()) {
        auto r = uj::get_int<std::uint8_t>(*v);
        if (!r) return util::err("onboarding_step: " + r.error());
        s.onboarding_step = *r;
    }
    // Unknown top-level keys are kept with their values unchanged, so saving the record does not
    // lose sections this reader knows nothing about.
    for (auto it = root.begin(); it != root.end(); ++it)
        if (!is_fixed_settings_key(it.key())) s.extra[it.key()] = it.value();
    return {};
}

// ordered_json keeps the order of these assignments, while plain json sorts its keys.
template <typename J>
J style_value(const SubtitleStyle& st) {
    J o = J::object();
    o["font_size"] = st.font_size;
    o["font_color"] = st.font_color;
    o["show_source"] = st.show_source;
    o["show_translated"] = st.show_translated;
    o["hide_delay_ms"] = st.hide_delay_ms;
    o["bg_opacity"] = st.bg_opacity;
    o["position_x"] = st.position_x;
    o["position_y"] = st.position_y;
    o["position_migrated"] = st.position_migrated;
    o["multi_line_enabled"] = st.multi_line_enabled;
    o["multi_line_count"] = st.multi_line_count;
    return o;
}

// The fixed keys in declaration order; J decides the key order of the written objects.
template <typename J>
J record_value(const Settings& s) {
    J o = J::object();
    o["language"] = s.language;
    o["overlay"] = s.overlay;
    o["provider"] = s.provider;
    J audio = J::object();
    audio["input_device"] = s.audio.input_device;
    audio["output_device"] = s.audio.output_device;
    audio["capture_mode"] = s.audio.capture_mode;
    audio["channels"] = s.audio.channels;
    // Written only when true; a false flag leaves no key behind.
    if (s.audio.input_device_chosen) audio["input_device_chosen"] = true;
    if (s.audio.output_device_chosen) audio["output_device_chosen"] = true;
    o["audio"] = std::move(audio);
    J ipc = J::object();
    ipc["url"] = s.ipc.url;
    o["ipc"] = std::move(ipc);
    o["subtitle_style"] = style_value<J>(s.subtitle_style);
    J win = J::object();
    win["width"] = s.subtitle_window.width;
    win["height"] = s.subtitle_window.height;
    o["subtitle_window"] = std::move(win);
    o["window_locked"] = s.window_locked;
    J panel = J::object();
    panel["x"] = s.settings_panel.x;
    panel["y"] = s.settings_panel.y;
    panel["width"] = s.settings_panel.width;
    panel["height"] = s.settings_panel.height;
    o["settings_panel"] = std::move(panel);
    o["history_retention_days"] = s.history_retention_days;
    o["onboarding_completed"] = s.onboarding_completed;
    // Both branches are wrapped in J because the conditional needs one common type. The key is
    // written even when there is no step.
    o["onboarding_step"] = s.onboarding_step ? J(*s.onboarding_step) : J(nullptr);
    // The check matters because a fixed name in extra would overwrite the value assigned above.
    // Free sections are stored as plain json, so their inner keys come out sorted even in the
    // ordered file.
    for (const auto& [key, value] : s.extra)
        if (!is_fixed_settings_key(key)) o[key] = J(value);
    return o;
}

}  // namespace

// A device name can be stored without having been chosen; then the result is empty. The static
// string lets both cases return a reference, but the one to input_device is valid only as long as
// this record.
const std::string& AudioSettings::chosen_input() const {
    static const std::string none;
    return input_device_chosen ? input_device : none;
}

const std::string& AudioSettings::chosen_output() const {
    static const std::string none;
    return output_device_chosen ? output_device : none;
}

// An exact, case-sensitive comparison. The reader, the writer and merge_settings_patch all use it,
// so they agree on which names may be free sections.
bool is_fixed_settings_key(std::string_view key) {
    for (auto k : kFixedKeys)
        if (k == key) return true;
    return false;
}

// Syntax errors come from parse_strict, shape errors from read_top. The list of duplicates has to
// travel along with the value, since the value alone no longer shows them.
util::Result<Settings> parse_settings(std::string_view text) {
    auto parsed = uj::parse_strict(text);
    if (!parsed) return util::err(parsed.error());
    Settings s;
    if (auto st = read_top(s, parsed->value, parsed->duplicates); !st) return util::err(st.error());
    return s;
}

util::Result<std::string> settings_to_text(const Settings& s) {
    // The file's own object is one level: a deeper section would be saved and then refused by the
    // next load, which sets the whole file aside.
    for (const auto& [key, value] : s.extra)
        if (1 + uj::nesting_depth(value) > uj::max_readable_depth())
            return util::err("section " + key + " nests deeper than " + std::to_string(uj::max_readable_depth()) +
                             " levels");
    return uj::write_pretty(record_value<ordered_json>(s));
}

// Plain json sorts the keys, so record_value's order is not kept here. The depth limit is checked
// only for the file text.
util::Result<json> settings_to_json(const Settings& s) { return record_value<json>(s); }

// Fields missing from the value take the defaults of SubtitleStyle, not those of a stored style;
// merge_subtitle_style is the one that keeps stored values. No duplicates can be reported, as the
// value is already parsed.
util::Result<SubtitleStyle> subtitle_style_from_json(const json& value) {
    return read_section("subtitle_style", value, style_fields(), SubtitleStyle{}, {});
}

ordered_json subtitle_style_to_json(const SubtitleStyle& style) {
    return style_value<ordered_json>(style);
}

// Lays the partial over the complete stored style and reads the result strictly. {"font_size": 30}
// changes that one field; one value of a wrong type refuses the whole change, and stored is
// untouched either way. Unknown keys are skipped by the reader, and a partial that is not an
// object gives the stored style back.
util::Result<SubtitleStyle> merge_subtitle_style(const SubtitleStyle& stored, const json& partial) {
    json merged = style_value<json>(stored);
    if (partial.is_object())
        for (auto it = partial.begin(); it != partial.end(); ++it) merged[it.key()] = it.value();
    auto r = subtitle_style_from_json(merged);
    if (!r) return util::err("invalid subtitle style: " + r.error());
    return r;
}

// Limits width to 320..1200 and height to 80..400 in place, and returns true when either changed.
// 1500 x 60 becomes 1200 x 80 and gives true; 800 x 200 stays and gives false.
bool clamp_subtitle_window(SubtitleWindow& w) {
    SubtitleWindow before = w;
    w.width = std::clamp<std::uint32_t>(w.width, 320, 1200);
    w.height = std::clamp<std::uint32_t>(w.height, 80, 400);
    return !(before == w);
}

}  // namespace config
