#include "support/plist_shapes.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "appstore/package_verify.hpp"
#include "devices/apps.hpp"
#include "devices/listing.hpp"
#include "install/install_flow.hpp"
#include "support/ipa_builder.hpp"
#include "support/plist_builder.hpp"

namespace quindal::test {
namespace {

constexpr std::string_view xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
constexpr std::string_view xml_tail = "</plist>\n";

void put_u32(std::string& out, std::uint64_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A binary object's marker with its count, after it as a 4-byte integer past 14.
std::string marker(unsigned type, std::size_t count)
{
    std::string out(1, static_cast<char>(type << 4 | (count < 15 ? count : 0x0F)));
    if (count >= 15) {
        out.push_back(0x12);
        put_u32(out, count);
    }
    return out;
}

std::string ascii(std::string_view text)
{
    return marker(0x5, text.size()) + std::string(text);
}

std::string integer(std::uint64_t value)
{
    std::string out = "\x13";
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
}

std::string container(unsigned type, const std::vector<std::uint64_t>& refs)
{
    std::string out = marker(type, type == 0xD ? refs.size() / 2 : refs.size());
    for (auto ref : refs) put_u32(out, ref);
    return out;
}

// Binary app lists laid out object by object: the app keys once, shared by every app, as the
// platform's writer shares equal objects.
class AppListWriter {
public:
    std::uint64_t add(std::string object)
    {
        m_objects.push_back(std::move(object));
        return m_objects.size() - 1;
    }
    void set(std::uint64_t index, std::string object) { m_objects[index] = std::move(object); }
    std::uint64_t key(const std::string& text)
    {
        auto [known, added] = m_keys.try_emplace(text, 0);
        if (added) known->second = add(ascii(text));
        return known->second;
    }
    // A dictionary of these keys and value objects.
    std::uint64_t dict(const std::vector<std::pair<std::string, std::uint64_t>>& entries)
    {
        std::vector<std::uint64_t> refs;
        for (const auto& [name, value] : entries) refs.push_back(key(name));
        for (const auto& [name, value] : entries) refs.push_back(value);
        return add(container(0xD, refs));
    }
    std::uint64_t app(std::size_t i, std::vector<std::pair<std::string, std::uint64_t>> more = {})
    {
        const std::string id = "com.example.app" + std::to_string(i);
        std::vector<std::pair<std::string, std::uint64_t>> entries = {
            {"CFBundleIdentifier", add(ascii(id))},
            {"CFBundleName", add(ascii("App " + std::to_string(i)))},
            {"CFBundleShortVersionString", add(ascii("1." + std::to_string(i % 10)))},
            {"Path", add(ascii("/private/var/containers/Bundle/Application/" + std::to_string(1000000 + i) + "/App.app"))}};
        entries.insert(entries.end(), more.begin(), more.end());
        return dict(entries);
    }
    // The bytes with object `top` (set into slot 0) at the top.
    std::string finish(std::string top)
    {
        m_objects[0] = std::move(top);
        return binary_plist_of_objects(m_objects);
    }
    std::size_t size() const
    {
        std::size_t bytes = 0;
        for (const auto& object : m_objects) bytes += object.size() + 4;
        return bytes;
    }

private:
    std::vector<std::string> m_objects{std::string()}; // slot 0 kept for the top
    std::unordered_map<std::string, std::uint64_t> m_keys;
};

std::string apps_answer(std::string_view bytes)
{
    auto apps = parse_app_list(bytes);
    return apps ? std::to_string(apps->size()) + " apps" : apps.error().message;
}

// How many apps were read, and how many of them carry the store id their metadata's last key holds.
std::string apps_with_ids_answer(std::string_view bytes)
{
    auto apps = parse_app_list(bytes);
    if (!apps) return apps.error().message;
    std::size_t ids = 0;
    for (const auto& app : *apps)
        if (app.appStoreId == std::to_string(100000000 + std::stoull(app.bundleId.substr(15)))) ++ids;
    return std::to_string(apps->size()) + " apps, " + std::to_string(ids) + " store ids";
}

std::string installed_answer(std::string_view bytes, std::string_view bundle_id)
{
    auto found = install::parse_installed_entries(bytes, bundle_id);
    if (!found) return found.error().message;
    return *found ? "installed" : "not installed";
}

std::string device_answer(const std::string& bytes)
{
    auto info = devices::device_info("00008030-001A2B3C4D5E6F70", &bytes);
    return info.accessible ? "phone " + info.name : "unread";
}

std::string package_answer(const std::filesystem::path& package)
{
    records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
    return downloads::verify_ipa_metadata(package, request).value_or("verified");
}

const std::string info_head = "<key>CFBundleIdentifier</key><string>com.example.demo</string>"
                              "<key>CFBundleName</key><string>Demo</string>"
                              "<key>CFBundleExecutable</key><string>Demo</string>"
                              "<key>CFBundleShortVersionString</key><string>1.0</string>";
const std::string metadata_head = "<key>itemId</key><integer>123</integer>"
                                  "<key>softwareVersionBundleId</key><string>com.example.demo</string>"
                                  "<key>bundleShortVersionString</key><string>1.0</string>";
const std::string device_head = "<key>DeviceName</key><string>Anna</string>"
                                "<key>ProductType</key><string>iPhone12,1</string>"
                                "<key>ProductVersion</key><string>17.5</string>";

// A package whose Info.plist or store metadata is `list`, the other one ordinary.
std::filesystem::path package_with(const std::filesystem::path& path, const std::string& list, bool info)
{
    IpaSpec spec;
    if (info) {
        spec.info_plist = false;
        spec.files.push_back({"Payload/Demo.app/Info.plist", list});
    } else {
        spec.metadata = false;
        spec.files.push_back({"iTunesMetadata.plist", list});
    }
    write_ipa(path, spec);
    return path;
}

} // namespace

std::string binary_app_list(std::size_t bytes, std::size_t& apps)
{
    AppListWriter list;
    std::vector<std::uint64_t> refs;
    while (list.size() + 4 * refs.size() < bytes) refs.push_back(list.app(refs.size()));
    apps = refs.size();
    return list.finish(container(0xA, refs));
}

std::string xml_repeating_key(const std::string& head, std::size_t bytes)
{
    std::string out = std::string(xml_head) + "<dict>" + head;
    while (out.size() < bytes) out += "<key>CFBundleIcons</key><string>AppIcon60x60</string>";
    return out + "</dict>" + std::string(xml_tail);
}

std::string xml_many_keys(const std::string& head, std::size_t bytes)
{
    std::string out = std::string(xml_head) + "<dict>" + head;
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += "<key>UIKey" + std::to_string(i) + "</key><string>v</string>";
    return out + "</dict>" + std::string(xml_tail);
}

std::string binary_doubling_app_list(std::size_t bytes, std::size_t& apps)
{
    AppListWriter list;
    // 21 arrays, each referring twice to the next, the last twice to one text.
    std::vector<std::uint64_t> chain;
    for (int level = 0; level < 21; ++level) chain.push_back(list.add(std::string()));
    const std::uint64_t text = list.add(ascii("shared"));
    for (std::size_t level = 0; level < chain.size(); ++level) {
        const std::uint64_t next = level + 1 < chain.size() ? chain[level + 1] : text;
        list.set(chain[level], container(0xA, {next, next}));
    }
    std::vector<std::uint64_t> refs{list.app(0, {{"more", chain.front()}})};
    while (list.size() + 4 * refs.size() < bytes) refs.push_back(list.app(refs.size()));
    apps = refs.size();
    return list.finish(container(0xA, refs));
}

std::string app_list_with_metadata(std::size_t apps, std::size_t metadata_nodes, bool binary)
{
    const std::size_t pairs = metadata_nodes / 2;
    if (!binary) {
        std::string out = std::string(xml_head) + "<dict>";
        out.reserve(apps * pairs * 36);
        for (std::size_t i = 0; i < apps; ++i) {
            const std::string id = "com.example.app" + std::to_string(i);
            out += "<key>" + id + "</key><dict><key>CFBundleIdentifier</key><string>" + id +
                   "</string><key>CFBundleName</key><string>App " + std::to_string(i) +
                   "</string><key>iTunesMetadata</key><dict>";
            for (std::size_t k = 0; k + 1 < pairs; ++k)
                out += "<key>k" + std::to_string(k) + "</key><integer>" + std::to_string(i * 1000 + k) + "</integer>";
            out += "<key>itemId</key><integer>" + std::to_string(100000000 + i) + "</integer></dict></dict>";
        }
        return out + "</dict>" + std::string(xml_tail);
    }
    AppListWriter list;
    std::vector<std::uint64_t> top;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < apps; ++i) {
        std::vector<std::pair<std::string, std::uint64_t>> metadata;
        for (std::size_t k = 0; k + 1 < pairs; ++k)
            metadata.emplace_back("k" + std::to_string(k), list.add(integer(i * 1000 + k)));
        metadata.emplace_back("itemId", list.add(integer(100000000 + i)));
        const std::uint64_t app = list.app(i, {{"iTunesMetadata", list.dict(metadata)}});
        top.push_back(list.key("com.example.app" + std::to_string(i)));
        ids.push_back(app);
    }
    top.insert(top.end(), ids.begin(), ids.end());
    return list.finish(container(0xD, top));
}

std::vector<HostileShape> hostile_shapes(const std::filesystem::path& folder)
{
    std::vector<HostileShape> shapes;
    auto add = [&](std::string name, std::string input, std::function<std::string(const std::string&)> read,
                   std::string expected) {
        const std::size_t size = input.size();
        auto shared = std::make_shared<std::string>(std::move(input));
        shapes.push_back({std::move(name), size, [shared, read] { return read(*shared); }, std::move(expected)});
    };
    auto add_package = [&](std::string name, const std::string& list, bool info, std::string expected) {
        const auto path = package_with(folder / (std::to_string(shapes.size()) + ".ipa"), list, info);
        shapes.push_back({std::move(name), list.size(), [path] { return package_answer(path); }, std::move(expected)});
    };
    const std::string unreadable_package = "Не удалось прочитать метаданные IPA.";

    std::size_t listed = 0;
    const std::string app_list = binary_app_list(200 << 10, listed);
    add("binary app list of 200 KB, read by index", app_list, apps_answer, std::to_string(listed) + " apps");
    const std::string last = "com.example.app" + std::to_string(listed - 1);
    add("installed check on that list, its last app", app_list,
        [last](const std::string& bytes) { return installed_answer(bytes, last); }, "installed");
    add_package("package Info.plist of 55 KB repeating a key", xml_repeating_key(info_head, 55 << 10), true,
                unreadable_package);
    add_package("package Info.plist of 110 KB repeating a key", xml_repeating_key(info_head, 110 << 10), true,
                unreadable_package);
    add_package("package metadata of 110 KB repeating a key", xml_repeating_key(metadata_head, 110 << 10), false,
                unreadable_package);
    add("device answer of 1 MB repeating a key", xml_repeating_key(device_head, 1 << 20), device_answer, "unread");
    add("device answer of 2 MB repeating a key", xml_repeating_key(device_head, 2 << 20), device_answer, "unread");
    add_package("package Info.plist of 98 KB, 3,000 distinct keys", xml_many_keys(info_head, 98 << 10), true,
                "verified");
    add("device answer of 1.5 MB, 48,000 distinct keys", xml_many_keys(device_head, 1536 << 10), device_answer,
        "phone Anna");
    const std::string doubling = binary_doubling_app_list(500 << 10, listed);
    add("binary app list of 500 KB, 2^22 values if copied", doubling, apps_answer, std::to_string(listed) + " apps");
    add("5,000 apps with 600-value metadata, XML", app_list_with_metadata(5000, 600, false), apps_with_ids_answer,
        "5000 apps, 5000 store ids");
    add("5,000 apps with 600-value metadata, binary", app_list_with_metadata(5000, 600, true), apps_with_ids_answer,
        "5000 apps, 5000 store ids");
    return shapes;
}

} // namespace quindal::test
