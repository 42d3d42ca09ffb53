// Windows source of the probes. Sockets and their owners come from the system's own tables (IP
// Helper: GetExtendedTcpTable/GetExtendedUdpTable with owning process ids), names from a process
// snapshot, addresses from GetAdaptersAddresses: no child program, so no console window, and no
// dependence on how a program words its output. Where a table cannot be read, the console
// programs netstat, tasklist and ipconfig are run instead and their text is read.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <tlhelp32.h>
#include <windows.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/charset.hpp"
#include "platform/files.hpp"
#include "platform/windows/child_process.hpp"
#include "platform/windows/wide.hpp"
#include "probes/addresses.hpp"
#include "probes/console_text.hpp"
#include "probes/listening.hpp"
#include "probes/sources.hpp"
#include "probes/windows/system_tables.hpp"

namespace tovra::probes {

namespace {

struct ConsoleRun {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    void reset() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

std::string read_all(HANDLE pipe) {
    std::string data;
    char buf[4096];
    DWORD n = 0;
    // ReadFile fails with ERROR_BROKEN_PIPE once the child has closed its end.
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
    return data;
}

// Runs a console program from the system folder (never one found first in the application's or
// the current folder), waits for it and collects both outputs. The error is the system's text
// for a program that could not be started.
Result<ConsoleRun> run_console_program(const wchar_t* exe, const std::wstring& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!::CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
        !::CreatePipe(err_read.out(), err_write.out(), &inheritable, 0))
        return fail(platform::os_error_text(static_cast<int>(::GetLastError())));
    // The child gets only the write ends; our read ends stay private.
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));

    const std::wstring program = platform::win::system_program(exe);
    std::wstring command_line = L"\"" + program + L"\"";
    if (!arguments.empty()) command_line += L" " + arguments;

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in.get() == INVALID_HANDLE_VALUE ? nullptr : null_in.get();
    si.hStdOutput = out_write.get();
    si.hStdError = err_write.get();
    PROCESS_INFORMATION pi{};
    if (!platform::win::create_child_process(program, command_line, TRUE, 0, nullptr, nullptr, &si,
                                             &pi))
        return fail(platform::os_error_text(static_cast<int>(::GetLastError())));
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    // Without closing our copies of the write ends the reads would never see the end.
    out_write.reset();
    err_write.reset();
    null_in.reset();

    ConsoleRun run;
    // Both pipes are drained at once so a child filling one of them cannot stall on it.
    std::thread err_reader([&] { run.err = read_all(err_read.get()); });
    run.out = read_all(out_read.get());
    err_reader.join();
    ::WaitForSingleObject(process.get(), INFINITE);
    ::GetExitCodeProcess(process.get(), &run.exit_code);
    return run;
}

// Calls `fill(buffer, &size)` until the buffer is large enough, as the IP Helper table calls
// want: they answer ERROR_INSUFFICIENT_BUFFER (or ERROR_BUFFER_OVERFLOW) with the size needed,
// which may grow again between two calls while sockets come and go.
template <typename Fill>
std::optional<std::vector<unsigned char>> read_table(Fill fill) {
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<unsigned char> buffer(size);
        const ULONG rc = fill(buffer.data(), &size);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER && rc != ERROR_BUFFER_OVERFLOW) return std::nullopt;
        size += 4096;
    }
    return std::nullopt;
}

std::string ipv4_text(DWORD network_order) {
    in_addr addr{};
    addr.s_addr = network_order;
    char text[INET_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET, &addr, text, sizeof text) != nullptr ? std::string(text)
                                                                     : std::string();
}

std::string ipv6_text(const UCHAR (&bytes)[16]) {
    in6_addr addr{};
    static_assert(sizeof addr.s6_addr == 16);
    for (int i = 0; i < 16; ++i) addr.s6_addr[i] = bytes[i];
    char text[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET6, &addr, text, sizeof text) != nullptr ? std::string(text)
                                                                      : std::string();
}

std::uint16_t table_port(DWORD network_order) {
    return ntohs(static_cast<u_short>(network_order & 0xFFFF));
}

