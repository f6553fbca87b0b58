// Shortcut parsing and normalisation; the error texts are shown to the user as they stand.
#include "app/shortcut_parse.hpp"

#include "util/utf8.hpp"

#include <array>
#include <bit>
#include <optional>
#include <string>
#include <vector>

namespace app {
namespace {

// Turns a shortcut typed as text into a chord plus one canonical spelling, or into an error for
// the user. parse_shortcut_chord splits the text at '+', resolves the leading segments with
// modifier_form and the last with key_of, lets taken_from_others refuse chords that other programs
// need, and then rebuilds the text. Names match without regard to ASCII case because both sides
// are upper-cased first. For example, " ctrl + shift + a " becomes "Ctrl+Shift+A". The settings
// readers at the end only fetch stored text and do not parse it.
std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// form is the spelling written back to the user, bit the mask in the chord. Two forms can share a
// bit: "Ctrl" and "CmdOrCtrl" both set C::Ctrl.
struct ModifierName {
    const char* form;
    unsigned bit;
};

// Expects upper-cased input; nullopt means the word is not a modifier, which the parser then
// treats as a possible key.
std::optional<ModifierName> modifier_form(const std::string& upper) {
    using C = shell::Chord;
    // The array size has to match the number of rows: a spare row would hold a null name, and
    // comparing a string with that is undefined.
    static const std::array<std::pair<const char*, ModifierName>, 14> table{{
        {"CTRL", {"Ctrl", C::Ctrl}},
        {"CONTROL", {"Ctrl", C::Ctrl}},
        {"SHIFT", {"Shift", C::Shift}},
        {"ALT", {"Alt", C::Alt}},
        {"OPTION", {"Alt", C::Alt}},
        {"SUPER", {"Super", C::Super}},
        {"META", {"Super", C::Super}},
        {"CMD", {"Super", C::Super}},
        {"COMMAND", {"Super", C::Super}},
        {"WIN", {"Super", C::Super}},
        {"CMDORCTRL", {"CmdOrCtrl", C::Ctrl}},
        {"CMDORCONTROL", {"CmdOrCtrl", C::Ctrl}},
        {"COMMANDORCTRL", {"CmdOrCtrl", C::Ctrl}},
        {"COMMANDORCONTROL", {"CmdOrCtrl", C::Ctrl}},
    }};
    for (const auto& [name, modifier] : table)
        if (upper == name) return modifier;
    return std::nullopt;
}

// Read in both directions: key_of goes from name to key, shortcut_key_name from key to name.
struct NamedKey {
    const char* name;
    shell::Key key;
};

// The keys that have a name, as the grammar writes them.
constexpr std::array<NamedKey, 20> NAMED_KEYS{{
    {"Space", shell::Key::Space},
    {"Tab", shell::Key::Tab},
    {"Enter", shell::Key::Enter},
    {"Escape", shell::Key::Escape},
    {"Backspace", shell::Key::Backspace},
    {"Delete", shell::Key::Delete},
    {"Insert", shell::Key::Insert},
    {"Home", shell::Key::Home},
    {"End", shell::Key::End},
    {"PageUp", shell::Key::PageUp},
    {"PageDown", shell::Key::PageDown},
    {"Up", shell::Key::Up},
    {"Down", shell::Key::Down},
    {"Left", shell::Key::Left},
    {"Right", shell::Key::Right},
    {"PrintScreen", shell::Key::PrintScreen},
    {"ScrollLock", shell::Key::ScrollLock},
    {"Pause", shell::Key::Pause},
    {"CapsLock", shell::Key::CapsLock},
    {"NumLock", shell::Key::NumLock},
}};

// '+' cannot be a key here, because the parser splits on it before any key is looked up.
constexpr std::string_view SIGN_KEYS = "',-./;=[\\]`";

// Lower-case letters are refused, so callers must upper-case first.
bool character_key(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || SIGN_KEYS.find(c) != std::string_view::npos;
}

// Relies on F1 to F24 being consecutive in shell::Key, so 13 gives F1 + 12. The range is not
// checked here; key_of passes only 1 to 24.
shell::Key function_key(int n) {
    return static_cast<shell::Key>(static_cast<int>(shell::Key::F1) + n - 1);
}

// The key, or nothing when it is unknown.
std::optional<shell::Key> key_of(std::string_view k) {
    // A character key's enum value is its own upper-case ASCII code, so "a" becomes 'A' and is
    // cast directly. A lone "F" ends here too and is the letter, not a function key.
    if (k.size() == 1 && static_cast<unsigned char>(k[0]) < 0x80) {
        char c = k[0];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (character_key(c)) return static_cast<shell::Key>(c);
        return std::nullopt;
    }
    std::string upper = ascii_upper(k);
    if (upper.size() > 1 && upper[0] == 'F') {
        std::string_view digits = std::string_view(upper).substr(1);
        bool all_digits = true;
        for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
        if (all_digits) {
            while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
            // Leading zeros are already gone, so "F05" is F5. The two-digit limit also keeps
            // std::stoi from throwing on a huge number; "F0" and "F25" fail the range test and end
            // as unknown.
            if (digits.size() <= 2) {
                int n = std::stoi(std::string(digits));
                if (n >= 1 && n <= 24) return function_key(n);
            }
        }
    }
    // Only the listed spellings match, in any case: "pageup" is found, "Esc" is not.
    for (const auto& named : NAMED_KEYS)
        if (upper == ascii_upper(named.name)) return named.key;
    return std::nullopt;
}

// The F number of a function key (F13 -> 13), or 0.
int function_number(shell::Key key) {
    // Zero doubles as "not a function key", which the callers test as false.
    if (key < shell::Key::F1 || key > shell::Key::F24) return 0;
    return static_cast<int>(key) - static_cast<int>(shell::Key::F1) + 1;
}

// Why a chord would take keys that other programs or the desktop use, or nothing when it is free
// for a global shortcut: two modifiers, Super with a key, or F13-F24 alone.
std::optional<std::string> taken_from_others(unsigned modifiers, shell::Key key) {
    using C = shell::Chord;
    const int f = function_number(key);
    // Counts distinct bits, not typed words: "Ctrl+CmdOrCtrl+A" has one modifier and is refused
    // like Ctrl+A.
    const int count = std::popcount(modifiers);
    std::string why;
    if (count == 0) {
        if (f >= 13) return std::nullopt;
        why = f ? "F1-F12 alone are other programs' keys (help, reload, full screen)"
                : "a key alone is typed in every program";
    } else if (modifiers == C::Super) {
        // Tested before the single-modifier case, which therefore sees only Shift, Ctrl or Alt.
        return std::nullopt;
    } else if (count == 1) {
        why = modifiers == C::Shift ? "Shift with one key types a capital letter or a sign"
              : modifiers == C::Ctrl ? "Ctrl with one key is what programs use for editing (Ctrl+A, Ctrl+C, Ctrl+V, Ctrl+S)"
                                     : "Alt with one key is what programs and the desktop use for menus and windows (Alt+Tab, Alt+F4)";
    } else if (modifiers == (C::Ctrl | C::Alt) && (key == shell::Key::Delete || key == shell::Key::Backspace || (f >= 1 && f <= 12))) {
        // The mask must be exactly Ctrl and Alt. Ctrl+Alt+Shift+Delete has another mask and is
        // accepted, as is Ctrl+Alt+F13.
        why = "Ctrl+Alt+" + shortcut_key_name(key) + " is the desktop's own (log out, end the display, switch to a console)";
    } else {
        return std::nullopt;
    }
    return why + "; " + std::string(SHORTCUT_RULE);
}

}  // namespace

std::string shortcut_key_name(shell::Key key) {
    const auto c = static_cast<char>(key);
    // Every value below 0x80 is settled here, as its character or as an empty string, so a key
    // gets its name from the table only if its value is 0x80 or above.
    if (static_cast<unsigned>(key) < 0x80) return c && character_key(c) ? std::string(1, c) : "";
    if (int f = function_number(key)) return "F" + std::to_string(f);
    for (const auto& named : NAMED_KEYS)
        if (named.key == key) return named.name;
    return "";
}

util::Result<ParsedShortcut> parse_shortcut_chord(std::string_view input) {
    std::string_view text = util::trim_white_space(input);
    if (text.empty()) return util::err("shortcut is empty");
    // Quotes the input as typed, before trimming, so the user recognises it.
    const std::string quoted = "invalid shortcut '" + std::string(input) + "': ";

    std::vector<std::string_view> segments;
    // Each pass takes the text up to the next '+', and the last takes the rest. "Ctrl+" yields
    // "Ctrl" and an empty segment, and "Ctrl++" yields two empty ones; the check below rejects
    // both.
    for (size_t start = 0;;) {
        size_t plus = text.find('+', start);
        segments.push_back(
            util::trim_white_space(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (auto seg : segments)
        if (seg.empty()) return util::err(quoted + "empty segment");

    // Keeps the order typed, so "Shift+Ctrl+K" and "Ctrl+Shift+K" give different texts but the
    // same chord. Compare chords, not texts, to find duplicates.
    std::vector<std::string> modifiers;
    ParsedShortcut out;
    for (size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        if (auto modifier = modifier_form(ascii_upper(segments[i]))) {
            if (last) return util::err(quoted + "missing a non-modifier key");
            // Aliases collapse to one form: "Ctrl+Control+Shift+K" comes out as "Ctrl+Shift+K".
            bool seen = false;
            for (const auto& m : modifiers) seen = seen || m == modifier->form;
            if (!seen) modifiers.emplace_back(modifier->form);
            out.chord.modifiers |= modifier->bit;
        } else if (!last) {
            // Also the answer for an unknown word before the end, so "Foo+A" gets this message and
            // not "unknown key".
            return util::err(quoted + "the key must be the last segment");
        }
    }

    // The split always yields at least one segment, and the loop has made sure that the last one
    // is not a modifier.
    std::string_view k = segments.back();
    auto key = key_of(k);
    if (!key) return util::err(quoted + "unknown key '" + std::string(k) + "'");
    if (auto taken = taken_from_others(out.chord.modifiers, *key)) return util::err(quoted + *taken);

    // The segments are views into the caller's input; the text built here owns its characters, so
    // the result may outlive that input.
    for (const auto& m : modifiers) out.text += m + "+";
    out.text += shortcut_key_name(*key);
    out.chord.key = *key;
    return out;
}

// Same checks and error texts as the chord parser, for callers that need only the canonical
// spelling.
util::Result<std::string> parse_shortcut(std::string_view input) {
    auto parsed = parse_shortcut_chord(input);
    if (!parsed) return util::err(parsed.error());
    return std::move(parsed->text);
}

// A null or non-object section, a missing key, a value that is not a string and a blank one all
// give the fallback. A stored value is trimmed but not checked, so it may still fail to parse
// later.
std::string shortcut_setting_or_default(const nlohmann::json* section, std::string_view key,
                                        std::string_view fallback) {
    if (section && section->is_object()) {
        auto it = section->find(key);
        if (it != section->end() && it->is_string()) {
            std::string_view value = util::trim_white_space(it->get_ref<const std::string&>());
            if (!value.empty()) return std::string(value);
        }
    }
    return std::string(fallback);
}

// The overlay shortcut comes first in the pair, the lock shortcut second. Each falls back on its
// own, so one bad entry does not discard the other.
std::pair<std::string, std::string> default_shortcuts(const config::Settings& settings) {
    auto it = settings.extra.find("shortcuts");
    const nlohmann::json* section = it == settings.extra.end() ? nullptr : &it->second;
    return {shortcut_setting_or_default(section, "toggle_overlay", DEFAULT_TOGGLE_OVERLAY),
            shortcut_setting_or_default(section, "toggle_lock", DEFAULT_TOGGLE_LOCK)};
}

}  // namespace app
