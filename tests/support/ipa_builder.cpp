/*
 * Turns a package description into a ZIP file on disk, and converts the description to and from
 * JSON. write_ipa collects the entries and lets libzip write a well-formed archive; only when a
 * fault or a declared size is asked for does it read the file back, patch header or data bytes in
 * memory and write it again. The patches overwrite bytes and never change the file's length, so
 * the offsets stored in the archive stay right. Generated entries come from a callback that makes
 * their bytes while libzip reads them.
 */
#include "support/ipa_builder.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <plist/plist.h>
#include <zip.h>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace quindal::test {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("ipa builder: " + what);
}

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

// ZIP fields are little-endian, so the loop starts at the highest byte: 50 4B 03 04 gives
// 0x04034B50. at() throws std::out_of_range past the end of the file's bytes.
std::uint32_t u32_at(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}
std::uint16_t u16_at(const std::string& bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes.at(at)) |
                                      (static_cast<unsigned char>(bytes.at(at + 1)) << 8));
}
// Writes the lowest byte first over existing bytes: 0x1234 with width 4 becomes 34 12 00 00.
void put_at(std::string& bytes, std::size_t at, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rewrites the uncompressed size one header states: in its 32-bit field, or in its ZIP64 extra
// field (where the uncompressed size comes first) when the 32-bit field only points there.
void set_stated_size(std::string& bytes, std::size_t field, std::size_t extra, std::size_t extra_length,
                     std::uint64_t size)
{
    if (u32_at(bytes, field) != 0xFFFFFFFF) {
        // The value 0xFFFFFFFF itself is refused too, because a reader would take it as the
        // pointer to a ZIP64 field.
        if (size >= 0xFFFFFFFF) fail("a declared size of 4 GiB or more needs a ZIP64 entry");
        put_at(bytes, field, size, 4);
        return;
    }
    // Each extra record is a two-byte id, a two-byte length and then its data, so a record with 16
    // data bytes is stepped over by 20. The bound makes sure that a whole id and length are left
    // to read.
    for (std::size_t at = extra; at + 4 <= extra + extra_length; at += 4 + u16_at(bytes, at + 2)) {
        if (u16_at(bytes, at) != 0x0001) continue;
        if (u16_at(bytes, at + 2) < 8) fail("ZIP64 extra field without the uncompressed size");
        put_at(bytes, at + 4, size, 8);
        return;
    }
    fail("no ZIP64 extra field");
}

// The offset of the central-directory record of `name`.
std::size_t central_record(const std::string& bytes, const std::string& name)
{
    // The name length stands at offset 28 and the name itself follows the 46 fixed bytes.
    // compare() demands equal length, so a name that only begins with `name` does not match.
    for (auto at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        std::uint16_t length = u16_at(bytes, at + 28);
        if (bytes.compare(at + 46, length, name) == 0) return at;
    }
    fail("no central record for " + name);
}

// Deterministic bytes: text-like runs that deflate well, or xorshift noise that it cannot shrink.
struct Generator {
    std::uint64_t state;
    bool compressible;
    bool zeros;
    std::uint64_t left;

    std::size_t fill(char* out, std::size_t size)
    {
        static constexpr char words[] = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod ";
        // Once `left` reaches zero this returns 0, which libzip takes as the end of the entry.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        left -= n;
        if (zeros) {
            std::memset(out, 0, n);
            return n;
        }
        for (std::size_t i = 0; i < n; ++i) {
            // One xorshift step for each byte; a state of zero would stay zero for ever.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            if (compressible)
                out[i] = (state & 0xF) == 0 ? static_cast<char>('A' + (state >> 8) % 26)
                                            : words[(i + (state >> 60)) % (sizeof words - 1)];
            else
                out[i] = static_cast<char>(state >> 24);
        }
        return n;
    }
};

// One generated entry's state; libzip frees it with the source.
struct GeneratedSource {
    IpaFile file;
    Generator current{};
};

// libzip calls this with one command at a time, and `user` is the GeneratedSource given to
// zip_source_function. The entry is never held in memory as a whole.
zip_int64_t generate(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    auto* source = static_cast<GeneratedSource*>(user);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        // Each open restarts from the seed, so a second pass over the source begins the same
        // sequence again. The +1 turns seed 0 into state 1, as xorshift needs a state other than
        // zero.
        source->current = Generator{source->file.seed * 0x9E3779B97F4A7C15ULL + 1, source->file.compressible,
                                    source->file.zeros, source->file.generated};
        return 0;
    case ZIP_SOURCE_READ:
        return static_cast<zip_int64_t>(source->current.fill(static_cast<char*>(data), length));
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->size = source->file.generated;
        // The valid bit tells libzip that the size is known before a byte has been read.
        stat->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return 2 * sizeof(int);
    case ZIP_SOURCE_FREE:
        delete source;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        return -1;
    }
}

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

