// How the pieces a record stream takes from the server become packets. The pieces of one read are
// joined; a sliver (at most sliver_max bytes: the server's remainder behind a fragment) that comes
// on its own is held and goes out in front of the next piece, or alone once it has waited
// hold_limit. No server types: the record stream feeds it what it peeks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace audio::pulse {

class PieceJoin {
public:
    using Clock = std::chrono::steady_clock;

    PieceJoin(size_t sliver_max_bytes, std::chrono::milliseconds hold_limit)
        : sliver_max_(sliver_max_bytes), hold_limit_(hold_limit) {}

    bool holding() const { return !held_.empty(); }
    // Whether a read whose first piece has `first` bytes, `readable` queued in all, must copy the
    // pieces (join them) instead of handing the first one out in place.
    bool must_join(size_t first, size_t readable) const {
        return holding() || first <= sliver_max_ || readable > first;
    }
    // Starts a packet: the held sliver first; append the read's pieces, then finish.
    void begin();
    void append(const uint8_t* data, size_t bytes);
    // Ends the read at `now`: true when packet() goes out; false when the pieces were a sliver,
    // held now (its wait counts from the first piece held).
    bool finish(Clock::time_point now);
    // The held sliver goes out alone (packet() holds it): at a hole, or when due at `now`. False
    // when nothing is held, or when it may wait longer.
    bool flush();
    bool flush_if_due(Clock::time_point now) { return holding() && now >= hold_until_ && flush(); }
    // The longest wait for the next piece: `limit`, or less so that a held sliver goes out in time.
    std::chrono::microseconds wait_limit(Clock::time_point now, std::chrono::microseconds limit) const;
    // Dropped at the stream's stop: the session ends, no next piece belongs to it.
    void clear() { held_.clear(); }

    const std::vector<uint8_t>& packet() const { return joined_; }

private:
    size_t sliver_max_;
    std::chrono::milliseconds hold_limit_;
    std::vector<uint8_t> joined_;
    std::vector<uint8_t> held_;
    bool was_holding_ = false;
    Clock::time_point hold_until_{};
};

}  // namespace audio::pulse
