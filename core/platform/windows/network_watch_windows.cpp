// Windows: a wake from sleep comes as the power broadcast's resume (delivered to a callback, so no
// window is needed and the headless tovra-cli.exe hears it too), a network that appears as the
// IP Helper's notifications of an address added or an interface whose state changed.
// Winsock's headers first: the IP Helper's need their types, and windows.h would bring the old
// Winsock instead.
#include <winsock2.h>
#include <ws2ipdef.h>

#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <mutex>

#include "platform/network_watch.hpp"

namespace tovra::platform {
namespace {

// The callback form of RegisterSuspendResumeNotification; the toolchain's headers lack it.
using SuspendResumeCallback = ULONG(CALLBACK*)(PVOID context, ULONG type, PVOID setting);
struct SuspendResumeSubscription {
    SuspendResumeCallback callback;
    PVOID context;
};
constexpr DWORD kDeviceNotifyCallback = 2;

class WindowsNetworkWatch final : public NetworkWatch {
  public:
    explicit WindowsNetworkWatch(NetworkListener listener) : listener_(std::move(listener)) {
        subscription_ = {&WindowsNetworkWatch::on_power, this};
        power_ = ::RegisterSuspendResumeNotification(&subscription_, kDeviceNotifyCallback);
        if (power_ == nullptr) gaps_.push_back("无法监视系统睡眠: " + error_text(::GetLastError()));
        if (DWORD r = ::NotifyUnicastIpAddressChange(AF_UNSPEC, &WindowsNetworkWatch::on_address,
                                                     this, FALSE, &address_);
            r != NO_ERROR) {
            address_ = nullptr;
            gaps_.push_back("无法监视地址变化: " + error_text(r));
        }
        if (DWORD r = ::NotifyIpInterfaceChange(AF_UNSPEC, &WindowsNetworkWatch::on_interface, this,
                                                FALSE, &interface_);
            r != NO_ERROR) {
            interface_ = nullptr;
            gaps_.push_back("无法监视网络接口变化: " + error_text(r));
        }
    }
    ~WindowsNetworkWatch() override {
        // Each cancel waits for its callbacks in flight.
        if (address_ != nullptr) ::CancelMibChangeNotify2(address_);
        if (interface_ != nullptr) ::CancelMibChangeNotify2(interface_);
        if (power_ != nullptr) ::UnregisterSuspendResumeNotification(power_);
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    WindowsNetworkWatch(const WindowsNetworkWatch&) = delete;
    WindowsNetworkWatch& operator=(const WindowsNetworkWatch&) = delete;

    std::vector<std::string> gaps() const override { return gaps_; }

  private:
    static std::string error_text(DWORD code) { return "错误 " + std::to_string(code); }

    void tell(NetworkEvent event) {
        // The power callback has no cancel that waits: a late one finds the watch closed.
        std::lock_guard lock(mutex_);
        if (!closed_) listener_(event);
    }

    static ULONG CALLBACK on_power(PVOID self, ULONG type, PVOID) {
        if (type == PBT_APMRESUMEAUTOMATIC || type == PBT_APMRESUMESUSPEND)
            static_cast<WindowsNetworkWatch*>(self)->tell(NetworkEvent::Resumed);
        return ERROR_SUCCESS;
    }
    static void WINAPI on_address(PVOID self, PMIB_UNICASTIPADDRESS_ROW,
                                  MIB_NOTIFICATION_TYPE type) {
        if (type == MibAddInstance)
            static_cast<WindowsNetworkWatch*>(self)->tell(NetworkEvent::Changed);
    }
    static void WINAPI on_interface(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
        // An interface that comes up (connected, got its route) is reported as a change of its
        // parameters.
        if (type == MibAddInstance || type == MibParameterNotification)
            static_cast<WindowsNetworkWatch*>(self)->tell(NetworkEvent::Changed);
    }

    NetworkListener listener_;
    std::vector<std::string> gaps_;
    SuspendResumeSubscription subscription_{};
    HPOWERNOTIFY power_ = nullptr;
    HANDLE address_ = nullptr;
    HANDLE interface_ = nullptr;
    std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<NetworkWatch> watch_network(NetworkListener listener) {
    return std::make_unique<WindowsNetworkWatch>(std::move(listener));
}

}  // namespace tovra::platform