json::Json scalar_to_json(const PlistScalar& value)
{
    if (auto* number = std::get_if<std::uint64_t>(&value)) return *number;
    return std::get<std::string>(value);
}

// Null means that the property is absent. The type is kept, so 12 stays a number and "12" stays a
// string, while -1, 1.5 and true are refused.
std::optional<PlistScalar> scalar_from_json(const json::Json& value)
{
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) return PlistScalar(value.get<std::uint64_t>());
    if (value.is_string()) return PlistScalar(value.get<std::string>());
    fail("a property value must be a string or an unsigned integer");
}

std::optional<std::string> text_from_json(const json::Json& value)
{
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) fail("expected a string");
    return value.get<std::string>();
}

// ipa_spec_from_json compares against these same words, so a new fault needs its name in both
// places.
const char* fault_name(IpaFault fault)
{
    switch (fault) {
    case IpaFault::None: return "none";
    case IpaFault::BadCrc: return "crc";
    case IpaFault::DuplicateEntry: return "duplicate";
    case IpaFault::OverlappingEntries: return "overlap";
    }
    return "none";
}

} // namespace

std::string make_plist(const std::vector<std::pair<std::string, PlistScalar>>& entries, bool binary)
{
    // The dictionary owns the nodes put into it, so freeing it at the end frees them as well.
    Plist dict(plist_new_dict());
    for (const auto& [key, value] : entries) {
        if (auto* number = std::get_if<std::uint64_t>(&value))
            plist_dict_set_item(dict.get(), key.c_str(), plist_new_uint(*number));
        else
            plist_dict_set_item(dict.get(), key.c_str(), plist_new_string(std::get<std::string>(value).c_str()));
    }
    char* data = nullptr;
    std::uint32_t length = 0;
    if (binary) {
        plist_to_bin(dict.get(), &data, &length);
        // The explicit length matters because a binary property list can contain zero bytes. The
        // text is copied first, and the buffer then goes back to the library's matching free
        // function.
        std::string out(data, length);
        plist_to_bin_free(data);
        return out;
    }
    plist_to_xml(dict.get(), &data, &length);
    std::string out(data, length);
    plist_to_xml_free(data);
    return out;
}

