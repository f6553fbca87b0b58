// Thinning a backlog of subtitle events to those the overlay's picture depends on.
#include "overlay/overlay.hpp"

#include <gtest/gtest.h>

namespace {

// One event as the tables write it: the event's name and its payload, which may also be a plain
// string or null.
struct Ev {
    const char* name;
    nlohmann::json payload;
};

// An empty id leaves utterance_id out altogether; such a final counts as an utterance of its own.
nlohmann::json final_line(const std::string& source, const std::string& id = "") {
    nlohmann::json p = {{"source", source}, {"is_final", true}};
    if (!id.empty()) p["utterance_id"] = id;
    return p;
}

// The key names the field that gets the text: "translated" replaces the shown translation, "delta"
// appends to it. Without a key the partial carries a source line alone. The default id puts
// partials into the same utterance unless a case says otherwise.
nlohmann::json partial(const std::string& source, const char* key = nullptr, const std::string& text = "",
                       const std::string& id = "u") {
    nlohmann::json p = {{"source", source}, {"is_final", false}, {"utterance_id", id}};
    if (key) p[key] = text;
    return p;
}

// The indices kept.
std::vector<std::size_t> kept(const std::vector<Ev>& evs) {
    std::vector<shell::StreamEvent> events;
    for (const auto& e : evs) events.push_back({e.name, e.payload});
    // The pointers are taken in a second loop, once the vector is complete; a push_back that
    // reallocates would leave earlier ones dangling.
    std::vector<const shell::StreamEvent*> refs;
    for (const auto& e : events) refs.push_back(&e);
    const std::vector<bool> keep = overlay::thin_subtitle_stream(refs);
    // The result holds one flag per event, in the same order, so an index into it is also an index
    // into the input.
    EXPECT_EQ(keep.size(), evs.size());
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < keep.size(); ++i)
        if (keep[i]) out.push_back(i);
    return out;
}

TEST(SubtitleStream, KeepsWhatThePictureDependsOn) {
    using V = std::vector<std::size_t>;
    // Fifteen finals with different ids are five more than the history holds, so indices 5 to 14
    // remain.
    std::vector<Ev> many;
    for (int i = 0; i < 15; ++i) many.push_back({"subtitle", final_line("line " + std::to_string(i), "id" + std::to_string(i))});
    V last_ten;
    for (std::size_t i = 5; i < 15; ++i) last_ten.push_back(i);
    struct Case {
        const char* name;
        std::vector<Ev> events;
        V kept;
    };
    // The expected numbers are indices into each case's events. With a1, b, a2 the second final of
    // "a" replaces the first, leaving 1 and 2. For deltas, the full translation "ab" at 1 makes
    // "old" at 0 needless, but 2 and 3 append to it and must stay. After a hide, earlier events no
    // longer matter, yet the last hide itself is kept because it clears what the page already
    // shows.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"a few finals without ids are each a history line",
         {{"subtitle", final_line("a")}, {"subtitle", final_line("b")}, {"subtitle", "plain text"}},
         {0, 1, 2}},
        {"the history holds the last ten utterances", many, last_ten},
        {"an utterance's newest final stands for it",
         {{"subtitle", final_line("a1", "a")}, {"subtitle", final_line("b", "b")}, {"subtitle", final_line("a2", "a")}},
         {1, 2}},
        {"partials before the last event go",
         {{"subtitle", partial("he", "translated", "h")},
          {"subtitle", partial("hel", "translated", "ha")},
          {"subtitle", final_line("hello", "u")},
          {"subtitle", partial("wo", "translated", "w", "v")},
          {"subtitle", partial("wor", "translated", "wa", "v")}},
         {2, 4}},
        {"a hide starts the picture anew",
         {{"subtitle", final_line("a")}, {"hide-subtitle", nullptr}, {"subtitle", final_line("b")},
          {"hide-subtitle", nullptr}, {"subtitle", partial("c")}},
         {3, 4}},
        {"a trailing hide alone", {{"subtitle", final_line("a")}, {"hide-subtitle", nullptr}}, {1}},
        {"deltas keep what they append to",
         {{"subtitle", partial("x", "translated", "old")},
          {"subtitle", partial("", "translated", "ab")},
          {"subtitle", partial("", "delta", "cd")},
          {"subtitle", partial("", "delta", "ef")}},
         {1, 2, 3}},
        {"deltas with nothing before them in the stretch all stay",
         {{"subtitle", partial("", "delta", "a")}, {"subtitle", partial("", "delta", "b")}},
         {0, 1}},
        {"a partial with a translation keeps the source line's writer",
         {{"subtitle", partial("one")},
          {"subtitle", partial("one two")},
          {"subtitle", partial("one two three", "translated", "eins zwei")}},
         {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kept(c.events), c.kept);
    }
}

// Every fourth partial is followed by the final of its utterance, which makes 20000 + 5000 events,
// and the closing line makes 25001. The partials are all superseded, so what remains is the
// history: the closing line and the newest finals before it.
TEST(SubtitleStream, ABurstShrinksToAFewEvents) {
    std::vector<Ev> burst;
    for (int i = 0; i < 20000; ++i) {
        burst.push_back({"subtitle", partial("partial " + std::to_string(i), "translated", "p", std::to_string(i / 4))});
        if (i % 4 == 3) burst.push_back({"subtitle", final_line("final " + std::to_string(i), std::to_string(i / 4))});
    }
    burst.push_back({"subtitle", final_line("end")});
    const auto k = kept(burst);
    ASSERT_EQ(k.size(), overlay::MULTI_LINE_MAX);
    // The newest event must survive the thinning, or the overlay would stay on an older line.
    EXPECT_EQ(k.back(), burst.size() - 1);
}

}  // namespace
