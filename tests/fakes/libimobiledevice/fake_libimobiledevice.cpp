// Stand-in for libimobiledevice, loaded from the tools folder in place of the real library. It
// exports the C functions the program calls, with the library's own signatures, and answers from
// a scenario file named in TEZMAR_FAKE_IMOBILEDEVICE (read afresh on every call):
//
//   {"phones": {"<udid>": {"connect": 0,                      idevice_new's error code
//                          "instproxy": 0, "sbservices": 0,   service start error codes
//                          "clientOnError": false,            hand out a client even when failing
//                          "lookupError": 0,
//                          "apps": "<plist xml>", "appsFile": "/path/to/plist (xml or binary)",
//                          "icons": {"<bundle id>": {"file": "/path.png"} | {"error": 2}},
//                          "residentMiB": 0}},                app lookups and icon reads touch that
//                                                             much memory and never return
//    "subscribe": {"error": 0, "delayMs": 0, "events": [1, 2, 3, -1], "eventDelayMs": 0},
//    "load": {"delayMs": 0}}
//
// "load" slows the library's loading down: dlopen returns only after the delay, holding the
// loader's lock meanwhile, as a slow disk would. An event of -1 calls back with a null event.
// Every call is appended to the file named in TEZMAR_FAKE_IMOBILEDEVICE_LOG, one line each.
// Whatever the program is not expected to do (a wrong label, app identifiers to the lookup,
// unexpected lookup options, freeing an unknown handle) is reported on standard error and aborts
// the process.
//
// Variants: FAKE_WITHOUT_EVENTS_API leaves out idevice_events_subscribe/_unsubscribe (as in
// libimobiledevice 1.3.0); FAKE_WITHOUT_SBSERVICES_FREE leaves out sbservices_client_free.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libimobiledevice/installation_proxy.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/sbservices.h>
#include <nlohmann/json.hpp>
#include <plist/plist.h>

