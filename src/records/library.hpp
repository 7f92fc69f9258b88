#pragma once
// The saved-apps library: its records, the file "library.json" (pretty layout, no line break at
// the end, never holding `path`) and the compact result form the library commands answer (with
// `path` last when present).
//
// Reading: keys in any order; unknown keys are skipped (and lost on the next save); a missing
// required key, a wrong JSON kind, null for a list or a text that is not optional, a `source` other
// than "manual" or "installed" refuses the whole library. The file also refuses a key given twice
// and anything but whitespace around the object, a byte-order mark included; command arguments
// arrive parsed with the last of a repeated key kept. Texts are kept byte for byte, never trimmed
// or checked here: the library commands clean, validate and limit them. Time texts are the front
// end's 24-character ISO 8601 UTC texts, stored and written back without parsing.
// Plain values; every function here is pure and thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quindal::records {

// How an entry was last saved: by hand (or after a download), or by an installation.
enum class LibrarySource { Manual, Installed };
json::Read<void> read_json(const json::Value& value, LibrarySource& out);
json::Json to_json(LibrarySource source);

// One App Store version seen for an app.
struct LibraryVersion {
    std::string externalVersionId;
    std::string version;
    std::string seenAt;

    bool operator==(const LibraryVersion&) const = default;
};
json::Read<void> read_json(const json::Value& value, LibraryVersion& out);
json::Json to_json(const LibraryVersion& version);

// One saved app. Its four optional texts are always written, as null when absent; `accounts`
// and `versions` are always written, [] when empty.
struct LibraryApp {
    std::string bundleId;
    std::string name;
    std::string version;
    std::optional<std::string> appStoreId;
    std::optional<std::string> icon;
    std::vector<std::string> accounts;
    std::optional<std::string> groupId;
    std::string savedAt;
    std::string updatedAt;
    LibrarySource source = LibrarySource::Manual;
    std::optional<std::string> lastInstalledAt;
    std::vector<LibraryVersion> versions;

    bool operator==(const LibraryApp&) const = default;
};
json::Read<void> read_json(const json::Value& value, LibraryApp& out);
json::Json to_json(const LibraryApp& app);

// A user-made group.
struct LibraryGroup {
    std::string id;
    std::string name;

    bool operator==(const LibraryGroup&) const = default;
};
json::Json to_json(const LibraryGroup& group);

// The spare capacity past the text that lets the file be read where it lies.
inline constexpr std::size_t library_read_room = 64;

// The quick reader's buffers, kept by their owner from one read to the next. The index of a large
// file is tens of megabytes, and buffers made afresh for every read cost a page fault for every
// 4 KiB of it each time; kept, the pages a read touched stay resident (about 40 % of the file's
// size) and the next read of a file up to a quarter larger reuses them. One read at a time.
class LibraryParser {
public:
    LibraryParser();
    ~LibraryParser();
    LibraryParser(const LibraryParser&) = delete;
    LibraryParser& operator=(const LibraryParser&) = delete;

    struct Buffers; // the reader's own
    Buffers& buffers();

private:
    std::unique_ptr<Buffers> m_buffers;
};

// The whole library. `path` is run-time information (the file's full path), never stored.
struct LibraryData {
    std::uint32_t schemaVersion = 1;
    std::vector<LibraryGroup> groups;
    std::vector<LibraryApp> apps;
    std::optional<std::string> path;

    // The bytes of "library.json": the library, or the first fault the parser's events meet.
    static json::Read<LibraryData> deserialize(std::string_view text);
    // The same for the bytes of `buffer`, reading without a copy when its spare capacity holds at
    // least library_read_room bytes: those are read, never written, and what they hold is of no
    // matter. Reads with the buffers `parser` keeps, when given.
    static json::Read<LibraryData> deserialize_kept(const std::string& buffer, LibraryParser* parser = nullptr);
    // The file form: pretty, two-space indent, without `path`, no line break after the last brace.
    std::string serialize_file() const;
    // The same into `text`, its old bytes dropped and its capacity kept: a caller that saves again
    // and again writes into pages it already has instead of faulting fresh ones each time.
    void serialize_file_into(std::string& text) const;

    bool operator==(const LibraryData&) const = default;
};
// The result form as a value: compact keys in order, `path` last and only when present.
json::Json to_json(const LibraryData& library);

// The result form as one compact text: the successful answer of the library commands.
std::string library_data_to_json(const LibraryData& library);
// The same into `text`, its old bytes dropped and its capacity kept.
void library_data_to_json_into(const LibraryData& library, std::string& text);

// A version seen for an app on a phone, to be merged into the library (read only).
struct VersionSighting {
    std::string bundleId;
    std::string appStoreId;
    std::string externalVersionId;
    std::string version;

    bool operator==(const VersionSighting&) const = default;
};
json::Read<void> read_json(const json::Value& value, VersionSighting& out);

} // namespace quindal::records
