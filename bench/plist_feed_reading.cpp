// One reading of an XML list of a given shape through the program's reader, for instruction counts
// of the <data> feed (plist_xml_feed.hpp) under callgrind:
//   valgrind --tool=callgrind --toggle-collect='quindal::plist::read_xml(*' ./plist_feed_reading SHAPE [SIZE]
// counts only the reading, not the making of the list. The pattern names one function: each entry
// into a function it matches turns collection over, so one matching two nested ones (read_xml and
// the read_xml_list it calls) counted only the outer one's few own instructions. SIZE is the list's
// bytes, or the apps of an app list. Prints the list's bytes, the outcome ("read" or "fault N") and
// the bytes the feed looked at for texts to take from the list.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "app_lists.hpp"
#include "common/plist.hpp"
#include "common/plist_xml_values.hpp"

namespace {

using Maker = std::function<std::string(std::size_t)>;

const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>";
const std::string tail = "</array></plist>";

// `piece` again and again after `start`, to `bytes` bytes or a piece more, in an array.
std::string list_of(std::string_view start, std::string_view piece, std::size_t bytes)
{
    std::string out = head + std::string(start);
    out.reserve(bytes + piece.size() + tail.size());
    while (out.size() < bytes) out += piece;
    return out + tail;
}

// A <data> of `bytes` of Base64 in lines of 68 columns, as libplist writes it.
std::string wrapped_data(std::size_t bytes)
{
    std::string out = "<data>\n";
    while (out.size() < bytes) out += "\tQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5\n";
    return out + "</data>";
}

// Expat refuses the second <data>'s end tag.
const std::string refused_at_second_data = "<data>QUJD</data><data>QUJD</dta>";

const std::map<std::string, Maker>& shapes()
{
    using quindal::bench::AppListShape;
    static const std::map<std::string, Maker> all{
        {"app-ten", [](std::size_t apps) { return quindal::bench::app_list_xml(AppListShape::Ten, int(apps)); }},
        {"app-full-data",
         [](std::size_t apps) { return quindal::bench::app_list_xml(AppListShape::FullData, int(apps), 110); }},
        {"packed-small-data", [](std::size_t b) { return list_of("", "<data>QUJD</data>", b); }},
        {"one-wrapped-data", [](std::size_t b) { return head + wrapped_data(b) + tail; }},
        {"wrapped-data-30k", [](std::size_t b) { return list_of("", wrapped_data(30 * 1024), b); }},
        {"refused-then-strings", [](std::size_t b) { return list_of(refused_at_second_data, "<string>abc</string>", b); }},
        {"refused-then-other-data", [](std::size_t b) { return list_of(refused_at_second_data, "<data>QU!JD</data>", b); }},
        {"refused-then-data-30k", [](std::size_t b) { return list_of(refused_at_second_data, wrapped_data(30 * 1024), b); }},
    };
    return all;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || !shapes().contains(argv[1])) {
        std::fprintf(stderr, "usage: plist_feed_reading SHAPE [SIZE]; shapes:");
        for (const auto& [name, maker] : shapes()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    const std::string name = argv[1];
    const std::size_t size = argc > 2 ? std::stoull(argv[2]) : name.starts_with("app-") ? 3000 : 30'000'000;
    const std::string list = shapes().at(name)(size);
    const std::uint64_t looked_before = quindal::plist::detail::xml_data_bytes_looked_at();
    auto read = quindal::plist::read_xml(list);
    const std::uint64_t looked = quindal::plist::detail::xml_data_bytes_looked_at() - looked_before;
    std::printf("%zu %s %llu\n", list.size(), read ? "read" : ("fault " + std::to_string(int(read.error()))).c_str(),
                static_cast<unsigned long long>(looked));
    return 0;
}
