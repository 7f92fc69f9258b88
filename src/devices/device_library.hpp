#pragma once
// Loading libimobiledevice and libplist at run time, only from the tools folder
// (<base>/tools/x86_64/bin; no fall-back to the system's search path), and opening one device
// service on a phone with complete clean-up on every failure.
//
// The library's C types never leave device_library.cpp: callers see opaque handle types and the
// entry points in the forms below, which device_library.cpp checks against the library's headers.
// Everything here keeps no shared state and is safe from any thread; a DynamicLibrary or
// DeviceService object belongs to one thread at a time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quindal::device_library {

// One dlopen'ed library; closed when the handle goes. Move-only.
class DynamicLibrary {
public:
    // Loads the file with every symbol bound at once, so a library that lacks what it needs fails
    // here rather than later; nothing when it does not load.
    static std::optional<DynamicLibrary> open(const std::filesystem::path& file);

    DynamicLibrary(DynamicLibrary&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    // The entry point `name` as a pointer of type T, or nullptr when the library (or a library it
    // depends on) does not export it. Valid until this library is closed.
    template <class T>
    T symbol(const char* name) const
    {
        return reinterpret_cast<T>(raw_symbol(name));
    }

private:
    explicit DynamicLibrary(void* handle) : m_handle(handle) {}
    void* raw_symbol(const char* name) const;

    void* m_handle = nullptr;
};

// "<tools_arch_dir>/<name>.so": one candidate, none when the tools folder is unknown.
std::vector<std::filesystem::path> device_library_candidates(std::string_view name);
// The first candidate that loads; failures are dropped silently.
std::optional<DynamicLibrary> load_first_library(std::span<const std::filesystem::path> candidates);
// load_first_library(device_library_candidates("libimobiledevice-1.0")).
std::optional<DynamicLibrary> load_imobiledevice();

// ---- opaque handles and entry points --------------------------------------------------------

struct DeviceObject;       // idevice_t
struct ClientObject;       // a service client (instproxy_client_t, sbservices_client_t)
struct PlistObject;        // plist_t
struct SubscriptionObject; // idevice_subscription_context_t

// A device event as the library hands it to the callback.
struct DeviceEvent {
    std::int32_t type; // 1 added, 2 removed, 3 paired
    const char* udid;
    std::int32_t connection;
};
using DeviceEventCallback = void (*)(const DeviceEvent* event, void* user_data);

using IdeviceNewFn = std::int32_t (*)(DeviceObject** device, const char* udid);
using IdeviceFreeFn = std::int32_t (*)(DeviceObject* device);
using ClientStartFn = std::int32_t (*)(DeviceObject* device, ClientObject** client, const char* label);
using ClientFreeFn = std::int32_t (*)(ClientObject* client);
using InstproxyLookupFn = std::int32_t (*)(ClientObject* client, const char** appids, PlistObject* options,
                                           PlistObject** result);
using IconPngDataFn = std::int32_t (*)(ClientObject* client, const char* bundle_id, char** png, std::uint64_t* size);
using EventsSubscribeFn = std::int32_t (*)(SubscriptionObject** context, DeviceEventCallback callback, void* user_data);
using EventsUnsubscribeFn = std::int32_t (*)(SubscriptionObject* context);
// The older, process-wide pair (libimobiledevice 1.3.0 has only these).
using EventSubscribeFn = std::int32_t (*)(DeviceEventCallback callback, void* user_data);
using EventUnsubscribeFn = std::int32_t (*)();
using PlistFromXmlFn = void (*)(const char* xml, std::uint32_t length, PlistObject** plist);
using PlistFreeFn = void (*)(PlistObject* plist);

// plist_type's values, the same in libplist 2.2 and later.
enum class PlistType : std::int32_t {
    Boolean = 0,
    Uint = 1,
    Real = 2,
    String = 3,
    Array = 4,
    Dict = 5,
    Date = 6,
    Data = 7,
    Key = 8,
    Uid = 9,
};
using PlistGetNodeTypeFn = PlistType (*)(PlistObject* node);
// plist_array_new_iter and plist_dict_new_iter: the iterator is malloc'ed, the caller frees it
// with free().
using PlistNewIterFn = void (*)(PlistObject* node, void** iter);
using PlistArrayNextItemFn = void (*)(PlistObject* node, void* iter, PlistObject** item);
// The key comes malloc'ed (the caller frees it with free()), nothing past the last entry.
using PlistDictNextItemFn = void (*)(PlistObject* node, void* iter, char** key, PlistObject** value);
// plist_get_string_ptr and plist_get_data_ptr: the node's own bytes and their length.
using PlistGetPtrFn = const char* (*)(PlistObject* node, std::uint64_t* length);
using PlistGetBoolFn = void (*)(PlistObject* node, std::uint8_t* value);
// plist_get_uint_val and plist_get_uid_val.
using PlistGetUintFn = void (*)(PlistObject* node, std::uint64_t* value);
using PlistGetRealFn = void (*)(PlistObject* node, double* value);
using PlistNewUintFn = PlistObject* (*)(std::uint64_t value);
using PlistSetUintFn = void (*)(PlistObject* node, std::uint64_t value);
using PlistCompareFn = char (*)(PlistObject* left, PlistObject* right);
// plist_to_bin: the bytes come malloc'ed, the caller frees them with plist_to_bin_free.
using PlistToBinFn = void (*)(PlistObject* node, char** bytes, std::uint32_t* length);
using PlistToBinFreeFn = void (*)(char* bytes);
// plist_int_val_is_negative (libplist 2.3 and later).
using PlistIsNegativeFn = int (*)(PlistObject* node);

// ---- device services ------------------------------------------------------------------------

// A started service client on one phone. Owns the library, the device handle and the client;
// releases them in the order client, device, library. Entry points looked up in library() are
// valid only as long as this object lives. Move-only.
class DeviceService {
public:
    DeviceService(DeviceService&& other) noexcept;
    DeviceService& operator=(DeviceService&&) = delete;
    DeviceService(const DeviceService&) = delete;
    DeviceService& operator=(const DeviceService&) = delete;
    ~DeviceService();

