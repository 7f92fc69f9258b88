#pragma once
// Writes real small app packages (ZIP archives with Payload/<Name>.app/Info.plist and
// iTunesMetadata.plist) for the stand-in App Store tool, the tests and the benchmarks, and spoils
// them on request the ways a broken download could be spoiled.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace quindal::test {

// A property-list value that may be an unsigned integer or a string.
using PlistScalar = std::variant<std::uint64_t, std::string>;

struct IpaFile {
    std::string name;
    // Either the content itself, or `generated` bytes made from `seed`: compressible text-like bytes
    // or random-looking ones that deflate cannot shrink.
    std::string content;
    std::uint64_t generated = 0;
    bool compressible = true;
    std::uint64_t seed = 1;
    bool stored = false; // kept without compression
};

enum class IpaFault {
    None,
    BadCrc,             // one entry's data no longer matches its CRC-32
    DuplicateEntry,     // two entries carry the same name
    OverlappingEntries, // two entries share their data in the file
};

struct IpaSpec {
    std::string app_name = "Demo";
    std::optional<std::string> bundle_id = "com.example.demo";
    std::optional<std::string> short_version = "1.0";
    std::optional<PlistScalar> item_id = std::uint64_t{123};
    std::optional<PlistScalar> external_version;
    bool info_plist = true;
    bool metadata = true;
    bool binary_plists = false;
    // Written after the two property lists, in this order.
    std::vector<IpaFile> files;
    IpaFault fault = IpaFault::None;
};

// Writes the package (replacing the file); throws std::runtime_error when it cannot.
void write_ipa(const std::filesystem::path& path, const IpaSpec& spec);

// The scenario form of a package, as the stand-in tool reads it.
json::Json ipa_spec_to_json(const IpaSpec& spec);
// Throws std::runtime_error on a form it does not know.
IpaSpec ipa_spec_from_json(const json::Json& value);

// A property list with these keys (each value a string or an unsigned integer), XML or binary.
std::string make_plist(const std::vector<std::pair<std::string, PlistScalar>>& entries, bool binary);

} // namespace quindal::test
