/*
 * Builds property lists and packages that are large, repetitive or oddly linked, and pairs each
 * with a reader and the answer expected from it. XML lists are joined from text; binary ones are
 * assembled as numbered objects, by AppListWriter with 4-byte references or by the helpers that
 * use narrower ones. The *_answer functions reduce each reader's result to one string, so
 * acceptance and refusal are compared alike. hostile_shapes builds every input at once but reads
 * none: reading happens when a shape's stored function is called, so the package folder must still
 * exist then.
 */
#include "support/plist_shapes.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "appstore/package_verify.hpp"
#include "common/base64.hpp"
#include "devices/apps.hpp"
#include "devices/listing.hpp"
#include "install/install_flow.hpp"
#include "support/ipa_builder.hpp"
#include "support/plist_builder.hpp"

namespace quindal::test {
namespace {

// Ends with the opening plist element. The attribute-default shapes count back by that element's
// length to cut off the XML declaration, so a change here has to be repeated there.
constexpr std::string_view xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
constexpr std::string_view xml_tail = "</plist>\n";

void put_u32(std::string& out, std::uint64_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void put_big_endian(std::string& out, std::uint64_t value, unsigned width)
{
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A binary object's marker with its count, after it as a 4-byte integer past 14.
std::string marker(unsigned type, std::size_t count)
{
    // Counts up to 14 sit in the low half of the byte: an array of 3 gives A3, while a
    // 20-character text gives 5F 12 00 00 00 14.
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

// The leading byte 0x13 marks an integer of eight bytes, so small values take the full width too.
std::string integer(std::uint64_t value)
{
    std::string out = "\x13";
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
    return out;
}

std::string container(unsigned type, const std::vector<std::uint64_t>& refs)
{
    // For a dictionary, refs holds all the keys and then all the values, and the marker counts
    // pairs, hence the halving. An odd number of references would not form a valid dictionary.
    std::string out = marker(type, type == 0xD ? refs.size() / 2 : refs.size());
    for (auto ref : refs) put_u32(out, ref);
    return out;
}

// Binary app lists laid out object by object: the app keys once, shared by every app, as the
// platform's writer shares equal objects.
class AppListWriter {
public:
    // Keys::Own gives every key its own object, as a writer that does not share equal ones.
    enum class Keys { Shared, Own };
    explicit AppListWriter(Keys keys = Keys::Shared) : m_own_keys(keys == Keys::Own) {}

    // The returned number stays valid, because objects are only appended or replaced in place,
    // never removed or reordered.
    std::uint64_t add(std::string object)
    {
        m_objects.push_back(std::move(object));
        return m_objects.size() - 1;
    }
    // Fills in a slot reserved earlier with an empty string, for an object that has to refer to
    // numbers not yet handed out.
    void set(std::uint64_t index, std::string object) { m_objects[index] = std::move(object); }
    // With sharing on, the map is searched once: a new text is entered with a placeholder 0, which
    // is then overwritten by the number of the object just added. Values added with add() are not
    // entered here, so a value with the same text as a key remains a separate object.
    std::uint64_t key(const std::string& text)
    {
        if (m_own_keys) return add(ascii(text));
        auto [known, added] = m_keys.try_emplace(text, 0);
        if (added) known->second = add(ascii(text));
        return known->second;
    }
    // A dictionary of these keys and value objects.
    std::uint64_t dict(const std::vector<std::pair<std::string, std::uint64_t>>& entries)
    {
        // Two passes, because the format wants every key reference before the first value
        // reference. The value objects must already have been added; the keys are added here.
        std::vector<std::uint64_t> refs;
        for (const auto& [name, value] : entries) refs.push_back(key(name));
        for (const auto& [name, value] : entries) refs.push_back(value);
        return add(container(0xD, refs));
    }
    // Adds the app's four texts and then its dictionary, whose number it returns. Whatever is in
    // more must refer to objects already in this writer and follows the standard entries. The
    // values depend on i alone, so a test can work out the bundle id of any app.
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
        // The top is supplied last because it lists the numbers of the others, yet it must be
        // object 0, which binary_plist_of_objects takes as the top by default.
        m_objects[0] = std::move(top);
        return binary_plist_of_objects(m_objects);
    }
    std::size_t size() const
    {
        std::size_t bytes = 0;
        // The extra 4 is the object's entry in the offset table. The header, the trailer and the
        // top's own bytes are not counted, so callers add 4 bytes for each reference the top will
        // hold.
        for (const auto& object : m_objects) bytes += object.size() + 4;
        return bytes;
    }

private:
    std::vector<std::string> m_objects{std::string()}; // slot 0 kept for the top
    // Maps a key's text to its object number; it stays empty when every key gets its own object.
    std::unordered_map<std::string, std::uint64_t> m_keys;
    bool m_own_keys = false;
};

std::string refs_object(unsigned type, const std::vector<std::uint64_t>& refs, unsigned ref_size)
{
    std::string out = marker(type, type == 0xD ? refs.size() / 2 : refs.size());
    for (auto ref : refs) put_big_endian(out, ref, ref_size);
    return out;
}

// A binary dictionary (object 0) of these entries and, under "more", an array of `numbers`
// references to one object under as many numbers, each naming its offset: `shared` when given,
// else an array of `elements` references to one text. Two-byte references and offsets. With
// Top::Array, the top is an array holding the dictionary.
enum class Top { Dict, Array };
std::string aliased_dictionary(const std::vector<std::pair<std::string, std::string>>& entries, std::size_t numbers,
                               std::size_t elements, const std::string& shared = {}, Top top = Top::Dict)
{
    // Two bytes reach 65,535, so the object numbers, aliases included, and the offsets must stay
    // below that or their high bits are lost. The position of the table itself is written in eight
    // bytes and has no such limit.
    constexpr unsigned width = 2;
    std::vector<std::string> objects(1);
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> values;
    auto add = [&](std::string object) {
        objects.push_back(std::move(object));
        return objects.size() - 1;
    };
    for (const auto& [key, value] : entries) {
        keys.push_back(add(ascii(key)));
        values.push_back(add(value));
    }
    keys.push_back(add(ascii("more")));
    // Reserved empty: its references are the alias numbers, which are known only once the number
    // of real objects is settled.
    const std::uint64_t aliases = add(std::string());
    values.push_back(aliases);
    const std::uint64_t leaf = add(ascii("leaf"));
    const std::uint64_t target =
        add(shared.empty() ? refs_object(0xA, std::vector<std::uint64_t>(elements, leaf), width) : shared);
    std::vector<std::uint64_t> refs;
    // With one entry, objects 0 to 6 exist at this point, the top array below becomes 7, and the
    // aliases start at 8. Adding another object after this line would shift the aliases and break
    // these references.
    for (std::size_t i = 0; i < numbers; ++i) refs.push_back(objects.size() + 1 + i); // past the top array
    objects[aliases] = refs_object(0xA, refs, width);
    keys.insert(keys.end(), values.begin(), values.end());
    objects[0] = refs_object(0xD, keys, width);
    // Added even when the dictionary is the top and nothing refers to it, so the alias numbers
    // computed above hold in both cases.
    const std::uint64_t array = add(refs_object(0xA, {0}, width));
    return binary_plist_with_aliases(objects, std::vector<std::uint64_t>(numbers, target), width, width,
                                     top == Top::Array ? array : 0);
}

// A binary dictionary {"DeviceName": "Anna", "more": ...} whose "more" holds `bytes` one-byte
// references to "Anna": as an array, or as a dictionary naming "more" again and again.
std::string one_byte_references(std::size_t bytes, bool dict)
{
    // A dictionary entry needs two references, a key and a value, so half as many entries fill the
    // same number of bytes.
    const std::size_t count = dict ? bytes / 2 : bytes;
    std::string more = marker(dict ? 0xD : 0xA, count);
    // Object 2 is "more" and object 3 is "Anna". As a dictionary's key references all precede its
    // values, the repeated pair 2, 3 makes the keys themselves alternate between those two texts,
    // each repeated many times.
    for (std::size_t i = 0; i < count; ++i) more += dict ? std::string("\x02\x03", 2) : std::string("\x03", 1);
    // One byte is enough to number five objects, but the offsets get four, because the object data
    // may run to megabytes.
    return binary_plist_with_aliases({refs_object(0xD, {1, 2, 3, 4}, 1), ascii("DeviceName"), ascii("more"), ascii("Anna"), more},
                                     {}, 4, 1);
}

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
    // The id prefix "com.example.app" is 15 characters long, so the rest is the app's index: app 7
    // must carry 100000007, as the list builders write it. An id without digits after the prefix
    // would make stoull throw.
    for (const auto& app : *apps)
        if (app.appStoreId == std::to_string(100000000 + std::stoull(app.bundleId.substr(15)))) ++ids;
    return std::to_string(apps->size()) + " apps, " + std::to_string(ids) + " store ids";
}

// An error, a hit and a miss give three different texts, so a refused list cannot pass for one
// that lacks the app.
std::string installed_answer(std::string_view bytes, std::string_view bundle_id)
{
    auto found = install::parse_installed_entries(bytes, bundle_id);
    if (!found) return found.error().message;
    return *found ? "installed" : "not installed";
}

std::string device_answer(const std::string& bytes)
{
    auto info = devices::device_info("00008030-001A2B3C4D5E6F70", &bytes);
    // Including the name means that an expected "phone Anna" checks the value read as well as the
    // acceptance.
    return info.accessible ? "phone " + info.name : "unread";
}

std::string package_answer(const std::filesystem::path& package)
{
    // The bundle id and store id agree with info_head and metadata_head, so a list that is read in
    // full does not fail for a mismatch in them.
    records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
    return downloads::verify_ipa_metadata(package, request).value_or("verified");
}

// Bare entries without the surrounding dictionary. The xml_ builders put them ahead of the filler
// keys, so the wanted values come first and the filler still has to be read or refused.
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
    // Exactly one of the two lists is replaced, and the flag for the ordinary one is cleared in
    // the same branch that supplies the replacement.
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
    // Apps are added until the estimated size reaches the wanted one, so the result overshoots by
    // less than one app plus the fixed parts. Each app's index equals its position, and the final
    // count goes back through apps, from which callers derive the expected answer.
    std::vector<std::uint64_t> refs;
    while (list.size() + 4 * refs.size() < bytes) refs.push_back(list.app(refs.size()));
    apps = refs.size();
    return list.finish(container(0xA, refs));
}

std::string xml_repeating_key(const std::string& head, std::size_t bytes)
{
    // The size is tested before each repeat, so the text ends up to one entry, plus the closing
    // tags, past the requested bytes. A head already that long gets no filler at all.
    std::string out = std::string(xml_head) + "<dict>" + head;
    while (out.size() < bytes) out += "<key>CFBundleIcons</key><string>AppIcon60x60</string>";
    return out + "</dict>" + std::string(xml_tail);
}

std::string xml_many_keys(const std::string& head, std::size_t bytes)
{
    std::string out = std::string(xml_head) + "<dict>" + head;
    // The counter in the name makes each filler key different, so the list is as bulky as a
    // repeating one but has no duplicates.
    for (std::size_t i = 0; out.size() < bytes; ++i)
        out += "<key>UIKey" + std::to_string(i) + "</key><string>v</string>";
    return out + "</dict>" + std::string(xml_tail);
}

std::string binary_doubling_app_list(std::size_t bytes, std::size_t& apps)
{
    AppListWriter list;
    // 21 arrays, each referring twice to the next, the last twice to one text.
    std::vector<std::uint64_t> chain;
    // All slots are reserved first, so each array can name the one after it. If every reference
    // were copied out, the chain would grow to 2^21 texts under 2^21 - 1 arrays, 2^22 - 1 values
    // in all.
    for (int level = 0; level < 21; ++level) chain.push_back(list.add(std::string()));
    const std::uint64_t text = list.add(ascii("shared"));
    for (std::size_t level = 0; level < chain.size(); ++level) {
        const std::uint64_t next = level + 1 < chain.size() ? chain[level + 1] : text;
        list.set(chain[level], container(0xA, {next, next}));
    }
    // Only the first app carries the chain, as an additional entry; the others are ordinary and
    // bring the list up to size.
    std::vector<std::uint64_t> refs{list.app(0, {{"more", chain.front()}})};
    while (list.size() + 4 * refs.size() < bytes) refs.push_back(list.app(refs.size()));
    apps = refs.size();
    return list.finish(container(0xA, refs));
}

// Builds a dictionary from bundle id to app, where each app has a metadata dictionary of
// metadata_nodes / 2 pairs. The last pair is itemId, so 600 nodes give 299 filler pairs and the
// id. The XML and binary forms carry the same metadata, but only the binary apps have a version
// and a path.
std::string app_list_with_metadata(std::size_t apps, std::size_t metadata_nodes, bool binary, bool own_keys)
{
    const std::size_t pairs = metadata_nodes / 2;
    if (!binary) {
        std::string out = std::string(xml_head) + "<dict>";
        // An estimate of the final length that saves most regrowing; the string may still grow
        // past it.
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
    AppListWriter list(own_keys ? AppListWriter::Keys::Own : AppListWriter::Keys::Shared);
    std::vector<std::uint64_t> top;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < apps; ++i) {
        std::vector<std::pair<std::string, std::uint64_t>> metadata;
        // Comparing k + 1 leaves room for itemId and cannot wrap when pairs is 0, as pairs - 1
        // would. With fewer than 1,000 filler pairs, i * 1000 + k differs for every value in the
        // list, so no two filler integers are equal.
        for (std::size_t k = 0; k + 1 < pairs; ++k)
            metadata.emplace_back("k" + std::to_string(k), list.add(integer(i * 1000 + k)));
        metadata.emplace_back("itemId", list.add(integer(100000000 + i)));
        const std::uint64_t app = list.app(i, {{"iTunesMetadata", list.dict(metadata)}});
        top.push_back(list.key("com.example.app" + std::to_string(i)));
        ids.push_back(app);
    }
    // The bundle ids and the apps were gathered in two lists in the same order, so joining them
    // gives the keys-then-values layout that container expects.
    top.insert(top.end(), ids.begin(), ids.end());
    return list.finish(container(0xD, top));
}

std::vector<HostileShape> hostile_shapes(const std::filesystem::path& folder)
{
    std::vector<HostileShape> shapes;
    auto add = [&](std::string name, std::string input, std::function<std::string(const std::string&)> read,
                   std::string expected) {
        // Taken before the move below, after which the input's length can no longer be relied on.
        const std::size_t size = input.size();
        // Copies of the stored function share one input through this pointer instead of each
        // duplicating megabytes.
        auto shared = std::make_shared<std::string>(std::move(input));
        shapes.push_back({std::move(name), size, [shared, read] { return read(*shared); }, std::move(expected)});
    };
    auto add_package = [&](std::string name, const std::string& list, bool info, std::string expected) {
        // Every shape of either kind lengthens the vector, so its size gives each package an
        // unused file name. The package is written now and read only when the shape is run.
        const auto path = package_with(folder / (std::to_string(shapes.size()) + ".ipa"), list, info);
        shapes.push_back({std::move(name), list.size(), [path] { return package_answer(path); }, std::move(expected)});
    };
    const std::string unreadable_package = "Не удалось прочитать метаданные IPA.";

    // Overwritten by each builder that takes it, so an expected count must be formed before the
    // next such call.
    std::size_t listed = 0;
    const std::string app_list = binary_app_list(200 << 10, listed);
    add("binary app list of 200 KB, read by index", app_list, apps_answer, std::to_string(listed) + " apps");
    // The last app lies behind all the others, so finding it takes a reader through the whole
    // list.
    const std::string last = "com.example.app" + std::to_string(listed - 1);
    // The id is captured by value because the stored function outlives this one.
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
    // The counterpart of the repeated-key packages: many keys alone are no reason for refusal.
    add_package("package Info.plist of 98 KB, 3,000 distinct keys", xml_many_keys(info_head, 98 << 10), true,
                "verified");
    add("device answer of 1.5 MB, 48,000 distinct keys", xml_many_keys(device_head, 1536 << 10), device_answer,
        "phone Anna");
    const std::string doubling = binary_doubling_app_list(500 << 10, listed);
    add("binary app list of 500 KB, 2^22 values if copied", doubling, apps_answer, std::to_string(listed) + " apps");
    // That is 300 pairs for each of 5,000 apps, or 1.5 million pairs, and each app's id comes
    // after all its filler.
    add("5,000 apps with 600-value metadata, XML", app_list_with_metadata(5000, 600, false), apps_with_ids_answer,
        "5000 apps, 5000 store ids");
    add("5,000 apps with 600-value metadata, binary", app_list_with_metadata(5000, 600, true), apps_with_ids_answer,
        "5000 apps, 5000 store ids");
    add("the same, every key its own object", app_list_with_metadata(5000, 600, true, true), apps_with_ids_answer,
        "5000 apps, 5000 store ids");

    // Offset tables naming one object under thousands of numbers: a reader sharing values by
    // number rather than by offset reads it once per number.
    const std::vector<std::pair<std::string, std::string>> device = {{"DeviceName", ascii("Anna")}};
    // Reading the array once per number would visit 8,000 * 8,000, or 64 million, elements, though
    // the file holds only about 16 KB each of numbers, elements and offsets.
    add("device answer of 48 KB, one array under 8,000 numbers", aliased_dictionary(device, 8000, 8000),
        device_answer, "phone Anna");
    const std::vector<std::pair<std::string, std::string>> app = {{"CFBundleIdentifier", ascii("com.example.demo")},
                                                                  {"Path", ascii("/var/App.app")}};
    // The element count of 0 has no effect because a shared object is given. Copied once per
    // number, the 8,000-byte text would come to 96 MB.
    add("installed check, one 8 KB text under 12,000 numbers",
        aliased_dictionary(app, 12000, 0, ascii(std::string(8000, 't')), Top::Array),
        [](const std::string& bytes) { return installed_answer(bytes, "com.example.demo"); }, "installed");
    std::string blobs = std::string(xml_head) + "<array>";
    for (std::size_t i = 0; i < 8; ++i) {
        // Each app's metadata is a complete binary list of its own, carried as base64 inside the
        // XML. It would unfold to 25 million elements if read by number, eight times over.
        const std::string id = "com.example.app" + std::to_string(i);
        const std::string blob = aliased_dictionary({{"itemId", integer(100000000 + i)}}, 5000, 5000);
        blobs += "<dict><key>CFBundleIdentifier</key><string>" + id + "</string><key>iTunesMetadata</key><data>" +
                 base64_encode(blob) + "</data></dict>";
    }
    add("XML app list of 8 apps, each metadata one array under 5,000 numbers", blobs + "</array>" + std::string(xml_tail),
        apps_with_ids_answer, "8 apps, 8 store ids");
    add_package("package Info.plist of 48 KB, one array under 8,000 numbers",
                aliased_dictionary({{"CFBundleIdentifier", ascii("com.example.demo")},
                                    {"CFBundleName", ascii("Demo")},
                                    {"CFBundleExecutable", ascii("Demo")},
                                    {"CFBundleShortVersionString", ascii("1.0")}},
                                   8000, 8000),
                true, "verified");

    // One-byte references: the most values and links a byte can make.
    add("device answer of 8 MB, one-byte references in an array", one_byte_references(8 << 20, false),
        device_answer, "phone Anna");
    add("device answer of 8 MB, one-byte references repeating a key", one_byte_references(8 << 20, true),
        device_answer, "unread");

    // Markup that once made expat work past the list's size: a token the end of every slice cut,
    // defaults of a DTD put on every element, and attribute names each kept.
    std::string commented = std::string(xml_head) + "<array>";
    // The apps come before the comment, so all three are found only if the reader also gets
    // through the comment to the closing tags.
    for (std::size_t i = 0; i < 3; ++i)
        commented += "<dict><key>CFBundleIdentifier</key><string>com.example.app" + std::to_string(i) + "</string></dict>";
    commented += "<!--" + std::string(16 << 20, 'c') + "--></array>" + std::string(xml_tail);
    add("XML app list of 16 MB, one comment", commented, apps_answer, "3 apps");
    std::string defaults = "<!DOCTYPE plist [";
    // Each declaration gives every string element one more default attribute, so the work grows as
    // the number of strings times 4,000.
    for (int i = 0; i < 4000; ++i) defaults += "<!ATTLIST string a" + std::to_string(i) + " CDATA \"x\">";
    defaults += "]>";
    // The substr drops the XML declaration and keeps everything from the plist element on, because
    // a DOCTYPE has to stand before the root element and a declaration may not follow it.
    add_package("package Info.plist of 1.5 MB, a DTD of 4,000 attribute defaults",
                defaults + xml_many_keys(info_head, 1536 << 10).substr(xml_head.size() - std::string_view("<plist version=\"1.0\">").size()),
                true, unreadable_package);
    add("device answer of 1.5 MB, a DTD of 4,000 attribute defaults",
        defaults + xml_many_keys(device_head, 1536 << 10).substr(xml_head.size() - std::string_view("<plist version=\"1.0\">").size()),
        device_answer, "unread");
    std::string attributes = "<plist";
    // The names all differ because a repeated attribute on one element is malformed XML, which
    // would get the list refused for that reason instead of the number of attributes.
    for (int i = 0; i < 500000; ++i) attributes += " a" + std::to_string(i) + "=''";
    add("device answer of 3.9 MB, 500,000 attributes on <plist>",
        attributes + "><dict>" + device_head + "</dict>" + std::string(xml_tail), device_answer, "unread");
    return shapes;
}

} // namespace quindal::test
