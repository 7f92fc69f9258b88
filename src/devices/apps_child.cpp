// The "--read-apps" child: asks the phone's installation proxy for the user apps, placeholders
// included, and writes the answer, a binary property list, to standard output. Binary because
// libplist 2.2's XML reader moves the rest of the text for every entity it decodes: names full of
// '&', '<' or '>' written as XML cost the parent time quadratic in their length (800,000 '&', 40 s),
// read as binary they cost nothing of the kind. The bytes come from the child's own writer
// (apps_child_writer.hpp), linear in the answer, not from libplist's plist_to_bin, whose
// de-duplication grows faster than the list. Only the dlopen'ed libplist is used here, the same
// copy libimobiledevice itself uses, never the one linked into the program.
#include <memory>
#include <string>

#include "devices/apps.hpp"
#include "devices/apps_child_writer.hpp"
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
    auto plist_free = same_plist_entry<PlistFreeFn>(*plist, imobiledevice, "plist_free");
    auto lookup = imobiledevice.symbol<InstproxyLookupFn>("instproxy_lookup");
    PlistTreeApi tree;
    tree.node_type = same_plist_entry<PlistGetNodeTypeFn>(*plist, imobiledevice, "plist_get_node_type");
    tree.array_new_iter = same_plist_entry<PlistNewIterFn>(*plist, imobiledevice, "plist_array_new_iter");
    tree.array_next_item = same_plist_entry<PlistArrayNextItemFn>(*plist, imobiledevice, "plist_array_next_item");
    tree.dict_new_iter = same_plist_entry<PlistNewIterFn>(*plist, imobiledevice, "plist_dict_new_iter");
    tree.dict_next_item = same_plist_entry<PlistDictNextItemFn>(*plist, imobiledevice, "plist_dict_next_item");
    tree.string_ptr = same_plist_entry<PlistGetPtrFn>(*plist, imobiledevice, "plist_get_string_ptr");
    tree.data_ptr = same_plist_entry<PlistGetPtrFn>(*plist, imobiledevice, "plist_get_data_ptr");
    tree.bool_val = same_plist_entry<PlistGetBoolFn>(*plist, imobiledevice, "plist_get_bool_val");
    tree.uint_val = same_plist_entry<PlistGetUintFn>(*plist, imobiledevice, "plist_get_uint_val");
    tree.uid_val = same_plist_entry<PlistGetUintFn>(*plist, imobiledevice, "plist_get_uid_val");
    tree.real_val = same_plist_entry<PlistGetRealFn>(*plist, imobiledevice, "plist_get_real_val");
    tree.new_uint = same_plist_entry<PlistNewUintFn>(*plist, imobiledevice, "plist_new_uint");
    tree.set_uint = same_plist_entry<PlistSetUintFn>(*plist, imobiledevice, "plist_set_uint_val");
    tree.compare = same_plist_entry<PlistCompareFn>(*plist, imobiledevice, "plist_compare_node_value");
    tree.free = plist_free;
    tree.to_bin = same_plist_entry<PlistToBinFn>(*plist, imobiledevice, "plist_to_bin");
    tree.to_bin_free = same_plist_entry<PlistToBinFreeFn>(*plist, imobiledevice, "plist_to_bin_free");
    tree.is_negative = same_plist_entry<PlistIsNegativeFn>(*plist, imobiledevice, "plist_int_val_is_negative");
    const bool tree_api = tree.node_type && tree.array_new_iter && tree.array_next_item && tree.dict_new_iter &&
                          tree.dict_next_item && tree.string_ptr && tree.data_ptr && tree.bool_val && tree.uint_val &&
                          tree.uid_val && tree.real_val && tree.new_uint && tree.set_uint && tree.compare && tree.to_bin &&
                          tree.to_bin_free;
    if (!from_xml || !plist_free || !lookup || !tree_api) return std::unexpected(ReadAppsFailure::Unavailable);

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

    auto bytes = binary_plist_of_tree(tree, result.get(), app_list_cap);
    if (!bytes) return std::unexpected(ReadAppsFailure::Unavailable);
    return std::move(*bytes);
}

} // namespace quindal
