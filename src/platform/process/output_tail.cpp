// The kept tail of a child's output.
#include "platform/process.hpp"

namespace process {

// Keeps the last cap_ bytes a writer appends, under one mutex shared with readers, while closed_
// and the condition variable let others wait for the end of the output.
void OutputTail::append(const char* data, std::size_t n) {
    std::lock_guard lk(mu_);
    text_.append(data, n);
    if (text_.size() > cap_) {
        text_.erase(0, text_.size() - cap_);
        cut_ = true;
    }
}

void OutputTail::close() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::string OutputTail::text() const {
    std::lock_guard lk(mu_);
    if (!cut_) return text_;
    // After a cut the first line may be partial, so it is dropped.
    const auto nl = text_.find('\n');
    return nl == std::string::npos ? text_ : text_.substr(nl + 1);
}

bool OutputTail::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [this] { return closed_; });
}

}  // namespace process
