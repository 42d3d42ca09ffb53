#pragma once
// One running copy per user: the first copy holds a named mutex and a named pipe keyed by the
// app's identifier and the user; a later copy writes "show" into the pipe and ends.
#include <windows.h>

#include <string>

namespace tovra::winhost {

class SingleInstance {
  public:
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this copy is the first one and now holds the pipe.
    bool claim();
    // Asks the first copy to show its window (allowing it the foreground). False when it could
    // not be reached or is not this user's.
    bool hand_over();
    // After claim(): posts `message` to `window` whenever a later copy hands over.
    void listen(HWND window, UINT message);

  private:
    std::wstring name_;
    HANDLE claim_ = nullptr;
    HANDLE first_ = INVALID_HANDLE_VALUE;
};

}  // namespace tovra::winhost
