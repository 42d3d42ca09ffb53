#pragma once
// The loopback console: the page and the command bridge over HTTP, for hosts that show the page in
// a browser window (the Windows desktop, the headless service reached through an SSH forward).
//
//   POST /api/invoke   {"cmd": …, "args": …}  ->  {"ok": …} or {"err": …}   (tovra-cli's lines)
//   GET  /api/events   text/event-stream; each `data:` line is one batch, a JSON array of
//                      {"event": …, "payload": …} in emission order. `?view=<id>` names the
//                      page that reads it, for what the page later says of itself
//   POST /api/view     {"view": <id>, "state": "visible" | "hidden" | "gone"}  ->  204: the
//                      page can be seen, cannot (minimised, a background tab), or is going;
//                      and/or {"view": <id>, "logs": bool}: whether its log lines are on screen
//                      (hidden, lines come at most once a second, up to 2 000 in a batch; other
//                      events as before)
//   GET  /api/console  {"os": …, "frame": …}: tells the page it is served by a console, and
//                      who draws the window's frame ("browser", or "page" for a frameless window)
//   POST /api/window   {"op": …}  ->  204: a caption button of a frameless window (minimize,
//                      toggleMaximize, close, startDrag), handed to the host that owns the window
//   GET  /…            the built page
//
//   POST /api/session  {"ticket": …}  ->  {"session": …}: a window's one-time ticket (valid once,
//                      for 30 s) traded for the session the page then sends as `X-Tovra-Session`
//                      on every API request, its event stream included
//   POST /api/ticket   ->  {"ticket": …}: a fresh one-time ticket, for a host that holds the
//                      secret (a later desktop host that is a window of this core)
//
// Anything on the machine can reach a loopback port, and any web page the user visits can make
// the browser send requests to it, so every API request is guarded: a session (or the per-run
// secret as a bearer token, for scripts), the Host header (a foreign name means DNS rebinding)
// and, for POST, the Origin. No cookie carries any authority (a browser sends cookies to every
// port of the host) and no CORS header is ever sent. Before a request is known to be the
// owner's, what it may cost is bounded (see head_gate.hpp).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/events.hpp"
#include "base/result.hpp"

namespace tovra {

class Application;

struct ConsoleSettings {
    int port = 0;                            // 0: any free port
    std::filesystem::path page_dir;          // the built page: index.html and its assets
    std::string os_type;                     // what the page is told: "windows" or "linux"
    std::vector<std::string> image_origins;  // besides the console itself and data: URLs
    // Set by a host whose window has no frame of its own: the page then draws the caption
    // buttons, and their operations arrive here, on a request thread of the console's.
    std::function<void(const std::string& op)> window_op;
    // Told true when a first page opens its event stream and false when the last one has gone
    // (closed, reloaded, or ended by end_streams), on the console's threads or the caller's and
    // under its lock: it must not call back into the console.
    std::function<void(bool open)> pages_open;
};

// The operations a frameless window's page may ask of its host.
bool is_window_op(const std::string& op);

class Console {
  public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // The sink to build the Application with: events reach every open event stream, batched.
    EventSink& events();

    // Loads the page, binds 127.0.0.1 and serves on threads of its own until stop(). The
    // application must outlive the console's serving.
    Status start(Application& app, const ConsoleSettings& settings);
    // Ends the event streams, waits for running requests and closes the port. Idempotent.
    void stop();

    // The host knows the page's window has gone (its process ended): its event streams end now,
    // and the core hears at once that no window is open, instead of at a later failed write.
    void end_streams();

    // Queues a command of the host's own (the tray's) in the page's lanes, in order with the
    // page's commands; its answer is dropped. Ignored once the console has stopped.
    void submit(const std::string& cmd, const std::string& args_json);

    int port() const;
    const std::string& secret() const;
    // The address a window opens, each time with a fresh ticket in its fragment: the page trades
    // it for a session at once, and the address is worth nothing afterwards (in a history, on a
    // browser's command line).
    std::string window_url();

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Where the built page is: beside the program ("ui", as the Windows installer places it), in the
// installed data folder (share/tovra/ui), or in a development build's source tree (ui/dist).
Result<std::filesystem::path> find_page_dir();

// The content security policy the page is served with.
std::string console_content_policy(const std::vector<std::string>& image_origins);

// The platform origin of the build's default API base ("http://host:port"), where the page's
// announcement images come from; empty when it has none.
std::string default_platform_origin();

// True when `a` and `b` are equal, in a time that does not depend on where they differ.
bool equal_in_constant_time(const std::string& a, const std::string& b);

}  // namespace tovra