// The tables' sockets, unnamed; nullopt when the system would not give the TCP tables, the ones
// the pickers cannot do without (a failing UDP table only leaves UDP out).
std::optional<std::vector<SystemSocket>> read_socket_tables() {
    std::vector<SystemSocket> sockets;
    auto tcp4 = read_table([](void* b, ULONG* s) {
        return ::GetExtendedTcpTable(b, s, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    });
    auto tcp6 = read_table([](void* b, ULONG* s) {
        return ::GetExtendedTcpTable(b, s, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_LISTENER, 0);
    });
    if (!tcp4 && !tcp6) return std::nullopt;
    if (tcp4) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(tcp4->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (row.dwState != MIB_TCP_STATE_LISTEN) continue;
            sockets.push_back(
                {"tcp", ipv4_text(row.dwLocalAddr), table_port(row.dwLocalPort), row.dwOwningPid});
        }
    }
    if (tcp6) {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(tcp6->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (row.dwState != MIB_TCP_STATE_LISTEN) continue;
            sockets.push_back(
                {"tcp", ipv6_text(row.ucLocalAddr), table_port(row.dwLocalPort), row.dwOwningPid});
        }
    }
    if (auto udp4 = read_table([](void* b, ULONG* s) {
            return ::GetExtendedUdpTable(b, s, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
        })) {
        const auto* table = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID*>(udp4->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            sockets.push_back(
                {"udp", ipv4_text(row.dwLocalAddr), table_port(row.dwLocalPort), row.dwOwningPid});
        }
    }
    if (auto udp6 = read_table([](void* b, ULONG* s) {
            return ::GetExtendedUdpTable(b, s, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0);
        })) {
        const auto* table = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID*>(udp6->data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            sockets.push_back(
                {"udp", ipv6_text(row.ucLocalAddr), table_port(row.dwLocalPort), row.dwOwningPid});
        }
    }
    return sockets;
}

// Every running process's image name, from one snapshot: it needs no right to open the
// processes, so services and other users' programs are named as well.
ProcessNames snapshot_process_names() {
    ProcessNames names;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return names;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        const std::uint32_t pid = entry.th32ProcessID;
        names[pid] = process_display_name(platform::win::narrow(entry.szExeFile), pid);
    }
    ::CloseHandle(snapshot);
    return names;
}

Result<std::vector<ListeningPort>> ports_from_netstat() {
    // Without tasklist every process is still listed, under "pid-" and its id.
    const std::string charset = platform::console_output_charset();
    ProcessNames names;
    if (auto tasklist = run_console_program(L"tasklist.exe", L"/FO CSV /NH"))
        names = read_tasklist(decode_console_output(tasklist->out, charset));

    auto netstat = run_console_program(L"netstat.exe", L"-ano");
    if (!netstat) return fail("无法执行 netstat: " + netstat.error());
    if (netstat->exit_code != 0) return fail("netstat 执行失败");
    return read_netstat(decode_console_output(netstat->out, charset), names);
}

Result<std::vector<LocalAddress>> addresses_from_ipconfig() {
    const std::string charset = platform::console_output_charset();
    auto ipconfig = run_console_program(L"ipconfig.exe", L"");
    if (!ipconfig) return fail("枚举网卡失败: " + ipconfig.error());
    if (ipconfig->exit_code != 0)
        return fail("枚举网卡失败: " + decode_console_output(ipconfig->err, charset));
    return read_ipconfig(decode_console_output(ipconfig->out, charset));
}

}  // namespace

std::optional<std::vector<SystemSocket>> system_listening_sockets() { return read_socket_tables(); }

std::optional<std::vector<SystemAdapterAddress>> system_adapter_addresses() {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    auto buffer = read_table([flags](void* b, ULONG* s) {
        return ::GetAdaptersAddresses(AF_INET, flags, nullptr,
                                      static_cast<IP_ADAPTER_ADDRESSES*>(b), s);
    });
    if (!buffer) return std::nullopt;
    std::vector<SystemAdapterAddress> out;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer->data());
         adapter != nullptr; adapter = adapter->Next) {
        const std::string name =
            adapter->FriendlyName != nullptr ? platform::win::narrow(adapter->FriendlyName) : "";
        for (auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
            const sockaddr* addr = u->Address.lpSockaddr;
            if (addr == nullptr || addr->sa_family != AF_INET) continue;
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
            out.push_back({name, ipv4_text(v4->sin_addr.s_addr),
                           adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK});
        }
    }
    return out;
}

Result<std::vector<ListeningPort>> collect_listening_ports() {
    auto sockets = read_socket_tables();
    if (!sockets) return ports_from_netstat();
    const ProcessNames names = snapshot_process_names();
    std::vector<ListeningPort> ports;
    for (const auto& s : *sockets) {
        const auto known = names.find(s.pid);
        add_listening_port(ports, s.protocol, s.host, s.port, s.pid,
                           known == names.end() ? std::string_view() : known->second);
    }
    return ports;
}

Result<std::vector<LocalAddress>> collect_local_addresses() {
    auto adapters = system_adapter_addresses();
    if (!adapters) return addresses_from_ipconfig();
    LocalAddressList list;
    // Numbered among the adapters as the text reader numbers headings, for the fallback name.
    std::string last_adapter;
    unsigned position = 0;
    for (const auto& a : *adapters) {
        if (position == 0 || a.adapter != last_adapter) ++position;
        last_adapter = a.adapter;
        list.add(a.ip, display_name(a.adapter, adapter_fallback_name(position)));
    }
    return list.take();
}

}  // namespace tovra::probes