void write_ipa(const std::filesystem::path& path, const IpaSpec& spec)
{
    std::error_code ignored;
    // A failure here is ignored, since the file is often not there yet; an unwritable path shows
    // up when libzip creates or closes the archive.
    std::filesystem::remove(path, ignored);
    std::vector<IpaFile> files;
    std::string app = "Payload/" + spec.app_name + ".app/";
    if (spec.info_plist) {
        std::vector<std::pair<std::string, PlistScalar>> info;
        // An unset optional leaves its key out of the property list altogether, whereas an empty
        // string would still be written as a value.
        if (spec.bundle_id) info.emplace_back("CFBundleIdentifier", *spec.bundle_id);
        if (spec.short_version) info.emplace_back("CFBundleShortVersionString", *spec.short_version);
        info.emplace_back("CFBundleName", spec.app_name);
        files.push_back({app + "Info.plist", make_plist(info, spec.binary_plists)});
    }
    if (spec.metadata) {
        std::vector<std::pair<std::string, PlistScalar>> metadata;
        if (spec.item_id) metadata.emplace_back("itemId", *spec.item_id);
        if (spec.external_version) metadata.emplace_back("softwareVersionExternalIdentifier", *spec.external_version);
        metadata.emplace_back("itemName", spec.app_name);
        files.push_back({"iTunesMetadata.plist", make_plist(metadata, spec.binary_plists)});
    }
    files.insert(files.end(), spec.files.begin(), spec.files.end());
    switch (spec.fault) {
    case IpaFault::None:
        break;
    case IpaFault::BadCrc:
        // The entry is stored, not deflated, so that the probe text appears literally in the file
        // and can be found after writing.
        files.push_back({app + "crc.bin", "CRC-PROBE:the bytes of this entry are changed after writing", 0, true, 1, true});
        break;
    case IpaFault::DuplicateEntry:
        // libzip refuses a second entry with a name already in use, so two names of equal length
        // are written and one is renamed later in the bytes.
        files.push_back({app + "dup-a.txt", "first", 0, true, 1, true});
        files.push_back({app + "dup-b.txt", "second", 0, true, 1, true});
        break;
    case IpaFault::OverlappingEntries:
        // Both entries hold the same content, so the size and CRC in the second record still fit
        // once it points at the first entry's data.
        files.push_back({app + "ov-a.txt", "shared bytes", 0, true, 1, true});
        files.push_back({app + "ov-b.txt", "shared bytes", 0, true, 1, true});
        break;
    }

    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) fail("cannot create " + path.string());
    for (const auto& file : files) {
        zip_source_t* source = nullptr;
        if (file.generated > 0) {
            auto* state = new GeneratedSource{file};
            source = zip_source_function(archive, generate, state);
            // Without a source nobody else owns the state yet; once the source exists, its free
            // command deletes it.
            if (source == nullptr) delete state;
        } else {
            // The 0 tells libzip not to free the buffer, and it makes no copy either. It reads the
            // content in zip_close, so `files` must stay alive and unchanged until then.
            source = zip_source_buffer(archive, file.content.data(), file.content.size(), 0);
        }
        if (source == nullptr) fail("cannot make a source");
        zip_int64_t index = zip_file_add(archive, file.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // The archive takes over the source only when the add succeeds; after a failure it
            // must be freed here.
            zip_source_free(source);
            zip_discard(archive);
            fail("cannot add " + file.name);
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), file.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    // The entries are read, compressed and written only now. If that fails the archive stays open,
    // so its error text is taken before zip_discard frees it.
    if (zip_close(archive) != 0) {
        std::string why = zip_strerror(archive);
        zip_discard(archive);
        fail("cannot write " + path.string() + ": " + why);
    }

    bool declared = std::any_of(files.begin(), files.end(), [](const IpaFile& f) { return f.declared_size.has_value(); });
    // An ordinary package is finished here, which spares large generated ones from being loaded
    // into memory.
    if (spec.fault == IpaFault::None && !declared) return;
    std::string bytes = read_all(path);
    for (const auto& file : files) {
        if (!file.declared_size) continue;
        // The size is stated twice, in the central record and in the local header, and both are
        // changed so that they agree. In the central record it stands at offset 24, the extra
        // length at 30 and the local header's offset at 42. The extra field follows the name: with
        // a 20-byte name it starts at central + 66.
        std::size_t central = central_record(bytes, file.name);
        std::size_t central_extra = central + 46 + u16_at(bytes, central + 28);
        set_stated_size(bytes, central + 24, central_extra, u16_at(bytes, central + 30), *file.declared_size);
        std::uint32_t local = u32_at(bytes, central + 42);
        // An offset of 0xFFFFFFFF would mean that the real one is in a ZIP64 field, which is not
        // followed here.
        if (local == 0xFFFFFFFF || u32_at(bytes, local) != 0x04034b50) fail("no local header for " + file.name);
        // With a data descriptor the sizes would stand after the data too; libzip writes none.
        if (u16_at(bytes, local + 6) & 0x0008) fail("a data descriptor follows " + file.name);
        // The local header has 30 fixed bytes before the name, with the size at offset 22, the
        // name length at 26 and the extra length at 28.
        std::size_t local_extra = local + 30 + u16_at(bytes, local + 26);
        set_stated_size(bytes, local + 22, local_extra, u16_at(bytes, local + 28), *file.declared_size);
    }
    switch (spec.fault) {
    case IpaFault::BadCrc: {
        auto at = bytes.find("CRC-PROBE:");
        if (at == std::string::npos) fail("probe not found");
        // The probe is ten characters long, so this hits the third one after it: the "e" of "the"
        // becomes "E". The length stays the same and the recorded CRC no longer matches.
        bytes[at + 12] ^= 0x20;
        break;
    }
    case IpaFault::DuplicateEntry:
        // The name occurs in the local header and in the central record, and the loop renames
        // both. Old and new name are nine bytes each, so nothing moves.
        for (auto at = bytes.find("dup-b.txt"); at != std::string::npos; at = bytes.find("dup-b.txt", at + 1))
            bytes.replace(at, 9, "dup-a.txt");
        break;
    case IpaFault::OverlappingEntries: {
        std::size_t first = central_record(bytes, app + "ov-a.txt");
        std::size_t second = central_record(bytes, app + "ov-b.txt");
        std::uint32_t offset = u32_at(bytes, first + 42);
        // The second record now leads to the first entry's local header and data, while its own
        // data stays in the file with no record pointing to it.
        std::memcpy(&bytes[second + 42], &offset, 4); // little-endian host
        break;
    }
    case IpaFault::None:
        break;
    }
    write_all(path, bytes);
}

