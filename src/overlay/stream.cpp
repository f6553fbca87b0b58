// Which "subtitle" and "hide-subtitle" events of a backlog the overlay's picture still depends on.
#include "overlay/overlay.hpp"

#include <set>

namespace overlay {
namespace {

bool has_text(const nlohmann::json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

// A subtitle payload as the page reads it: a text is a final source line.
struct Line {
    bool final = true;
    bool source = false, translated = false, delta = false, history = false;
    std::string id;
};

Line read_line(const nlohmann::json& p) {
    Line l;
    if (p.is_string()) {
        l.source = l.history = has_text(p);
        return l;
    }
    if (!p.is_object()) return l;
    auto field = [&](const char* key) -> const nlohmann::json& {
        static const nlohmann::json none;
        auto it = p.find(key);
        return it == p.end() ? none : *it;
    };
    l.final = !(field("is_final").is_boolean() && !field("is_final").get<bool>());
    l.source = has_text(field("source"));
    l.translated = has_text(field("translated"));
    l.delta = has_text(field("delta"));
    l.history = l.final && (l.translated || l.source);
    if (has_text(field("utterance_id"))) l.id = field("utterance_id").get<std::string>();
    return l;
}

}  // namespace

std::vector<bool> thin_subtitle_stream(const std::vector<const shell::StreamEvent*>& events) {
    const std::size_t n = events.size();
    std::vector<bool> keep(n, false);
    if (n == 0) return keep;
    // A hide fades everything before it and empties the history: it starts the picture anew.
    std::size_t start = 0;
    for (std::size_t i = n; i-- > 0;)
        if (events[i]->event != "subtitle") {
            keep[i] = true;
            start = i + 1;
            break;
        }
    if (start == n) return keep;
    std::vector<Line> lines;
    lines.reserve(n - start);
    for (std::size_t i = start; i < n; ++i) lines.push_back(read_line(events[i]->payload));
    auto line = [&](std::size_t i) -> const Line& { return lines[i - start]; };

    keep[n - 1] = true;
    // The translated line: deltas append to what the last other event wrote there.
    std::size_t i = n;
    while (i-- > start) {
        keep[i] = true;
        if (line(i).final || line(i).translated || !line(i).delta) break;
    }
    // The source line: a partial with a translation leaves it as an earlier event wrote it.
    for (i = n; i-- > start;)
        if (!(line(i).source && !line(i).final && line(i).translated)) {
            keep[i] = true;
            break;
        }
    // The history: the newest final line of each of the last utterances; one without an id is
    // an utterance of its own.
    std::set<std::string> seen;
    std::size_t finals = 0;
    for (i = n; i-- > start && finals < MULTI_LINE_MAX;) {
        const Line& l = line(i);
        if (!l.history || (!l.id.empty() && !seen.insert(l.id).second)) continue;
        keep[i] = true;
        ++finals;
    }
    return keep;
}

}  // namespace overlay
