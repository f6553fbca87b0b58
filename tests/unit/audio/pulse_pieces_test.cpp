// The record stream's sliver hold: the server's remainder behind a fragment goes out in front of
// the next fragment, never as a packet of its own, and never later than the hold limit.
#include "platform/audio/pieces.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using audio::pulse::PieceJoin;

// One read: the pieces it peeks (letters stand for bytes), and what goes out.
struct PieceRead {
    std::string pieces;      // empty: nothing queued
    std::string out;         // the packet handed out; empty: none
    std::chrono::milliseconds at{0};  // since the start
    bool hole = false;       // a hole is queued behind the pieces (or alone)
};

std::string run_read(PieceJoin& j, const PieceRead& r, PieceJoin::Clock::time_point t0) {
    const auto now = t0 + r.at;
    if (r.pieces.empty()) {
        const bool out = r.hole ? j.flush() : j.flush_if_due(now);
        return out ? std::string(j.packet().begin(), j.packet().end()) : "";
    }
    if (!j.must_join(r.pieces.size(), r.pieces.size())) return r.pieces;  // handed out in place
    j.begin();
    j.append(reinterpret_cast<const uint8_t*>(r.pieces.data()), r.pieces.size());
    if (!j.finish(now)) return "";
    return std::string(j.packet().begin(), j.packet().end());
}

TEST(PieceJoin, ASliverWaitsForTheNextFragmentAtMostTheHoldLimit) {
    struct Case {
        const char* name;
        std::vector<PieceRead> reads;
    } cases[] = {
        {"fragments alone go out as they come", {{"FFFFFF", "FFFFFF"}, {"GGGGGG", "GGGGGG", 20ms}}},
        {"a sliver goes out in front of the next fragment",
         {{"FFFFFF", "FFFFFF"}, {"ss", "", 1ms}, {"", "", 10ms}, {"GGGGGG", "ssGGGGGG", 20ms}}},
        {"slivers in a row wait together, counted from the first",
         {{"ss", "", 0ms}, {"t", "", 15ms}, {"", "", 19ms}, {"", "sst", 20ms}}},
        {"a sliver that no fragment follows goes out alone at the limit",
         {{"ss", "", 5ms}, {"", "", 24ms}, {"", "ss", 25ms}, {"GGGGGG", "GGGGGG", 30ms}}},
        {"a hole lets the held sliver out first", {{"ss", "", 0ms}, {"", "ss", 2ms, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PieceJoin j(4, 20ms);
        const auto t0 = PieceJoin::Clock::now();
        for (const auto& r : c.reads) {
            SCOPED_TRACE(r.pieces + " at " + std::to_string(r.at.count()) + " ms");
            EXPECT_EQ(run_read(j, r, t0), r.out);
        }
    }
}

TEST(PieceJoin, TheWaitForTheNextPieceEndsWhenTheHeldSliverIsDue) {
    PieceJoin j(4, 20ms);
    const auto t0 = PieceJoin::Clock::now();
    EXPECT_EQ(j.wait_limit(t0, 30000us), 30000us);
    j.begin();
    j.append(reinterpret_cast<const uint8_t*>("ss"), 2);
    ASSERT_FALSE(j.finish(t0));
    EXPECT_EQ(j.wait_limit(t0 + 5ms, 30000us), 15000us);
    EXPECT_EQ(j.wait_limit(t0 + 25ms, 30000us), 0us);
    j.clear();
    EXPECT_EQ(j.wait_limit(t0 + 25ms, 30000us), 30000us);
}

}  // namespace
