// Windows 10 (1809) and later announce services with DnsServiceRegister in
// dnsapi.dll. It is looked up when the relay starts, so that the relay runs
// on older Windows and under wine, where it is missing, and says once that
// discovery is unavailable. Its types are declared here, as the API's
// documentation gives them, with its calling convention.
// Asio brings in winsock2.h, which must come before windows.h.
#include <asio.hpp>

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "farcuerelay/announce/announcer.h"
#include "text/readable_text.h"

namespace wl::relay {
namespace {

// DNS_SERVICE_INSTANCE
struct ServiceInstance {
    // The fields follow the documented DNS_SERVICE_INSTANCE in order, because Windows reads this
    // memory directly.
    wchar_t *instanceName;
    wchar_t *hostName;
    DWORD *ip4Address;
    void *ip6Address;
    WORD port;
    WORD priority;
    WORD weight;
    DWORD propertyCount;
    wchar_t **keys;
    wchar_t **values;
    DWORD interfaceIndex;
};

// The layouts of the 32-bit API, as its headers give them.
static_assert(sizeof(void *) != 4 || sizeof(ServiceInstance) == 40, "DNS_SERVICE_INSTANCE");
// These layout checks apply only to 32-bit builds (4-byte pointers). On 64-bit builds the
// condition is true whatever the size.
static_assert(sizeof(void *) != 4 || offsetof(ServiceInstance, propertyCount) == 24,
              "DNS_SERVICE_INSTANCE");

using RegisterComplete = void(WINAPI *)(DWORD status, void *context, ServiceInstance *instance);

// DNS_SERVICE_REGISTER_REQUEST
struct RegisterRequest {
    // The order and types must match DNS_SERVICE_REGISTER_REQUEST exactly: only `version`,
    // `serviceInstance`, `completion` and `context` are set. The rest stay zero from
    // value-initialisation.
    ULONG version;
    ULONG interfaceIndex;
    ServiceInstance *serviceInstance;
    RegisterComplete completion;
    void *context;
    HANDLE credentials;
    BOOL unicastEnabled;
};

static_assert(sizeof(void *) != 4 || sizeof(RegisterRequest) == 28, "DNS_SERVICE_REGISTER_REQUEST");

// DNS_SERVICE_CANCEL
struct Cancel {
    // Passed as nullptr everywhere here, so registrations are never cancelled through this.
    void *reserved;
};

using RegisterFunction = DWORD(WINAPI *)(RegisterRequest *request, Cancel *cancel);
using ConstructFunction = ServiceInstance *(WINAPI *)(const wchar_t *serviceName,
                                                      const wchar_t *hostName, DWORD *ip4,
                                                      void *ip6, WORD port, WORD priority,
                                                      WORD weight, DWORD properties,
                                                      const wchar_t **keys, const wchar_t **values);
using FreeFunction = void(WINAPI *)(ServiceInstance *instance);

// A register or deregister call that returns the pending status has been taken, and its completion
// runs later. Any other status counts as done at once.
constexpr ULONG kRequestVersion1 = 1;   // DNS_QUERY_REQUEST_VERSION1
constexpr DWORD kRequestPending = 9506; // DNS_REQUEST_PENDING
// What a withdrawal may take when the relay stops.
constexpr DWORD kWithdrawMilliseconds = 2000;

// The first call only measures the result. With n of 0 (empty or unconvertible input), an empty
// string comes back without a second call.
std::wstring wide(const std::string &utf8) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

// The machine's name as multicast DNS knows it: NAME.local.
std::wstring localHostName() {
    // On success `size` is rewritten to the length without the terminator, which is why it sizes
    // the wstring.
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return L"localhost.local";
    // Example: a DNS host name "studio" becomes L"studio.local". If the name cannot be read,
    // L"localhost.local" is used instead.
    return std::wstring(name, size) + L".local";
}

} // namespace

struct Announcer::Impl {
    // One service's registration; its address is the callback's context.
    struct Registration {
        // The callbacks reach the shared counters through `owner`. The Registration stays in
        // `registrations`, so its address stays valid while Windows holds it.
        Impl *owner = nullptr;
        ServiceInstance *instance = nullptr;
        RegisterRequest request{};
        // Set from the pending status in start(). Only pending registrations are withdrawn in the
        // destructor.
        bool pending = false; // handed to Windows
    };

