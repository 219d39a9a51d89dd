// Windows: the system's tables of TCP and UDP endpoints with the process that
// owns each, and that process's user from its token.
#include "farcuerelay/rules/local_users.h"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h:
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

namespace wl::relay {
namespace {

// The IPv4-mapped form of the IPv4 any address: IPv4 addresses throughout are held as 16 bytes
// with the address in the last four, so IPv4 and IPv6 rows compare as the same type.
const AddressBytes kAnyIpv4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
const AddressBytes kAnyIpv6{};

// The table rows keep an IPv4 address in network byte order, so copying its four raw bytes into
// the mapped form keeps them in wire order without any swap.
AddressBytes fromIpv4(DWORD address) {
    AddressBytes a = kAnyIpv4;
    std::memcpy(a.data() + 12, &address, 4);
    return a;
}

AddressBytes fromIpv6(const UCHAR (&address)[16]) {
    AddressBytes a;
    std::memcpy(a.data(), address, 16);
    return a;
}

// The port sits in the low 16 bits of the row's DWORD in network order; truncating and then ntohs
// gives the host-order number that Endpoint::port holds.
unsigned short portOf(DWORD port) { return ntohs(static_cast<u_short>(port)); }

// One of the system's tables, in a buffer sized as it asks (it may grow
// between the two calls).
template <class Call> bool readTable(std::vector<unsigned char> &table, Call call) {
    // The first call on an empty buffer passes null and learns the size. Growing by the reported
    // size plus 1024 leaves room for rows added before the retry. After four too-small answers, or
    // any other error, it reports failure.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(table.size());
        // The buffer's current size is passed first, so a buffer kept from an earlier look-up that
        // is already large enough needs no growth.
        const DWORD status = call(table.empty() ? nullptr : table.data(), &size);
        if (status == NO_ERROR)
            return true;
        if (status != ERROR_INSUFFICIENT_BUFFER)
            return false;
        table.resize(size + 1024);
    }
    return false;
}

std::string utf8(const wchar_t *text) {
    // The size reported includes the terminating null, so "ab" gives 3. A result of 0 (failure) or
    // 1 (empty text) both give an empty string.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
    // Drops the null the conversion wrote: for "ab", 3 becomes 2.
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// The user of a process's token, in `sid`; false when it cannot be read.
bool tokenUser(HANDLE process, std::vector<unsigned char> &sid) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return false;
    DWORD size = 0;
    // This sizing call fails by design and only fills `size`; a size of 0 makes `ok` false below.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const bool ok = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!ok)
        return false;
    // The SID points into `user`, which is freed on return, so its bytes are copied out with their
    // length.
    const PSID found = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    sid.assign(static_cast<unsigned char *>(found),
               static_cast<unsigned char *>(found) + GetLengthSid(found));
    return true;
}

std::string accountName(PSID sid) {
    // Names or domains longer than these buffers make the look-up fail, which gives the fallback
    // text.
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return "an account this one cannot name";
    const std::string d = utf8(domain);
    // Gives "account DOMAIN\name", or "account name" when there is no domain.
    return "account " + (d.empty() ? "" : d + "\\") + utf8(name);
}

// Decides whether the socket at an endpoint pair belongs to the relay's own account. It matches
// the endpoints against the system's tables, takes each owning process ID, and compares that
// process's token user with the relay's own SID.
class WindowsSocketOwners final : public SocketOwners {
  public:
    explicit WindowsSocketOwners(std::vector<unsigned char> sid) : sid_(std::move(sid)) {}

    SocketOwner owner(Transport transport, const Endpoint &from, const Endpoint &to) override {
        // TCP is matched by its exact connection; any other transport goes to the UDP look-up by
        // the sender's port.
        return transport == Transport::Tcp ? connectionOwner(from, to) : datagramOwner(from, to);
    }

    // Each look-up copies whole tables: a remembered owner stands for its time.
    std::optional<uint64_t> current(const Endpoint &, const Endpoint &) override {
        return std::nullopt;
    }

    std::vector<AddressBytes> machineAddresses() override {
        std::vector<AddressBytes> out;
        MIB_UNICASTIPADDRESS_TABLE *table = nullptr;
        // On failure the list is empty. Addresses of families other than IPv4 and IPv6 are
        // skipped, and the table is released with FreeMibTable.
        if (GetUnicastIpAddressTable(AF_UNSPEC, &table) != NO_ERROR)
            return out;
        for (ULONG i = 0; i < table->NumEntries; ++i) {
            const SOCKADDR_INET &a = table->Table[i].Address;
            AddressBytes bytes = kAnyIpv4;
            if (a.si_family == AF_INET)
                std::memcpy(bytes.data() + 12, &a.Ipv4.sin_addr, 4);
            else if (a.si_family == AF_INET6)
                std::memcpy(bytes.data(), &a.Ipv6.sin6_addr, 16);
            else
                continue;
            out.push_back(bytes);
        }
        FreeMibTable(table);
        return out;
    }

