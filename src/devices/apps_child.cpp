// The "--read-apps" child: asks the phone's installation proxy for the user apps, placeholders
// included, and writes the answer, a binary property list, to standard output. Binary because
// libplist 2.2's XML reader moves the rest of the text for every entity it decodes: names full of
// '&', '<' or '>' written as XML cost the parent time quadratic in their length (800,000 '&', 40 s),
// read as binary they cost nothing of the kind. Only the dlopen'ed libplist is used here, the same
// copy libimobiledevice itself uses, never the one linked into the program.
#include <memory>
#include <string>

#include "devices/apps.hpp"
#include "devices/device_library.hpp"
#include "devices/device_tools.hpp"

namespace quindal {
namespace {

using namespace device_library;

struct PlistNodeFree {
    PlistFreeFn free;
    void operator()(PlistObject* node) const { free(node); }
};
using PlistNode = std::unique_ptr<PlistObject, PlistNodeFree>;

struct PlistBytesFree {
    PlistMemFreeFn free;
    void operator()(char* bytes) const { free(bytes); }
};
using PlistBytes = std::unique_ptr<char, PlistBytesFree>;

// The lookup options, tab-indented as libplist writes them.
std::string lookup_options_xml()
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n<dict>\n"
                      "\t<key>ApplicationType</key>\n\t<string>User</string>\n"
                      "\t<key>ShowPlaceholders</key>\n\t<true/>\n"
                      "\t<key>ReturnAttributes</key>\n\t<array>\n";
    for (auto attribute : app_return_attributes) {
        xml += "\t\t<string>";
        xml += attribute;
        xml += "</string>\n";
    }
    xml += "\t</array>\n</dict>\n</plist>\n";
    return xml;
}

// The entry point `name` from libplist, refused unless libimobiledevice resolves the same name to
// the very same function: two copies of libplist in one process would free each other's nodes.
template <class T>
T same_plist_entry(const DynamicLibrary& plist, const DynamicLibrary& imobiledevice, const char* name)
{
    T own = plist.symbol<T>(name);
    if (own == nullptr || imobiledevice.symbol<T>(name) != own) return nullptr;
    return own;
}

} // namespace

std::expected<std::string, ReadAppsFailure> read_apps_from_phone(std::string_view udid)
{
    if (!is_udid_text(udid)) return std::unexpected(ReadAppsFailure::BadArguments);
    auto service = open_device_service(udid, "instproxy_client_start_service", "instproxy_client_free");
    if (!service) return std::unexpected(ReadAppsFailure::Unavailable);
    // Released before the service, as the library's own users expect.
    auto plist = load_first_library(device_library_candidates("libplist-2.0"));
    if (!plist) return std::unexpected(ReadAppsFailure::Unavailable);

    const std::string options_xml = lookup_options_xml();
    const DynamicLibrary& imobiledevice = service->library();
    auto from_xml = same_plist_entry<PlistFromXmlFn>(*plist, imobiledevice, "plist_from_xml");
    auto to_bin = same_plist_entry<PlistToBinFn>(*plist, imobiledevice, "plist_to_bin");
    auto plist_free = same_plist_entry<PlistFreeFn>(*plist, imobiledevice, "plist_free");
    // libplist 2.2 has no plist_mem_free; its plist_to_bin_free frees the same buffer.
    auto mem_free = same_plist_entry<PlistMemFreeFn>(*plist, imobiledevice, "plist_mem_free");
    if (mem_free == nullptr) mem_free = same_plist_entry<PlistMemFreeFn>(*plist, imobiledevice, "plist_to_bin_free");
    auto lookup = imobiledevice.symbol<InstproxyLookupFn>("instproxy_lookup");
    if (!from_xml || !to_bin || !plist_free || !mem_free || !lookup) return std::unexpected(ReadAppsFailure::Unavailable);

    // libplist 2.2's readers and writers return nothing: the out-pointers tell.
    PlistObject* options_raw = nullptr;
    from_xml(options_xml.data(), static_cast<std::uint32_t>(options_xml.size()), &options_raw);
    PlistNode options(options_raw, PlistNodeFree{plist_free});
    if (!options) return std::unexpected(ReadAppsFailure::Unavailable);

    PlistObject* result_raw = nullptr;
    const std::int32_t code = lookup(service->client(), nullptr, options.get(), &result_raw);
    PlistNode result(result_raw, PlistNodeFree{plist_free});
    options.reset();
    if (code != 0 || !result) return std::unexpected(ReadAppsFailure::Unavailable);

    char* bytes_raw = nullptr;
    std::uint32_t length = 0;
    to_bin(result.get(), &bytes_raw, &length);
    PlistBytes bytes(bytes_raw, PlistBytesFree{mem_free});
    result.reset();
    if (!bytes) return std::unexpected(ReadAppsFailure::Unavailable);
    if (length > app_list_cap) return std::unexpected(ReadAppsFailure::Unavailable);
    return std::string(bytes.get(), length);
}

} // namespace quindal
