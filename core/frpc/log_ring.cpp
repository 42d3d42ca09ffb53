/*
 * Until the ring is full, push appends and oldest_ stays 0; from then on it overwrites in place
 * and moves oldest_ along.
 */
#include "frpc/log_ring.hpp"

namespace tovra {

LogRing::LogRing(std::size_t capacity) : capacity_(capacity) { lines_.reserve(capacity); }

void LogRing::push(std::string line, std::string json_text) {
    if (lines_.size() < capacity_) {
        lines_.push_back({std::move(line), std::move(json_text)});
        return;
    }
    lines_[oldest_] = {std::move(line), std::move(json_text)};
    // With capacity 3, the fourth push replaces slot 0 and sets oldest_ to 1, so at() reads slots
    // 1, 2, 0.
    oldest_ = (oldest_ + 1) % capacity_;
}

void LogRing::clear() {
    lines_.clear();  // keeps the storage
    oldest_ = 0;
}

void LogRing::copy_to(std::vector<std::string>& out) const {
    out.reserve(out.size() + lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) out.push_back(at(i).line);
}

void LogRing::append_json_array(std::string& out) const {
    out += '[';
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i != 0) out += ',';
        out += at(i).json_text;
    }
    out += ']';
}

}  // namespace tovra