    Impl(asio::io_context &context, Told t) : io(context), told(std::move(t)) {}

    asio::io_context &io;
    Told told;
    HMODULE library = nullptr;
    RegisterFunction registerService = nullptr;
    RegisterFunction deregisterService = nullptr;
    ConstructFunction construct = nullptr;
    FreeFunction freeInstance = nullptr;
    Announcement wanted;
    std::vector<std::unique_ptr<Registration>> registrations;
    // These counters are touched from the system pool's callback threads as well as from start()
    // and the destructor, which is why they are atomic.
    std::atomic<int> done{0}, failed{0}, withdrawn{0}, withdrawing{0};
    // A manual-reset event, created unsignalled in start(). It is set once the last pending
    // withdrawal completes.
    HANDLE allWithdrawn = nullptr;

    void tell(std::string line, bool announced) {
        asio::post(io, [told = told, line = std::move(line), announced] {
            if (told)
                told(line, announced);
        });
    }

    // On a thread of the system's pool.
    static void WINAPI registered(DWORD status, void *context, ServiceInstance *instance) {
        // `context` is the Registration whose address start() put in its request.
        auto *r = static_cast<Registration *>(context);
        Impl &i = *r->owner;
        if (instance != nullptr)
            i.freeInstance(instance);
        const int all = static_cast<int>(i.registrations.size());
        if (status == ERROR_SUCCESS) {
            // Only the call that brings `done` up to the number of registrations reports success,
            // so the announced line comes once and only when every service succeeded.
            if (++i.done == all)
                i.tell("Zeroconf: announced as " + text::quotedText(i.wanted.name) + ": " +
                           servicesText(i.wanted),
                       true);
        } else if (++i.failed == 1) {
            i.tell("Zeroconf: announcing failed (DnsServiceRegister: error " +
                       std::to_string(status) + ")",
                   false);
        }
    }

    static void WINAPI deregistered(DWORD, void *context, ServiceInstance *instance) {
        auto *r = static_cast<Registration *>(context);
        Impl &i = *r->owner;
        if (instance != nullptr)
            i.freeInstance(instance);
        // `withdrawing` was set before any deregistration began, so the call that completes the
        // count signals the destructor's wait.
        if (++i.withdrawn == i.withdrawing)
            SetEvent(i.allWithdrawn);
    }

