/*
 * Derives the next poll's time from the end of the last one plus a wait that quiet polls lengthen
 * and hurry() shortens.
 */
#include "frpc/poll_pace.hpp"

#include <algorithm>

namespace tovra {

void PollPace::restart(Clock::time_point now) {
    last_ = now;
    wait_ = kBrisk;
    hurried_ = false;
}

PollPace::Clock::time_point PollPace::due() const { return last_ + (hurried_ ? kLeast : wait_); }

void PollPace::polled(Clock::time_point now, bool changed, bool settled) {
    last_ = now;
    // From 1 s, quiet unwatched polls stretch the wait to 2, 4, then 8 s, where it stays.
    if (watched_ || changed || !settled)
        wait_ = kBrisk;
    else
        wait_ = std::min(wait_ * 2, kLongest);
}

void PollPace::hurry() {
    hurried_ = true;
    wait_ = kBrisk;
}

void PollPace::set_watched(bool watched) {
    if (watched && !watched_) hurry();
    watched_ = watched;
    if (watched_) wait_ = kBrisk;
}

}  // namespace tovra