namespace {

using Json = nlohmann::json;

// Guards both handle sets and the appends to the log file. It is not recursive and log_line takes
// it, so each block that holds it ends before the next log_line call.
std::mutex state_lock;
// Handles given out and not yet freed. They are looked up by address before the pointer is
// dereferenced, so an unknown or already freed handle is caught without reading its memory.
std::set<void*> live_devices;
std::set<void*> live_clients;

// Takes no lock, so it may be called while state_lock or legacy_lock is held. Being noreturn, it
// lets callers use the checked value straight after the check.
[[noreturn]] void fail_loudly(const std::string& what)
{
    std::fprintf(stderr, "fake libimobiledevice: %s\n", what.c_str());
    std::abort();
}

// Opens, appends and closes on each call, so a line is in the file when this returns, even if the
// process is killed later. The caller must not hold state_lock.
void log_line(const std::string& line)
{
    const char* path = std::getenv("TEZMAR_FAKE_IMOBILEDEVICE_LOG");
    if (path == nullptr) return;
    std::lock_guard lock(state_lock);
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

// Without the variable the answer is an empty object: connecting then finds no phone, and a
// subscription succeeds with no events. A file that cannot be read or parsed aborts instead, so a
// broken scenario is not taken for an empty one.
Json scenario()
{
    const char* path = std::getenv("TEZMAR_FAKE_IMOBILEDEVICE");
    if (path == nullptr) return Json::object();
    std::ifstream in(path);
    if (!in) fail_loudly(std::string("cannot read the scenario ") + path);
    try {
        return Json::parse(in);
    } catch (const std::exception& error) {
        fail_loudly(std::string("scenario is not JSON: ") + error.what());
    }
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) fail_loudly("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct FakeDevice {
    std::string udid;
};

struct FakeClient {
    std::string service;
    std::string udid;
};

// An unlisted UDID gives a null value, not an empty object. idevice_new tells the two apart: null
// means no such device, while {} is a phone with every setting at its default.
Json phone_of(const std::string& udid)
{
    Json all = scenario();
    if (!all.contains("phones") || !all["phones"].contains(udid)) return nullptr;
    return all["phones"][udid];
}

// A null or non-object value gives the fallback, so callers can pass phone_of's result on without
// checking it first.
int int_or(const Json& object, const char* key, int fallback)
{
    return object.is_object() && object.contains(key) ? object[key].get<int>() : fallback;
}

// As a library parsing a hostile answer: the memory stays resident and the call never returns.
void swell_if_asked(const Json& phone)
{
    const int mib = int_or(phone, "residentMiB", 0);
    if (mib <= 0) return;
    // Static, so the blocks stay reachable. Growing the vector moves only the pointers, not the
    // blocks.
    static std::vector<std::unique_ptr<char[]>> kept;
    for (int i = 0; i < mib; ++i) {
        auto& block = kept.emplace_back(new char[std::size_t{1} << 20]);
        // Writing each byte makes the pages resident, where allocating alone would only reserve
        // them. With i | 1 the low bit is set, so the fill byte is never zero: i = 256 gives 257,
        // stored as 1.
        std::memset(block.get(), i | 1, std::size_t{1} << 20);
    }
    // Both callers have released state_lock and logged the call by now, so other threads can go on
    // calling and the log shows which call got stuck.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Shared by both services. The service name is at once the scenario key holding the error code,
// the prefix of the log line and the tag that later calls check the client against.
template <class Client>
int start_service(const char* service, idevice_t device, Client* client, const char* label)
{
    auto* fake = reinterpret_cast<FakeDevice*>(device);
    {
        // The handle is checked before fake->udid is read below.
        std::lock_guard lock(state_lock);
        if (!live_devices.contains(fake)) fail_loudly(std::string(service) + " start on an unknown device");
    }
    if (client == nullptr) fail_loudly(std::string(service) + " start without an out pointer");
    if (label == nullptr || std::strcmp(label, "Quindal") != 0)
        fail_loudly(std::string(service) + " start with label " + (label ? label : "(null)"));
    Json phone = phone_of(fake->udid);
    // With "sbservices": 3 this logs "sbservices_client_start_service <udid> -> 3" and returns 3.
    // The client pointer is written only if "clientOnError" is true as well.
    int error = int_or(phone, service, 0);
    log_line(std::string(service) + "_client_start_service " + fake->udid + " -> " + std::to_string(error));
    // On this path the caller's client pointer is left as it was, so a caller sees whatever it put
    // there beforehand.
    if (error != 0 && !(phone.is_object() && phone.value("clientOnError", false))) return error;
    // The client keeps its own copy of the UDID and no pointer to the device, so its later calls
    // do not depend on the device object.
    auto* made = new FakeClient{service, fake->udid};
    {
        // Registered before the caller gets the pointer, so its first use is already known.
        std::lock_guard lock(state_lock);
        live_clients.insert(made);
    }
    *client = reinterpret_cast<Client>(made);
    // The error may be non-zero although a client was handed out. That client is live like any
    // other, and is counted at unload unless the caller frees it.
    return error;
}

// Removes the client from the live set first, so a second free of the same pointer aborts before
// anything is read or deleted.
int free_client(const char* service, void* client)
{
    auto* fake = static_cast<FakeClient*>(client);
    {
        std::lock_guard lock(state_lock);
        if (live_clients.erase(fake) != 1) fail_loudly(std::string(service) + "_client_free of an unknown client");
    }
    // Catches a client given to the other service's free function, for example an sbservices
    // client passed to instproxy_client_free.
    if (fake->service != service) fail_loudly(std::string(service) + "_client_free of a " + fake->service + " client");
    // Has to come before the delete, as it reads the UDID from the client.
    log_line(std::string(service) + "_client_free " + fake->udid);
    delete fake;
    return 0;
}

// Returns the client only if it is live and belongs to the named service. The lock is released on
// return, so the pointer is good only until the client is freed.
FakeClient* known_client(void* client, const char* service)
{
    std::lock_guard lock(state_lock);
    auto* fake = static_cast<FakeClient*>(client);
    if (!live_clients.contains(fake) || fake->service != service)
        fail_loudly(std::string("call with an unknown ") + service + " client");
    return fake;
}

// Walks the dictionary with an iterator to learn the order of its keys, which a lookup by name
// cannot show. An index past the end gives an empty string, which matches none of the expected
// names.
std::string dict_key_at(plist_t dict, std::size_t index)
{
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    std::string found;
    for (std::size_t i = 0;; ++i) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        // A null key marks the end of the dictionary. The value belongs to the dictionary and is
        // not freed, while the key is a copy that must be.
        if (key == nullptr) break;
        if (i == index) found = key;
        std::free(key);
    }
    std::free(iter);
    return found;
}

// A missing node or one of another type gives an empty string, so the comparisons in
// check_lookup_options fail with their own message and need no type check.
std::string string_of(plist_t node)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::string out = text ? text : "";
    std::free(text);
    return out;
}

// The lookup options the program must send: exactly these three entries, in this order.
void check_lookup_options(plist_t options)
{
    // Compared position by position below. A change in length must also be made in the size check
    // and the loop bound, both of which say 10.
    static const char* attributes[] = {"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                                       "CFBundleShortVersionString", "iTunesMetadata", "IsPlaceholder",
                                       "IsDemotedApp", "ApplicationType", "Path", "SignerIdentity"};
    if (options == nullptr || plist_get_node_type(options) != PLIST_DICT) fail_loudly("lookup options are not a dictionary");
    // With the size fixed at three and all three positions named below, an extra or repeated entry
    // cannot go unnoticed.
    if (plist_dict_get_size(options) != 3) fail_loudly("lookup options do not have three entries");
    if (dict_key_at(options, 0) != "ApplicationType" || dict_key_at(options, 1) != "ShowPlaceholders" ||
        dict_key_at(options, 2) != "ReturnAttributes")
        fail_loudly("lookup options are not in the expected order");
    if (string_of(plist_dict_get_item(options, "ApplicationType")) != "User") fail_loudly("ApplicationType is not User");
    plist_t show = plist_dict_get_item(options, "ShowPlaceholders");
    uint8_t shown = 0;
    // The type is checked before the value is read, so a string or number in this place is
    // reported as a wrong type.
    if (show == nullptr || plist_get_node_type(show) != PLIST_BOOLEAN) fail_loudly("ShowPlaceholders is not a boolean");
    plist_get_bool_val(show, &shown);
    if (!shown) fail_loudly("ShowPlaceholders is false");
    plist_t list = plist_dict_get_item(options, "ReturnAttributes");
    if (list == nullptr || plist_get_node_type(list) != PLIST_ARRAY || plist_array_get_size(list) != 10)
        fail_loudly("ReturnAttributes is not an array of ten");
    for (uint32_t i = 0; i < 10; ++i)
        if (string_of(plist_array_get_item(list, i)) != attributes[i])
            fail_loudly(std::string("ReturnAttributes[") + std::to_string(i) + "] is not " + attributes[i]);
}

// ---- events ------------------------------------------------------------------------------------

struct Subscription {
    // The callback and its user data are set before the thread starts and not changed afterwards,
    // so the thread reads them without the lock.
    idevice_event_cb_t callback = nullptr;
    void* user_data = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    // Written and read under lock. It cuts short the wait before the first event.
    bool stopping = false;
    // Holds a reference to this Subscription, so it must be joined before the object is deleted.
    // Destroying a std::thread that is still joinable would also end the process.
    std::thread firing;
};

// Starts the thread that delivers the events. The list and the delay are copied into it, because
// the settings may be gone before it runs; the Subscription is held by reference and must outlive
// the thread.
void start_firing(Subscription& subscription, const Json& settings)
{
    std::vector<int> events;
    if (settings.contains("events")) events = settings["events"].get<std::vector<int>>();
    int delay = int_or(settings, "eventDelayMs", 0);
    subscription.firing = std::thread([&subscription, events, delay] {
        {
            std::unique_lock lock(subscription.lock);
            // Returns true only if stopping was set, and then no event is delivered and no "events
            // fired" line is logged. With a delay of 0 it falls through at once unless a stop came
            // first.
            if (subscription.changed.wait_for(lock, std::chrono::milliseconds(delay),
                                              [&] { return subscription.stopping; }))
                return;
        }
        // The lock is released by now, so stop_firing can set its flag while a callback runs. The
        // flag is not read between events: once the first is sent, the rest follow.
        for (int type : events) {
            if (type == -1) {
                subscription.callback(nullptr, subscription.user_data);
                continue;
            }
            // Lives on this thread's stack for one callback, so a receiver must copy what it wants
            // to keep.
            idevice_event_t event{};
            event.event = static_cast<idevice_event_type>(type);
            // The same UDID for every event, whichever phones the scenario lists.
            event.udid = "00008030-001A2B3C4D5E6F70";
            event.conn_type = CONNECTION_USBMUXD;
            subscription.callback(&event, subscription.user_data);
        }
        // Logged after the last callback has returned. The count includes the null events, so [1,
        // 2, 3, -1] gives "events fired 4".
        log_line("events fired " + std::to_string(events.size()));
    });
}

// Once this returns no callback is running and none will come, so the caller may delete the
// Subscription. It must not be called from inside the callback, as the thread would then join
// itself.
void stop_firing(Subscription& subscription)
{
    {
        // Set under the lock, so the change cannot fall between the thread's check of the flag and
        // its going to sleep, where the notification would be lost.
        std::lock_guard lock(subscription.lock);
        subscription.stopping = true;
    }
    subscription.changed.notify_all();
    if (subscription.firing.joinable()) subscription.firing.join();
}

// Common to both subscription calls; api only names the caller in messages and in the log. On a
// non-zero result no thread was started, so the caller can delete the Subscription directly.
int subscribe(Subscription& subscription, idevice_event_cb_t callback, void* user_data, const char* api)
{
    if (callback == nullptr) fail_loudly(std::string(api) + " without a callback");
    Json settings = scenario().value("subscribe", Json::object());
    int delay = int_or(settings, "delayMs", 0);
    // Delays the answer itself, failures included, while eventDelayMs delays only the first event
    // after a success.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    int error = int_or(settings, "error", 0);
    log_line(std::string(api) + " -> " + std::to_string(error));
    if (error != 0) return error;
    // Both fields must be set before start_firing, whose thread may call back at once.
    subscription.callback = callback;
    subscription.user_data = user_data;
    start_firing(subscription, settings);
    // A slow return lets the events come while the caller is still inside subscribe, as a phone
    // plugged in at that moment would.
    int return_delay = int_or(settings, "returnDelayMs", 0);
    // With returnDelayMs 200 and eventDelayMs 0, the callbacks typically run while the caller
    // still waits here and has not yet received its context.
    if (return_delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(return_delay));
    return 0;
}

// Held through the whole of both old-style calls, delays and the join included, so an unsubscribe
// waits for a subscribe in progress. A callback must not call either function: it would wait for a
// lock whose holder may be waiting for it.
std::mutex legacy_lock;
Subscription* legacy = nullptr;

} // namespace