  private:
    SocketOwner ofProcess(DWORD pid) {
        // Endpoints no process holds any more (closed, waiting out their
        // time) belong to process 0.
        if (pid == 0)
            return {SocketOwner::Kind::Gone, {}, 0};
        // The relay's own process is ours without opening its token.
        if (pid == GetCurrentProcessId())
            return {SocketOwner::Kind::Ours, {}, 0};
        // Limited query access is all OpenProcessToken with TOKEN_QUERY needs here. A process that
        // cannot be opened, or whose token cannot be read, is reported as Other by its ID.
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        std::vector<unsigned char> sid;
        const bool read = process != nullptr && tokenUser(process, sid);
        if (process != nullptr)
            CloseHandle(process);
        if (!read)
            return {SocketOwner::Kind::Other,
                    "process " + std::to_string(pid) + ", whose account this one may not read", 0};
        // Any process running as the relay's account counts as ours, not only this one.
        if (EqualSid(sid.data(), sid_.data()))
            return {SocketOwner::Kind::Ours, {}, 0};
        return {SocketOwner::Kind::Other, accountName(sid.data()), 0};
    }

    // Every endpoint on the sender's port that could have sent from its
    // address (bound to it, or to any address of its family; an IPv6 socket
    // that also speaks IPv4 is listed as IPv6) must be ours.
    SocketOwner datagramOwner(const Endpoint &from, const Endpoint &) {
        // The IPv4 table is read only for an IPv4-mapped sender. The IPv6 table is always read,
        // since dual-stack sockets appear only there.
        const bool v4 = isIpv4Mapped(from.address);
        std::vector<DWORD> pids;
        if (v4) {
            // table4_ and table6_ are shared by the UDP and TCP look-ups, so each call overwrites
            // what the last one read.
            if (!readTable(table4_, [](void *t, DWORD *size) {
                    return GetExtendedUdpTable(t, size, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
                }))
                return {SocketOwner::Kind::Failed, "the UDP table cannot be read", 0};
            const auto *t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID *>(table4_.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const MIB_UDPROW_OWNER_PID &r = t->table[i];
                const AddressBytes local = fromIpv4(r.dwLocalAddr);
                if (portOf(r.dwLocalPort) == from.port &&
                    (local == from.address || local == kAnyIpv4))
                    pids.push_back(r.dwOwningPid);
            }
        }
        if (!readTable(table6_, [](void *t, DWORD *size) {
                return GetExtendedUdpTable(t, size, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0);
            }))
            return {SocketOwner::Kind::Failed, "the UDP table cannot be read", 0};
        const auto *t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID *>(table6_.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const MIB_UDP6ROW_OWNER_PID &r = t->table[i];
            const AddressBytes local = fromIpv6(r.ucLocalAddr);
            if (portOf(r.dwLocalPort) == from.port &&
                (local == from.address || local == kAnyIpv6 || (v4 && local == kAnyIpv4)))
                pids.push_back(r.dwOwningPid);
        }
        // With no endpoint on that port, a default-built SocketOwner is returned.
        if (pids.empty())
            return {};
        // The first owner that is not ours decides. For example, two sockets on the sender's port,
        // one the relay's and one another account's, give Other.
        for (const DWORD pid : pids) {
            SocketOwner o = ofProcess(pid);
            if (o.kind != SocketOwner::Kind::Ours)
                return o;
        }
        return {SocketOwner::Kind::Ours, {}, 0};
    }

    SocketOwner connectionOwner(const Endpoint &from, const Endpoint &to) {
        // An IPv4 connection not found in the IPv4 table is still looked for among the IPv6 rows
        // below.
        if (isIpv4Mapped(from.address)) {
            if (!readTable(table4_, [](void *t, DWORD *size) {
                    return GetExtendedTcpTable(t, size, FALSE, AF_INET,
                                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
                }))
                return {SocketOwner::Kind::Failed, "the TCP table cannot be read", 0};
            const auto *t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(table4_.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const MIB_TCPROW_OWNER_PID &r = t->table[i];
                // The match is on all four values: local address and port, and remote address and
                // port.
                if (fromIpv4(r.dwLocalAddr) == from.address && portOf(r.dwLocalPort) == from.port &&
                    fromIpv4(r.dwRemoteAddr) == to.address && portOf(r.dwRemotePort) == to.port)
                    return r.dwState == MIB_TCP_STATE_TIME_WAIT ? SocketOwner{}
                                                                : ofProcess(r.dwOwningPid);
            }
        }
        if (!readTable(table6_, [](void *t, DWORD *size) {
                return GetExtendedTcpTable(t, size, FALSE, AF_INET6,
                                           TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
            }))
            return {SocketOwner::Kind::Failed, "the TCP table cannot be read", 0};
        const auto *t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(table6_.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &r = t->table[i];
            if (fromIpv6(r.ucLocalAddr) == from.address && portOf(r.dwLocalPort) == from.port &&
                fromIpv6(r.ucRemoteAddr) == to.address && portOf(r.dwRemotePort) == to.port)
                return r.dwState == MIB_TCP_STATE_TIME_WAIT ? SocketOwner{}
                                                            : ofProcess(r.dwOwningPid);
        }
        // No row matched the connection, so a default-built owner is returned.
        return {};
    }

    // The relay's own account SID, read once when it is created and compared in ofProcess.
    std::vector<unsigned char> sid_;
    // Kept from look-up to look-up, so a table's room is allocated once.
    std::vector<unsigned char> table4_, table6_;
};

} // namespace

// The relay's own SID is required. When it cannot be read, `why` is set and null is returned
// instead of an object that could never say ours.
std::unique_ptr<SocketOwners> systemSocketOwners(std::string &why) {
    std::vector<unsigned char> sid;
    if (!tokenUser(GetCurrentProcess(), sid)) {
        why = "the relay's own account cannot be read";
        return nullptr;
    }
    return std::make_unique<WindowsSocketOwners>(std::move(sid));
}

} // namespace wl::relay