    ClientObject* client() const { return m_client; }
    const DynamicLibrary& library() const { return *m_library; }

private:
    friend std::optional<DeviceService> open_device_service(std::string_view, const char*, const char*);
    DeviceService(DynamicLibrary library, DeviceObject* device, ClientObject* client, IdeviceFreeFn device_free,
                  ClientFreeFn client_free)
        : m_library(std::move(library)), m_device(device), m_client(client), m_device_free(device_free),
          m_client_free(client_free)
    {
    }

    std::optional<DynamicLibrary> m_library;
    DeviceObject* m_device = nullptr;
    ClientObject* m_client = nullptr;
    IdeviceFreeFn m_device_free = nullptr;
    ClientFreeFn m_client_free = nullptr;
};

// The label every service start passes to the phone.
inline constexpr const char* client_label = "Quindal";

// Loads libimobiledevice, opens the phone `udid` and starts the service with the entry points
// named `start_entry` and `free_entry` (for example "instproxy_client_start_service" and
// "instproxy_client_free"). Nothing, with everything already made released, when any step fails
// or `udid` holds a NUL character.
std::optional<DeviceService> open_device_service(std::string_view udid, const char* start_entry,
                                                 const char* free_entry);

// ---- the child modes' program -----------------------------------------------------------------

// The program started in the child modes "--read-apps" and "--read-icons": the running executable,
// unless the process named another one at start (tests and the headless driver point it at the
// built program). Nothing when neither is known. Safe from any thread.
std::optional<std::filesystem::path> child_program();
// Call at start-up, before other threads start children.
void set_child_program(std::filesystem::path program);

} // namespace quindal::device_library