// Absent optionals are written as null rather than left out, because the reader keeps the default
// for a missing key: without "itemId" it would be 123 again, while null means none.
json::Json ipa_spec_to_json(const IpaSpec& spec)
{
    json::Json files = json::Json::array();
    for (const auto& file : spec.files) {
        json::Json entry = {{"name", file.name}, {"stored", file.stored}};
        // Only the recipe of a generated entry is written, not its bytes; the reader's side makes
        // them again from the seed.
        if (file.generated > 0) {
            entry["generated"] = file.generated;
            entry["compressible"] = file.compressible;
            entry["seed"] = file.seed;
            if (file.zeros) entry["zeros"] = true;
        } else if (is_valid_utf8(file.content)) {
            entry["content"] = file.content;
        } else {
            // JSON carries text only: binary property lists go as base64.
            entry["contentBase64"] = base64_encode(file.content);
        }
        if (file.declared_size) entry["declaredSize"] = *file.declared_size;
        files.push_back(std::move(entry));
    }
    return {
        {"appName", spec.app_name},
        {"bundleId", spec.bundle_id ? json::Json(*spec.bundle_id) : json::Json(nullptr)},
        {"version", spec.short_version ? json::Json(*spec.short_version) : json::Json(nullptr)},
        {"itemId", spec.item_id ? scalar_to_json(*spec.item_id) : json::Json(nullptr)},
        {"externalVersionId", spec.external_version ? scalar_to_json(*spec.external_version) : json::Json(nullptr)},
        {"infoPlist", spec.info_plist},
        {"metadata", spec.metadata},
        {"binary", spec.binary_plists},
        {"files", files},
        {"fault", fault_name(spec.fault)},
    };
}

IpaSpec ipa_spec_from_json(const json::Json& value)
{
    static const char* known[] = {"appName", "bundleId", "version", "itemId", "externalVersionId",
                                  "infoPlist", "metadata", "binary", "files", "fault"};
    if (!value.is_object()) fail("a package must be an object");
    // An unknown key is an error, so a misspelt one cannot quietly leave a default in place.
    for (const auto& [key, ignored] : value.items())
        if (std::find(std::begin(known), std::end(known), key) == std::end(known)) fail("unknown package key " + key);
    IpaSpec spec;
    if (value.contains("appName")) spec.app_name = value.at("appName").get<std::string>();
    if (value.contains("bundleId")) spec.bundle_id = text_from_json(value.at("bundleId"));
    if (value.contains("version")) spec.short_version = text_from_json(value.at("version"));
    if (value.contains("itemId")) spec.item_id = scalar_from_json(value.at("itemId"));
    if (value.contains("externalVersionId")) spec.external_version = scalar_from_json(value.at("externalVersionId"));
    if (value.contains("infoPlist")) spec.info_plist = value.at("infoPlist").get<bool>();
    if (value.contains("metadata")) spec.metadata = value.at("metadata").get<bool>();
    if (value.contains("binary")) spec.binary_plists = value.at("binary").get<bool>();
    if (value.contains("files")) {
        for (const auto& entry : value.at("files")) {
            IpaFile file;
            file.name = entry.at("name").get<std::string>();
            file.stored = entry.value("stored", false);
            // The first form present wins: "generated", then "contentBase64", then "content". With
            // none of them the entry is empty.
            if (entry.contains("generated")) {
                file.generated = entry.at("generated").get<std::uint64_t>();
                file.compressible = entry.value("compressible", true);
                file.seed = entry.value("seed", std::uint64_t{1});
                file.zeros = entry.value("zeros", false);
            } else if (entry.contains("contentBase64")) {
                auto bytes = base64_decode(entry.at("contentBase64").get<std::string>());
                if (!bytes) throw std::runtime_error("bad base64 in a package file");
                file.content = std::move(*bytes);
            } else {
                file.content = entry.value("content", std::string());
            }
            if (entry.contains("declaredSize")) file.declared_size = entry.at("declaredSize").get<std::uint64_t>();
            spec.files.push_back(std::move(file));
        }
    }
    if (value.contains("fault")) {
        std::string fault = value.at("fault").get<std::string>();
        if (fault == "none") spec.fault = IpaFault::None;
        else if (fault == "crc") spec.fault = IpaFault::BadCrc;
        else if (fault == "duplicate") spec.fault = IpaFault::DuplicateEntry;
        else if (fault == "overlap") spec.fault = IpaFault::OverlappingEntries;
        else fail("unknown fault " + fault);
    }
    return spec;
}

} // namespace quindal::test