    bool lookUp() {
        // A missing dnsapi.dll, or any missing entry point, makes start() report Unavailable
        // rather than fail.
        library = LoadLibraryW(L"dnsapi.dll");
        if (library == nullptr)
            return false;
        // GetProcAddress gives a generic pointer; each is the type its
        // documentation states.
        registerService = reinterpret_cast<RegisterFunction>(
            reinterpret_cast<void *>(GetProcAddress(library, "DnsServiceRegister")));
        deregisterService = reinterpret_cast<RegisterFunction>(
            reinterpret_cast<void *>(GetProcAddress(library, "DnsServiceDeRegister")));
        construct = reinterpret_cast<ConstructFunction>(
            reinterpret_cast<void *>(GetProcAddress(library, "DnsServiceConstructInstance")));
        freeInstance = reinterpret_cast<FreeFunction>(
            reinterpret_cast<void *>(GetProcAddress(library, "DnsServiceFreeInstance")));
        return registerService != nullptr && deregisterService != nullptr && construct != nullptr &&
               freeInstance != nullptr;
    }
};

Announcer::Announcer(asio::io_context &io, Told told)
    : impl_(std::make_unique<Impl>(io, std::move(told))) {}

Announcer::~Announcer() {
    Impl &i = *impl_;
    int pending = 0;
    for (auto &r : i.registrations)
        pending += r->pending ? 1 : 0;
    // Set before the first DnsServiceDeRegister so that early completions compare against the
    // final count.
    i.withdrawing = pending;
    for (auto &r : i.registrations) {
        if (!r->pending)
            continue;
        // The same request is reused for the withdrawal, now pointing at the deregistration
        // callback.
        r->request.completion = &Impl::deregistered;
        // A withdrawal that does not go pending is counted here, since no callback will come for
        // it.
        if (i.deregisterService(&r->request, nullptr) != kRequestPending &&
            ++i.withdrawn == i.withdrawing)
            SetEvent(i.allWithdrawn);
    }
    // The goodbyes go out before the relay ends; the callbacks must not
    // outlive what they are handed.
    if (pending > 0 && WaitForSingleObject(i.allWithdrawn, kWithdrawMilliseconds) != WAIT_OBJECT_0)
        return; // left on purpose: a late callback still finds its records
    // Reached only when nothing was pending or every withdrawal completed in time, so no callback
    // can still use an instance.
    for (auto &r : i.registrations)
        i.freeInstance(r->instance);
    if (i.allWithdrawn != nullptr)
        CloseHandle(i.allWithdrawn);
}

Announcer::Start Announcer::start(const Announcement &announcement, std::string &why) {
    Impl &i = *impl_;
    if (!i.lookUp()) {
        why = "discovery is unavailable on this Windows (it needs Windows 10 or later)";
        return Start::Unavailable;
    }
    i.wanted = announcement;
    i.allWithdrawn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::wstring host = localHostName();
    for (const Service &s : announcement.services) {
        auto r = std::make_unique<Impl::Registration>();
        r->owner = &i;
        std::vector<std::wstring> keys, values;
        for (const std::string &item : s.txt) {
            const size_t eq = item.find('=');
            keys.push_back(wide(item.substr(0, eq)));
            // Each TXT item is split at its first '=': "path=/" gives key "path" and value "/". An
            // item without '=' gives its whole text as key and an empty value.
            values.push_back(wide(eq == std::string::npos ? "" : item.substr(eq + 1)));
        }
        std::vector<const wchar_t *> keyPointers, valuePointers;
        for (size_t k = 0; k < keys.size(); ++k) {
            keyPointers.push_back(keys[k].c_str());
            valuePointers.push_back(values[k].c_str());
        }
        // Example: "Farcue relay on studio" with "_osc._udp" gives "Farcue relay on
        // studio._osc._udp.local".
        const std::wstring full = wide(announcement.name + "." + s.type + ".local");
        r->instance = i.construct(full.c_str(), host.c_str(), nullptr, nullptr, s.port, 0, 0,
                                  static_cast<DWORD>(keys.size()),
                                  keys.empty() ? nullptr : keyPointers.data(),
                                  keys.empty() ? nullptr : valuePointers.data());
        // A service Windows cannot describe is dropped, and the others still go ahead.
        if (r->instance == nullptr)
            continue;
        r->request.version = kRequestVersion1;
        r->request.serviceInstance = r->instance;
        r->request.completion = &Impl::registered;
        // The Registration's heap address is the callback context, and the unique_ptr keeps it
        // stable across the vector's growth.
        r->request.context = r.get();
        i.registrations.push_back(std::move(r));
    }
    if (i.registrations.empty()) {
        why = "the services could not be described to Windows";
        return Start::Unavailable;
    }
    // Registered only once every record is in the list: the callbacks count
    // against its size.
    for (auto &r : i.registrations) {
        const DWORD status = i.registerService(&r->request, nullptr);
        // Anything other than the pending status means the service was not taken. It is counted as
        // failed, and `why` keeps the last such status.
        r->pending = status == kRequestPending;
        if (!r->pending) {
            ++i.failed;
            why = "DnsServiceRegister: error " + std::to_string(status);
        }
    }
    // The start is Unavailable only when every registration failed synchronously. Otherwise the
    // callbacks report the outcome.
    return i.failed == static_cast<int>(i.registrations.size()) ? Start::Unavailable
                                                                : Start::Announcing;
}

} // namespace wl::relay
