// How much memory the property-list reader takes for a list of a given shape and size, measured in
// a process of its own, built without sanitizers so that what it shows is what the program holds:
//   plist-peak SHAPE BYTES
// builds a list of SHAPE of about BYTES bytes, reads it, and prints
//   <list bytes> <peak growth bytes> <outcome>
// where the peak growth is the highest resident size during the reading less the resident size
// before it (the list itself already resident), and the outcome "read" or "fault N".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "common/plist.hpp"

namespace {

using Maker = std::function<std::string(std::size_t)>;

std::string repeated(std::string_view head, std::string_view piece, std::string_view tail, std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + head.size() + piece.size() + tail.size());
    out += head;
    while (out.size() < bytes) out += piece;
    out += tail;
    return out;
}

std::string xml(std::string_view piece, std::size_t bytes, std::string_view open = "<array>",
                std::string_view close = "</array>")
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(open);
    return repeated(head, piece, std::string(close) + "</plist>", bytes);
}

// A key of its own for each number: four letters of 64, enough for 16 million keys.
void put_key(std::string& out, std::uint32_t number)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
    for (int i = 0; i < 4; ++i) out += letters[(number >> (6 * i)) & 63];
}

std::string xml_distinct_keys(std::size_t bytes)
{
    std::string out;
    out.reserve(bytes + 64);
    out += "<plist><dict>";
    for (std::uint32_t number = 0; out.size() < bytes; ++number) {
        out += "<key>";
        put_key(out, number);
        out += "</key><true/>";
    }
    return out + "</dict></plist>";
}

void put_big_endian(std::string& out, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = width; i-- > 0;) out += static_cast<char>(value >> (8 * i));
}

// A binary list: `objects` written one after another, the last of them the top value, with an
// offset table of `offset_size` bytes an entry.
std::string binary(std::string objects_bytes, const std::vector<std::uint64_t>& offsets, std::size_t offset_size,
                   std::size_t ref_size)
{
    std::string out = "bplist00" + std::move(objects_bytes);
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) put_big_endian(out, offset, offset_size);
    out += std::string(6, '\0');
    out += static_cast<char>(offset_size);
    out += static_cast<char>(ref_size);
    put_big_endian(out, offsets.size(), 8);
    put_big_endian(out, offsets.size() - 1, 8);
    put_big_endian(out, table, 8);
    return out;
}

// An array's marker and count.
void put_array_head(std::string& out, std::uint64_t count)
{
    out += static_cast<char>(0xAF);
    out += static_cast<char>(0x13);
    put_big_endian(out, count, 8);
}

// An array of objects of one byte each, each its own object, named by 3-byte references and 3-byte
// offsets: 7 bytes of the list an object, the fewest a list of more than 65,536 objects can take.
std::string binary_one_byte_objects(std::size_t bytes)
{
    const std::uint64_t count = bytes / 7;
    std::string objects;
    objects.reserve(bytes);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(count + 1);
    for (std::uint64_t i = 0; i < count; ++i) {
        offsets.push_back(8 + objects.size());
        objects += static_cast<char>(i % 2 == 0 ? 0x09 : 0x08);
    }
    offsets.push_back(8 + objects.size());
    put_array_head(objects, count);
    for (std::uint64_t i = 0; i < count; ++i) put_big_endian(objects, i, 3);
    return binary(std::move(objects), offsets, 3, 3);
}

// An array of one-byte references, every one to the same object.
std::string binary_one_byte_references(std::size_t bytes)
{
    std::string objects;
    objects.reserve(bytes + 16);
    objects += static_cast<char>(0x09);
    put_array_head(objects, bytes);
    objects.append(bytes, '\0');
    return binary(std::move(objects), {8, 9}, 4, 1);
}

// A dictionary of distinct four-letter keys, each its own object, all with one shared value.
std::string binary_distinct_keys(std::size_t bytes)
{
    const std::uint64_t count = bytes / 15;
    std::string objects;
    objects.reserve(bytes + 64);
    std::vector<std::uint64_t> offsets;
    offsets.reserve(count + 2);
    offsets.push_back(8);
    objects += static_cast<char>(0x09);
    for (std::uint64_t i = 0; i < count; ++i) {
        offsets.push_back(8 + objects.size());
        objects += static_cast<char>(0x54);
        put_key(objects, static_cast<std::uint32_t>(i));
    }
    offsets.push_back(8 + objects.size());
    objects += static_cast<char>(0xDF);
    objects += static_cast<char>(0x13);
    put_big_endian(objects, count, 8);
    for (std::uint64_t i = 0; i < count; ++i) put_big_endian(objects, i + 1, 3);
    for (std::uint64_t i = 0; i < count; ++i) put_big_endian(objects, 0, 3);
    return binary(std::move(objects), offsets, 4, 3);
}

const std::map<std::string, Maker>& shapes()
{
    static const std::map<std::string, Maker> all{
        {"xml-true", [](std::size_t b) { return xml("<true/>", b); }},
        {"xml-key", [](std::size_t b) { return xml("<key/>", b); }},
        {"xml-small-arrays", [](std::size_t b) { return xml("<array><false/></array>", b); }},
        {"xml-one-key-dicts", [](std::size_t b) { return xml("<dict><key>k</key><true/></dict>", b); }},
        {"xml-distinct-keys", xml_distinct_keys},
        {"xml-one-empty-key", [](std::size_t b) { return xml("<key/><dict/>", b, "<dict>", "</dict>"); }},
        {"xml-references", [](std::size_t b) { return xml("&amp;&#x1F600;", b, "<string>", "</string>"); }},
        {"xml-bad-bytes", [](std::size_t b) { return xml("\xFF\x01", b, "<string>", "</string>"); }},
        {"xml-bad-byte-texts", [](std::size_t b) { return xml("<string>\xFF</string>", b); }},
        {"xml-data", [](std::size_t b) { return xml("QUJD\n", b, "<data>", "</data>"); }},
        {"xml-comment", [](std::size_t b) { return xml("x", b, "<array><!--", "--><true/></array>"); }},
        {"xml-bad-byte-comment", [](std::size_t b) { return xml("\x01", b, "<array><!--", "--><true/></array>"); }},
        {"xml-key-then-bad-byte", [](std::size_t b) { return xml("<key/>", b, "<array>", "<string>\x01</string></array>"); }},
        {"xml-comment-then-keys",
         [](std::size_t b) { return xml("<key/>", b, "<array><!--" + std::string(256 * 1024, 'x') + "-->", "</array>"); }},
        {"binary-one-byte-objects", binary_one_byte_objects},
        {"binary-one-byte-references", binary_one_byte_references},
        {"binary-distinct-keys", binary_distinct_keys},
    };
    return all;
}

long status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || !shapes().contains(argv[1])) {
        std::fprintf(stderr, "usage: plist-peak SHAPE BYTES; shapes:");
        for (const auto& [name, maker] : shapes()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    const std::string list = shapes().at(argv[1])(std::stoull(argv[2]));
    // The highest resident size starts again from here.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    std::string outcome;
    {
        auto read = quindal::plist::read(list);
        outcome = read ? "read" : "fault " + std::to_string(static_cast<int>(read.error()));
    }
    const long peak = status_kib("VmHWM:");
    if (before < 0 || peak < 0) return 1;
    std::printf("%zu %ld %s\n", list.size(), (peak - before) * 1024, outcome.c_str());
    return 0;
}
