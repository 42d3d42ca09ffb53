#pragma once
// The console's front door. Anything on the machine can open the console's port, so nothing a
// connection sends before it is known to be the owner's may cost more than a small, fixed amount:
// one thread waits on every connection at once (readiness, not a thread each) while it sends its
// request line and headers, bounded in length, in count, in total and in time, and bounded in
// number per peer and in all. Only a complete head the console admits reaches a worker; a worker
// hands a kept-alive connection back here to wait for its next request.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "httplib.h"

namespace tovra {

struct GateLimits {
    std::size_t max_line = 8 * 1024;             // the request line, and each header line
    std::size_t max_headers = 64;                // header lines in one head
    std::size_t max_head = 32 * 1024;            // the whole head, request line included
    std::chrono::milliseconds head_time{5000};   // from the connection's arrival to its head's end
    std::chrono::milliseconds idle_time{10000};  // a kept-alive connection's wait for its next head
    std::size_t per_peer = 32;                   // waiting connections from one address
    std::size_t total = 128;                     // waiting connections in all
    std::size_t workers = 16;
    std::size_t ready = 64;  // heads admitted and not yet finished by a worker
};

// How far a head has come: its end not seen yet, its end at `size` bytes (after the empty
// line), or refused with an HTTP status (431: a line, the count or the total over its bound;
// 400: a byte no head may hold).
struct HeadScan {
    enum class Kind { Incomplete, Complete, Refused } kind = Kind::Incomplete;
    std::size_t size = 0;
    int status = 0;
};
// Where a scan of a growing head stopped, so each byte is looked at once.
struct HeadScanState {
    std::size_t pos = 0;
    std::size_t line_start = 0;
    std::size_t lines = 0;
};
HeadScan scan_head(std::string_view bytes, const GateLimits& limits, HeadScanState& state);
HeadScan scan_head(std::string_view bytes, const GateLimits& limits);

// The parts of a complete head the console decides on. Header names are matched without case.
struct RequestHead {
    std::string method;
    std::string path;  // without the query
    std::string header(std::string_view name) const;
    std::string_view text;
};
std::optional<RequestHead> read_head(std::string_view head);

// A short answer the gate sends itself, then closes: `status` and a plain-text body.
std::string canned_response(int status, const std::string& body);

// What the console says of a complete head: an answer to send before closing (refused), or a
// pass to a worker, after the first `body_first` bytes of the body have come too (a request
// that is not yet known to be the owner's must not hold a worker while its body trickles in).
struct Admission {
    std::optional<std::string> answer;
    std::size_t body_first = 0;
};

class HeadGate {
  public:
    // `admit` sees each complete head. `serve` owns the socket and the bytes read past the head;
    // it ends by `give_back` (keep-alive) or by closing the socket.
    using Admit = std::function<Admission(const RequestHead&)>;
    using Serve = std::function<void(socket_t, std::string buffered)>;

    HeadGate(GateLimits limits, Admit admit, Serve serve);
    ~HeadGate();
    HeadGate(const HeadGate&) = delete;
    HeadGate& operator=(const HeadGate&) = delete;

    // Waits on `listener` (bound and listening) on a thread of its own until stop().
    Status start(socket_t listener);
    void give_back(socket_t sock, std::string buffered);
    // Closes every waiting connection and waits for the workers. Idempotent.
    void stop();

    struct Counts {
        std::size_t waiting = 0;
        std::size_t refused = 0;  // answered by the gate itself, or closed unanswered
        std::size_t evicted = 0;  // closed to make room for a newer connection
    };
    Counts counts() const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tovra