extern "C" {

// Only a success writes the device pointer and adds a live handle, so after an error there is
// nothing to free.
__attribute__((visibility("default"))) idevice_error_t idevice_new(idevice_t* device, const char* udid)
{
    if (device == nullptr || udid == nullptr) fail_loudly("idevice_new without a device pointer or UDID");
    Json phone = phone_of(udid);
    // An unlisted phone fails with IDEVICE_E_NO_DEVICE; a listed one gives its "connect" code, or
    // 0 if it has none.
    int error = phone.is_null() ? IDEVICE_E_NO_DEVICE : int_or(phone, "connect", 0);
    log_line(std::string("idevice_new ") + udid + " -> " + std::to_string(error));
    if (error != 0) return static_cast<idevice_error_t>(error);
    auto* made = new FakeDevice{udid};
    {
        std::lock_guard lock(state_lock);
        live_devices.insert(made);
    }
    *device = reinterpret_cast<idevice_t>(made);
    return IDEVICE_E_SUCCESS;
}

__attribute__((visibility("default"))) idevice_error_t idevice_free(idevice_t device)
{
    auto* fake = reinterpret_cast<FakeDevice*>(device);
    {
        std::lock_guard lock(state_lock);
        // Erasing is also the check: a result other than 1 means the handle was never given out or
        // is already freed, and the abort comes before the object is read.
        if (live_devices.erase(fake) != 1) fail_loudly("idevice_free of an unknown device");
    }
    log_line("idevice_free " + fake->udid);
    delete fake;
    return IDEVICE_E_SUCCESS;
}

__attribute__((visibility("default"))) instproxy_error_t
instproxy_client_start_service(idevice_t device, instproxy_client_t* client, const char* label)
{
    return static_cast<instproxy_error_t>(start_service("instproxy", device, client, label));
}

__attribute__((visibility("default"))) instproxy_error_t instproxy_client_free(instproxy_client_t client)
{
    return static_cast<instproxy_error_t>(free_client("instproxy", client));
}

__attribute__((visibility("default"))) instproxy_error_t
instproxy_lookup(instproxy_client_t client, const char** appids, plist_t client_options, plist_t* result)
{
    // The handle, the arguments and the options are checked before the scenario is read, so a
    // wrong call aborts even where the scenario asks for an error.
    FakeClient* fake = known_client(client, "instproxy");
    if (appids != nullptr) fail_loudly("instproxy_lookup with a list of app identifiers");
    if (result == nullptr) fail_loudly("instproxy_lookup without a result pointer");
    check_lookup_options(client_options);
    Json phone = phone_of(fake->udid);
    int error = int_or(phone, "lookupError", 0);
    log_line("instproxy_lookup " + fake->udid + " -> " + std::to_string(error));
    // The result pointer is not written when the lookup fails.
    if (error != 0) return static_cast<instproxy_error_t>(error);
    swell_if_asked(phone);
    std::string document;
    if (phone.contains("appsFile"))
        document = read_file(phone["appsFile"].get<std::string>());
    else if (phone.contains("apps"))
        document = phone["apps"].get<std::string>();
    else
        fail_loudly("the scenario gives no apps for " + fake->udid);
    plist_t answer = nullptr;
    // Detects XML or binary by itself, so "appsFile" may hold either form. Each call parses afresh
    // and the caller owns the tree it receives.
    plist_from_memory(document.data(), static_cast<uint32_t>(document.size()), &answer);
    if (answer == nullptr) fail_loudly("the scenario's apps are not a property list");
    *result = answer;
    return INSTPROXY_E_SUCCESS;
}

__attribute__((visibility("default"))) sbservices_error_t
sbservices_client_start_service(idevice_t device, sbservices_client_t* client, const char* label)
{
    return static_cast<sbservices_error_t>(start_service("sbservices", device, client, label));
}

#ifndef FAKE_WITHOUT_SBSERVICES_FREE
// The only way an sbservices client leaves the live set. In the variant without it, those clients
// are still counted in the unload line.
__attribute__((visibility("default"))) sbservices_error_t sbservices_client_free(sbservices_client_t client)
{
    return static_cast<sbservices_error_t>(free_client("sbservices", client));
}
#endif

__attribute__((visibility("default"))) sbservices_error_t
sbservices_get_icon_pngdata(sbservices_client_t client, const char* bundle_id, char** png, uint64_t* size)
{
    FakeClient* fake = known_client(client, "sbservices");
    if (bundle_id == nullptr || png == nullptr || size == nullptr) fail_loudly("sbservices_get_icon_pngdata with a null argument");
    log_line(std::string("sbservices_get_icon_pngdata ") + bundle_id);
    Json phone = phone_of(fake->udid);
    swell_if_asked(phone);
    // A phone without "icons" or without this bundle gives a null value, answered below as an
    // unknown error. An entry with both "error" and "file" gives the error.
    Json icon = phone.contains("icons") && phone["icons"].contains(bundle_id) ? phone["icons"][bundle_id] : Json();
    if (!icon.is_object()) return SBSERVICES_E_UNKNOWN_ERROR;
    if (icon.contains("error")) return static_cast<sbservices_error_t>(icon["error"].get<int>());
    std::string bytes = read_file(icon["file"].get<std::string>());
    // Allocated with malloc because the caller releases it with free. The extra byte avoids a
    // request for zero bytes, so an empty file still yields a buffer, with size 0.
    char* buffer = static_cast<char*>(std::malloc(bytes.size() + 1));
    std::memcpy(buffer, bytes.data(), bytes.size());
    *png = buffer;
    *size = bytes.size();
    return SBSERVICES_E_SUCCESS;
}

__attribute__((visibility("default"))) idevice_error_t idevice_event_subscribe(idevice_event_cb_t callback, void* user_data)
{
    std::lock_guard lock(legacy_lock);
    // Like the real one, a second subscription replaces the first; the program must never do that.
    if (legacy != nullptr) fail_loudly("idevice_event_subscribe while subscribed");
    // On the heap, because the firing thread keeps its address after this function has returned.
    auto* made = new Subscription;
    int error = subscribe(*made, callback, user_data, "idevice_event_subscribe");
    if (error != 0) {
        delete made;
        return static_cast<idevice_error_t>(error);
    }
    legacy = made;
    return IDEVICE_E_SUCCESS;
}

__attribute__((visibility("default"))) idevice_error_t idevice_event_unsubscribe()
{
    std::lock_guard lock(legacy_lock);
    if (legacy == nullptr) fail_loudly("idevice_event_unsubscribe without a subscription");
    // Must come before the delete: it joins the thread that still uses the object.
    stop_firing(*legacy);
    delete legacy;
    legacy = nullptr;
    log_line("idevice_event_unsubscribe");
    return IDEVICE_E_SUCCESS;
}

#ifndef FAKE_WITHOUT_EVENTS_API
// Left incomplete, since callers only carry the pointer around. What it really points to is a
// Subscription.
struct idevice_subscription_context;

__attribute__((visibility("default"))) idevice_error_t
idevice_events_subscribe(idevice_subscription_context** context, idevice_event_cb_t callback, void* user_data)
{
    if (context == nullptr) fail_loudly("idevice_events_subscribe without a context pointer");
    // Each call makes its own Subscription, so several can be active at once, unlike the old-style
    // call, which allows one.
    auto* made = new Subscription;
    int error = subscribe(*made, callback, user_data, "idevice_events_subscribe");
    if (error != 0) {
        delete made;
        return static_cast<idevice_error_t>(error);
    }
    *context = reinterpret_cast<idevice_subscription_context*>(made);
    return IDEVICE_E_SUCCESS;
}

__attribute__((visibility("default"))) idevice_error_t idevice_events_unsubscribe(idevice_subscription_context* context)
{
    if (context == nullptr) fail_loudly("idevice_events_unsubscribe without a context");
    auto* subscription = reinterpret_cast<Subscription*>(context);
    // Waits for callbacks in progress, so the log line below comes after the last of them.
    stop_firing(*subscription);
    delete subscription;
    log_line("idevice_events_unsubscribe");
    return IDEVICE_E_SUCCESS;
}
#endif

} // extern "C"

// Runs inside dlopen. A scenario that cannot be read here slows nothing: the calls that follow
// report it.
__attribute__((constructor)) static void slow_load()
{
    const char* path = std::getenv("TEZMAR_FAKE_IMOBILEDEVICE");
    if (path == nullptr) return;
    std::ifstream in(path);
    // Parses without exceptions: a missing or malformed file gives a discarded value, which is not
    // an object, and the function returns. scenario() would abort here, in the middle of loading.
    Json settings = Json::parse(in, nullptr, false);
    if (!settings.is_object() || !settings.contains("load")) return;
    int delay = int_or(settings["load"], "delayMs", 0);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

// A library that is unloaded while handles are open has been released in the wrong order.
__attribute__((destructor)) static void report_unload()
{
    // Writes to the file directly, because log_line would try to take this same lock again.
    std::lock_guard lock(state_lock);
    const char* path = std::getenv("TEZMAR_FAKE_IMOBILEDEVICE_LOG");
    if (path == nullptr) return;
    std::ofstream out(path, std::ios::app);
    // "unload devices=0 clients=1", for example, means that one client was still open when the
    // library went away.
    out << "unload devices=" << live_devices.size() << " clients=" << live_clients.size() << '\n';
}
