/*
 * Opens one service on one phone through libimobiledevice, which is loaded with dlopen while the
 * program runs. Compile-time checks first tie the plain forms used by callers to the real headers.
 * The tools folder then gives a path, the path a DynamicLibrary, and four entry points looked up
 * in it give a device handle and a client, which a DeviceService owns together with the library.
 * Handles must be freed while the library is still loaded, because the freeing functions live in
 * it. Apart from that, a mutex guards the one piece of shared state, the path of the child
 * program.
 */
#include "devices/device_library.hpp"

#include <cstddef>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/sbservices.h>

#include "common/tools.hpp"

namespace quindal::device_library {
namespace {

// Held for each read and write of child_program_override below.
std::mutex child_program_lock;
std::optional<std::filesystem::path> child_program_override;

} // namespace

// The opaque forms stand for the library's own declarations; keep their shapes in step.
static_assert(sizeof(idevice_error_t) == sizeof(std::int32_t));
// Error codes are read as std::int32_t through the looked-up pointers, so an enum of another width
// would make the comparisons with 0 read the wrong bytes.
static_assert(sizeof(instproxy_error_t) == sizeof(std::int32_t));
static_assert(sizeof(sbservices_error_t) == sizeof(std::int32_t));
// The library passes its own event struct by pointer and callbacks read it as a DeviceEvent. Equal
// size and offsets are what make those reads land on the right fields.
static_assert(sizeof(DeviceEvent) == sizeof(idevice_event_t));
static_assert(offsetof(DeviceEvent, type) == offsetof(idevice_event_t, event));
static_assert(offsetof(DeviceEvent, udid) == offsetof(idevice_event_t, udid));
static_assert(offsetof(DeviceEvent, connection) == offsetof(idevice_event_t, conn_type));
static_assert(sizeof(enum idevice_event_type) == sizeof(std::int32_t));
static_assert(IDEVICE_DEVICE_ADD == 1 && IDEVICE_DEVICE_REMOVE == 2 && IDEVICE_DEVICE_PAIRED == 3);
// The signature checks compare the headers with types written out here, not with the aliases such
// as IdeviceNewFn, so an alias and its check must be changed together. decltype does not evaluate
// its operand, so naming a function here makes no call to it.
static_assert(std::is_same_v<decltype(&::idevice_new), idevice_error_t (*)(idevice_t*, const char*)>);
static_assert(std::is_same_v<decltype(&::instproxy_lookup),
                             instproxy_error_t (*)(instproxy_client_t, const char**, plist_t, plist_t*)>);
static_assert(std::is_same_v<decltype(&::sbservices_get_icon_pngdata),
                             sbservices_error_t (*)(sbservices_client_t, const char*, char**, uint64_t*)>);
static_assert(std::is_same_v<decltype(&::idevice_event_subscribe), idevice_error_t (*)(idevice_event_cb_t, void*)>);
static_assert(std::is_same_v<decltype(&::plist_from_xml), void (*)(const char*, uint32_t, plist_t*)>);
static_assert(sizeof(plist_type) == sizeof(PlistType));
// PlistType repeats these numbers by hand; a renumbered enum would otherwise compile and mislabel
// nodes.
static_assert(PLIST_BOOLEAN == 0 && PLIST_UINT == 1 && PLIST_REAL == 2 && PLIST_STRING == 3 && PLIST_ARRAY == 4 &&
              PLIST_DICT == 5 && PLIST_DATE == 6 && PLIST_DATA == 7 && PLIST_KEY == 8 && PLIST_UID == 9);
static_assert(std::is_same_v<plist_array_iter, void*> && std::is_same_v<plist_dict_iter, void*>);
static_assert(std::is_same_v<decltype(&::plist_array_new_iter), void (*)(plist_t, plist_array_iter*)>);
static_assert(std::is_same_v<decltype(&::plist_array_next_item), void (*)(plist_t, plist_array_iter, plist_t*)>);
static_assert(std::is_same_v<decltype(&::plist_dict_new_iter), void (*)(plist_t, plist_dict_iter*)>);
static_assert(std::is_same_v<decltype(&::plist_dict_next_item), void (*)(plist_t, plist_dict_iter, char**, plist_t*)>);
static_assert(std::is_same_v<decltype(&::plist_get_string_ptr), const char* (*)(plist_t, uint64_t*)>);
static_assert(std::is_same_v<decltype(&::plist_get_data_ptr), const char* (*)(plist_t, uint64_t*)>);
static_assert(std::is_same_v<decltype(&::plist_get_bool_val), void (*)(plist_t, uint8_t*)>);
static_assert(std::is_same_v<decltype(&::plist_get_uint_val), void (*)(plist_t, uint64_t*)>);
static_assert(std::is_same_v<decltype(&::plist_get_uid_val), void (*)(plist_t, uint64_t*)>);
static_assert(std::is_same_v<decltype(&::plist_get_real_val), void (*)(plist_t, double*)>);
static_assert(std::is_same_v<decltype(&::plist_new_uint), plist_t (*)(uint64_t)>);
static_assert(std::is_same_v<decltype(&::plist_set_uint_val), void (*)(plist_t, uint64_t)>);
static_assert(std::is_same_v<decltype(&::plist_compare_node_value), char (*)(plist_t, plist_t)>);
static_assert(std::is_same_v<decltype(&::plist_to_bin), void (*)(plist_t, char**, uint32_t*)>);
static_assert(std::is_same_v<decltype(&::plist_to_bin_free), void (*)(char*)>);

// Without the self check, moving an object onto itself would close its library and then keep the
// dead handle. Taking the handle with exchange leaves the source null, so its destructor closes
// nothing.
DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept
{
    if (this != &other) {
        if (m_handle != nullptr) ::dlclose(m_handle);
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

DynamicLibrary::~DynamicLibrary()
{
    if (m_handle != nullptr) ::dlclose(m_handle);
}

std::optional<DynamicLibrary> DynamicLibrary::open(const std::filesystem::path& file)
{
    // An absolute path: dlopen then looks nowhere else for this file.
    if (!file.is_absolute()) return std::nullopt;
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later;
    // they are reached through this handle.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        ::dlerror(); // drop the message; the caller reports its own failure
        return std::nullopt;
    }
    return DynamicLibrary(handle);
}

void* DynamicLibrary::raw_symbol(const char* name) const
{
    // A moved-from object has a null handle. glibc's dlsym takes null as RTLD_DEFAULT and would
    // search the whole process instead of this library.
    if (m_handle == nullptr) return nullptr;
    void* found = ::dlsym(m_handle, name);
    if (found == nullptr) ::dlerror();
    return found;
}

std::vector<std::filesystem::path> device_library_candidates(std::string_view name)
{
    auto folder = tools_arch_dir();
    if (!folder) return {};
    // DynamicLibrary::open refuses relative paths, so a relative tools folder is resolved against
    // the current directory first.
    std::filesystem::path absolute = folder->is_absolute() ? *folder : std::filesystem::absolute(*folder);
    // The suffix is appended as text: "libimobiledevice-1.0" becomes "libimobiledevice-1.0.so",
    // while replace_extension would take ".0" for the extension and drop it.
    return {absolute / (std::string(name) + ".so")};
}

std::optional<DynamicLibrary> load_first_library(std::span<const std::filesystem::path> candidates)
{
    // Order is priority: later candidates are not tried once one loads, and an empty list gives
    // nothing.
    for (const auto& candidate : candidates)
        if (auto library = DynamicLibrary::open(candidate)) return library;
    return std::nullopt;
}

std::optional<DynamicLibrary> load_imobiledevice()
{
    return load_first_library(device_library_candidates("libimobiledevice-1.0"));
}

DeviceService::DeviceService(DeviceService&& other) noexcept
    : m_library(std::move(other.m_library)), m_device(std::exchange(other.m_device, nullptr)),
      m_client(std::exchange(other.m_client, nullptr)), m_device_free(other.m_device_free),
      m_client_free(other.m_client_free)
{
    // Moving from an optional leaves it engaged, so it is emptied by hand. After this, library()
    // must not be called on the source, as it dereferences the optional; its destructor finds null
    // handles and frees nothing.
    other.m_library.reset();
}

DeviceService::~DeviceService()
{
    // The client was started on the device, so it goes first. Both function pointers point into
    // the library's code, which must stay mapped until the two calls have returned.
    if (m_client != nullptr) m_client_free(m_client);
    if (m_device != nullptr) m_device_free(m_device);
    m_library.reset();
}

std::optional<DeviceService> open_device_service(std::string_view udid, const char* start_entry,
                                                 const char* free_entry)
{
    // c_str() hands over text that ends at the first NUL, so "abc\0def" would ask for the phone
    // "abc".
    if (udid.find('\0') != std::string_view::npos) return std::nullopt;
    auto library = load_imobiledevice();
    if (!library) return std::nullopt;
    // All four entry points are looked up before a phone is opened, so a handle is never created
    // without the means to free it.
    auto device_new = library->symbol<IdeviceNewFn>("idevice_new");
    auto device_free = library->symbol<IdeviceFreeFn>("idevice_free");
    auto client_start = library->symbol<ClientStartFn>(start_entry);
    auto client_free = library->symbol<ClientFreeFn>(free_entry);
    if (!device_new || !device_free || !client_start || !client_free) return std::nullopt;

    // A string_view need not end in NUL; this copy gives the library a terminated string.
    const std::string udid_text(udid);
    DeviceObject* device = nullptr;
    // Status 0 with a null handle counts as failure, and a handle left behind by a failed call is
    // still freed.
    if (device_new(&device, udid_text.c_str()) != 0 || device == nullptr) {
        if (device != nullptr) device_free(device);
        return std::nullopt;
    }
    ClientObject* client = nullptr;
    // The same two-way check as for the device. On failure the client goes before the device, and
    // the local `library` closes last, on return.
    if (client_start(device, &client, client_label) != 0 || client == nullptr) {
        if (client != nullptr) client_free(client);
        device_free(device);
        return std::nullopt;
    }
    // Ownership passes on here: the local library is left with a null handle, so leaving the
    // function does not unload the code that the new object relies on.
    return DeviceService(std::move(*library), device, client, device_free, client_free);
}

std::optional<std::filesystem::path> child_program()
{
    {
        std::lock_guard lock(child_program_lock);
        // A copy is returned, so the caller's path stays valid if another thread sets a new one.
        // The lock is released before the link is read.
        if (child_program_override) return child_program_override;
    }
    std::error_code error;
    // The error_code form reports a failed read without throwing, and the caller then gets
    // nothing.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || self.empty()) return std::nullopt;
    return self;
}

void set_child_program(std::filesystem::path program)
{
    // Any value stored here counts as set, even an empty path, and child_program() then no longer
    // asks for the running executable.
    std::lock_guard lock(child_program_lock);
    child_program_override = std::move(program);
}

} // namespace quindal::device_library
