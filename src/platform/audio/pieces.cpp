// The sliver hold of a record stream's reads.
#include "platform/audio/pieces.hpp"

#include <algorithm>

namespace audio::pulse {

void PieceJoin::begin() {
    // Noted before the swap empties held_, because finish() keeps the first deadline if a sliver
    // was already waiting.
    was_holding_ = holding();
    joined_.swap(held_);
    held_.clear();
}

void PieceJoin::append(const uint8_t* data, size_t bytes) { joined_.insert(joined_.end(), data, data + bytes); }

bool PieceJoin::finish(Clock::time_point now) {
    // Held bytes count too: with a maximum of 192, 100 held plus 100 new go out.
    if (joined_.size() > sliver_max_) return true;
    if (!was_holding_) hold_until_ = now + hold_limit_;
    held_.swap(joined_);
    joined_.clear();
    return false;
}

bool PieceJoin::flush() {
    if (!holding()) return false;
    joined_.swap(held_);
    // The swap can leave the previous packet here; uncleared, it would count as held.
    held_.clear();
    return true;
}

std::chrono::microseconds PieceJoin::wait_limit(Clock::time_point now, std::chrono::microseconds limit) const {
    if (!holding()) return limit;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(hold_until_ - now);
    // Overdue gives a negative rest, raised to zero; limit must not be negative.
    return std::clamp(left, std::chrono::microseconds(0), limit);
}

}  // namespace audio::pulse
