#include "records/library.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <unordered_set>

#include "common/json_events.hpp"
#include "common/text.hpp"
#include "records/library_readers.hpp"

namespace quindal::records {
namespace {

// Writes the library's texts straight from the records, byte for byte as the JSON library would
// lay out the same tree (two-space indent or compact, non-ASCII as it is): a library of thousands
// of apps is written on the window's thread, and building a tree first doubles the time.
//
// The bytes go through a cursor into `out`, whose whole capacity is claimed up front (without
// clearing it) and cut to what was written at the end: one room check per piece instead of one per
// appended character, and a caller that keeps `out` from one save to the next writes into pages it
// already has.
class LibraryWriter {
public:
    LibraryWriter(bool pretty, std::string& out) : m_pretty(pretty), m_out(out)
    {
        m_out.clear();
        claim(std::max<std::size_t>(m_out.capacity(), 4096));
        m_at = m_out.data();
    }
    LibraryWriter(const LibraryWriter&) = delete;
    LibraryWriter& operator=(const LibraryWriter&) = delete;
    ~LibraryWriter() { m_out.resize(used()); }

    void open(char bracket)
    {
        put(bracket);
        ++m_depth;
        m_first = true;
    }
    void close(char bracket)
    {
        --m_depth;
        if (!m_first) newline();
        put(bracket);
        m_first = false;
    }
    // Before each member of an object; the names are the records' own, which need no escape.
    void key(std::string_view name)
    {
        element();
        room(name.size() + 4);
        *m_at++ = '"';
        m_at = std::copy(name.begin(), name.end(), m_at);
        *m_at++ = '"';
        *m_at++ = ':';
        if (m_pretty) *m_at++ = ' ';
    }
    // Before each element of an array.
    void element()
    {
        if (!m_first) put(',');
        newline();
        m_first = false;
    }
    void text(std::string_view value)
    {
        // An escape is at most six bytes.
        room(6 * value.size() + 2);
        const std::size_t start = used();
        const Bytes kinds = bytes_of(value);
        if (!kinds.escaped) {
            // Most texts: copied whole.
            *m_at++ = '"';
            m_at = std::copy(value.begin(), value.end(), m_at);
            *m_at++ = '"';
            if (kinds.high && !is_valid_utf8(value)) replace_bad_bytes(start, value);
            return;
        }
        // One pass over the bytes, copying the runs that need no escape whole; the check of the
        // encoding is only needed when a byte outside ASCII was seen.
        *m_at++ = '"';
        bool ascii = true;
        std::size_t run = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c >= 0x80) {
                ascii = false;
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            m_at = std::copy(value.data() + run, value.data() + i, m_at);
            run = i + 1;
            *m_at++ = '\\';
            switch (c) {
            case '"': *m_at++ = '"'; break;
            case '\\': *m_at++ = '\\'; break;
            case '\b': *m_at++ = 'b'; break;
            case '\f': *m_at++ = 'f'; break;
            case '\n': *m_at++ = 'n'; break;
            case '\r': *m_at++ = 'r'; break;
            case '\t': *m_at++ = 't'; break;
            default: {
                static const char hex[] = "0123456789abcdef";
                *m_at++ = 'u';
                *m_at++ = '0';
                *m_at++ = '0';
                *m_at++ = hex[(c >> 4) & 0xF];
                *m_at++ = hex[c & 0xF];
            }
            }
        }
        m_at = std::copy(value.data() + run, value.data() + value.size(), m_at);
        *m_at++ = '"';
        if (!ascii && !is_valid_utf8(value)) replace_bad_bytes(start, value);
    }
    void optional_text(const std::optional<std::string>& value)
    {
        if (value)
            text(*value);
        else
            append("null");
    }
    void number(std::uint64_t value) { append(std::to_string(value)); }
    void texts(const std::vector<std::string>& values)
    {
        open('[');
        for (const auto& value : values) {
            element();
            text(value);
        }
        close(']');
    }

private:
    struct Bytes {
        bool escaped = false; // a control character, '"' or '\\'
        bool high = false;    // a byte outside ASCII
    };
    // Eight bytes at a time: the texts are mostly short identifiers, names and times, and a byte
    // at a time with its branches was the writer's main cost.
    static Bytes bytes_of(std::string_view value)
    {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        // Not zero when some byte of `word` is zero.
        const auto zero = [](std::uint64_t word) { return (word - ones) & ~word & highs; };
        Bytes out;
        std::size_t i = 0;
        std::uint64_t escapes = 0;
        std::uint64_t high = 0;
        for (; i + 8 <= value.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, value.data() + i, 8);
            high |= word & highs;
            // A byte below 0x20 is one whose top three bits are all clear.
            escapes |= zero(word & (0xE0 * ones)) | zero(word ^ ('"' * ones)) | zero(word ^ ('\\' * ones));
        }
        out.high = high != 0;
        out.escaped = escapes != 0;
        for (; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c >= 0x80)
                out.high = true;
            else if (c < 0x20 || c == '"' || c == '\\')
                out.escaped = true;
        }
        return out;
    }

    // The JSON library's own replacement of bad bytes, so both writers agree on them too.
    void replace_bad_bytes(std::size_t start, std::string_view value)
    {
        m_at = m_out.data() + start;
        append(json::dump(json::Json(std::string(value))));
    }

    std::size_t used() const { return static_cast<std::size_t>(m_at - m_out.data()); }

    // Makes the string `size` bytes long, keeping the bytes written; what lies past them is not
    // read before it is written.
    void claim(std::size_t size)
    {
        m_out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }

    // At least `bytes` free past the cursor.
    void room(std::size_t bytes)
    {
        if (m_out.size() - used() >= bytes) return;
        const std::size_t at = used();
        claim(std::max(2 * m_out.size(), at + bytes));
        m_at = m_out.data() + at;
    }

    void put(char c)
    {
        room(1);
        *m_at++ = c;
    }
    void append(std::string_view bytes)
    {
        room(bytes.size());
        m_at = std::copy(bytes.begin(), bytes.end(), m_at);
    }
    void newline()
    {
        if (!m_pretty) return;
        const auto indent = static_cast<std::size_t>(m_depth) * 2;
        room(indent + 1);
        *m_at++ = '\n';
        m_at = std::fill_n(m_at, indent, ' ');
    }

    bool m_pretty;
    int m_depth = 0;
    bool m_first = true;
    std::string& m_out;
    char* m_at = nullptr;
};

void write_library(LibraryWriter& out, const LibraryData& library, bool with_path)
{
    out.open('{');
    out.key("schemaVersion");
    out.number(library.schemaVersion);
    out.key("groups");
    out.open('[');
    for (const auto& group : library.groups) {
        out.element();
        out.open('{');
        out.key("id");
        out.text(group.id);
        out.key("name");
        out.text(group.name);
        out.close('}');
    }
    out.close(']');
    out.key("apps");
    out.open('[');
    for (const auto& app : library.apps) {
        out.element();
        out.open('{');
        out.key("bundleId");
        out.text(app.bundleId);
        out.key("name");
        out.text(app.name);
        out.key("version");
        out.text(app.version);
        out.key("appStoreId");
        out.optional_text(app.appStoreId);
        out.key("icon");
        out.optional_text(app.icon);
        out.key("accounts");
        out.texts(app.accounts);
        out.key("groupId");
        out.optional_text(app.groupId);
        out.key("savedAt");
        out.text(app.savedAt);
        out.key("updatedAt");
        out.text(app.updatedAt);
        out.key("source");
        out.text(app.source == LibrarySource::Installed ? "installed" : "manual");
        out.key("lastInstalledAt");
        out.optional_text(app.lastInstalledAt);
        out.key("versions");
        out.open('[');
        for (const auto& version : app.versions) {
            out.element();
            out.open('{');
            out.key("externalVersionId");
            out.text(version.externalVersionId);
            out.key("version");
            out.text(version.version);
            out.key("seenAt");
            out.text(version.seenAt);
            out.close('}');
        }
        out.close(']');
        out.close('}');
    }
    out.close(']');
    if (with_path && library.path) {
        out.key("path");
        out.text(*library.path);
    }
    out.close('}');
}


// Reads "library.json" straight from the parser's events into the records: the reader of every
// file the quick reader (library_quick.cpp) declines, and the one that names faults. A tree of a library of thousands of apps costs more to build and to free than the
// records themselves, and the file is read on the window's thread. Its faults are those of the
// program's other strict readers: the parse faults of json::parse first, in the order of the text;
// then, for a readable text, the fault a field-by-field reading meets first (an object's fields in
// the order of the records, an array's elements in order), in the texts of json::ObjectReader.
class LibraryFileReader {
public:
    using number_integer_t = json::Value::number_integer_t;
    using number_unsigned_t = json::Value::number_unsigned_t;
    using number_float_t = json::Value::number_float_t;
    using string_t = json::Value::string_t;
    using binary_t = json::Value::binary_t;

    bool null() { return scalar(begin(), Scalar::Null); }
    bool boolean(bool) { return scalar(begin(), Scalar::Other); }
    bool number_integer(number_integer_t value)
    {
        const Expect wanted = begin();
        if (wanted == Expect::SchemaVersion) return whole(value < 0, static_cast<std::uint64_t>(value));
        return scalar(wanted, Scalar::Other);
    }
    bool number_unsigned(number_unsigned_t value)
    {
        const Expect wanted = begin();
        if (wanted == Expect::SchemaVersion) return whole(false, value);
        return scalar(wanted, Scalar::Other);
    }
    bool number_float(number_float_t, const string_t&) { return scalar(begin(), Scalar::Other); }
    bool binary(binary_t&) { return scalar(begin(), Scalar::Other); }

    bool string(string_t& value)
    {
        const Expect wanted = begin();
        switch (wanted) {
        case Expect::Text:
            *text_field() = std::move(value);
            return true;
        case Expect::OptionalText:
            *optional_field() = std::move(value);
            return true;
        case Expect::Source:
            if (value == "manual")
                m_data.apps.back().source = LibrarySource::Manual;
            else if (value == "installed")
                m_data.apps.back().source = LibrarySource::Installed;
            else
                fail(fault_of(Expect::Source));
            return true;
        case Expect::Account:
            m_data.apps.back().accounts.push_back(std::move(value));
            return true;
        default:
            return scalar(wanted, Scalar::Other);
        }
    }

    bool start_object(std::size_t)
    {
        if (m_frames.size() == json::max_depth) return stop(json::nested_too_deep());
        const Expect wanted = begin();
        switch (wanted) {
        case Expect::Library:
            return open(Kind::Library);
        case Expect::Group:
            m_data.groups.emplace_back();
            return open(Kind::Group);
        case Expect::App:
            m_data.apps.emplace_back();
            return open(Kind::App);
        case Expect::Version:
            m_data.apps.back().versions.emplace_back();
            return open(Kind::Version);
        case Expect::Nothing:
            return open(Kind::SkipObject);
        default:
            fail(fault_of(wanted));
            return open(Kind::SkipObject);
        }
    }

    bool start_array(std::size_t)
    {
        if (m_frames.size() == json::max_depth) return stop(json::nested_too_deep());
        const Expect wanted = begin();
        switch (wanted) {
        case Expect::Groups: return open(Kind::Groups);
        case Expect::Apps: return open(Kind::Apps);
        case Expect::Accounts: return open(Kind::Accounts);
        case Expect::Versions: return open(Kind::Versions);
        case Expect::Nothing: return open(Kind::SkipArray);
        default:
            fail(fault_of(wanted));
            return open(Kind::SkipArray);
        }
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name)
    {
        Frame& frame = m_frames.back();
        const auto fields = fields_of(frame.kind);
        frame.field = -1;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != name) continue;
            if (frame.seen & (1u << i)) return stop(json::duplicate_key(name));
            frame.seen |= 1u << i;
            frame.field = static_cast<int>(i);
            return true;
        }
        if (!frame.others) frame.others = std::make_unique<std::unordered_set<std::string>>();
        if (!frame.others->insert(name).second) return stop(json::duplicate_key(name));
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        return stop(json::not_json(error));
    }

    json::Read<LibraryData> result(bool parsed)
    {
        if (m_stopped) return std::unexpected(std::move(*m_stopped));
        if (!parsed) return std::unexpected(json::ReadError{"", "not valid JSON"});
        if (m_fault) return std::unexpected(std::move(*m_fault));
        return std::move(m_data);
    }

private:
    enum class Kind : std::uint8_t { Library, Group, App, Version, Groups, Apps, Accounts, Versions, SkipObject, SkipArray };
    // What the next value must be where the parser is.
    enum class Expect : std::uint8_t {
        Nothing, // an unknown key's value, or inside one, or past an array's first fault
        Library,
        Text,
        OptionalText,
        SchemaVersion,
        Source,
        Groups,
        Apps,
        Accounts,
        Versions,
        Group,
        App,
        Version,
        Account,
    };
    enum class Scalar { Null, Other };

    struct Field {
        std::string_view name;
        Expect expect;
        bool required; // absent is a fault
    };
    static constexpr Field library_fields[] = {
        {"schemaVersion", Expect::SchemaVersion, true},
        {"groups", Expect::Groups, true},
        {"apps", Expect::Apps, true},
        {"path", Expect::OptionalText, false},
    };
    static constexpr Field group_fields[] = {{"id", Expect::Text, true}, {"name", Expect::Text, true}};
    static constexpr Field app_fields[] = {
        {"bundleId", Expect::Text, true},          {"name", Expect::Text, true},
        {"version", Expect::Text, true},           {"appStoreId", Expect::OptionalText, false},
        {"icon", Expect::OptionalText, false},     {"accounts", Expect::Accounts, false},
        {"groupId", Expect::OptionalText, false},  {"savedAt", Expect::Text, true},
        {"updatedAt", Expect::Text, true},         {"source", Expect::Source, true},
        {"lastInstalledAt", Expect::OptionalText, false}, {"versions", Expect::Versions, false},
    };
    static constexpr Field version_fields[] = {
        {"externalVersionId", Expect::Text, true}, {"version", Expect::Text, true}, {"seenAt", Expect::Text, true}};

    static std::span<const Field> fields_of(Kind kind)
    {
        switch (kind) {
        case Kind::Library: return library_fields;
        case Kind::Group: return group_fields;
        case Kind::App: return app_fields;
        case Kind::Version: return version_fields;
        default: return {};
        }
    }

    struct Frame {
        Kind kind = Kind::SkipObject;
        std::uint32_t seen = 0; // the known keys given so far
        int field = -1;         // objects: the known field the next value belongs to
        std::size_t next = 0;   // arrays: the index the next element takes
        std::size_t current = 0;
        std::size_t failed = SIZE_MAX; // objects: the first field, in reading order, with a fault
        std::optional<json::ReadError> fault;
        std::unique_ptr<std::unordered_set<std::string>> others; // the unknown keys given so far
    };

    Expect expect() const
    {
        if (m_frames.empty()) return Expect::Library;
        const Frame& frame = m_frames.back();
        switch (frame.kind) {
        case Kind::Library:
        case Kind::Group:
        case Kind::App:
        case Kind::Version:
            return frame.field < 0 ? Expect::Nothing : fields_of(frame.kind)[static_cast<std::size_t>(frame.field)].expect;
        case Kind::Groups: return frame.fault ? Expect::Nothing : Expect::Group;
        case Kind::Apps: return frame.fault ? Expect::Nothing : Expect::App;
        case Kind::Accounts: return frame.fault ? Expect::Nothing : Expect::Account;
        case Kind::Versions: return frame.fault ? Expect::Nothing : Expect::Version;
        default: return Expect::Nothing;
        }
    }

    static std::string fault_of(Expect expect)
    {
        switch (expect) {
        case Expect::Library:
        case Expect::Group:
        case Expect::App:
        case Expect::Version: return "expected an object";
        case Expect::Text:
        case Expect::OptionalText:
        case Expect::Account: return "expected a string";
        case Expect::SchemaVersion: return "expected a whole number";
        case Expect::Source: return "expected \"manual\" or \"installed\"";
        default: return "expected an array";
        }
    }

    std::string* text_field()
    {
        const Frame& frame = m_frames.back();
        if (frame.kind == Kind::Group) return frame.field == 0 ? &m_data.groups.back().id : &m_data.groups.back().name;
        if (frame.kind == Kind::Version) {
            auto& version = m_data.apps.back().versions.back();
            return frame.field == 0 ? &version.externalVersionId : frame.field == 1 ? &version.version : &version.seenAt;
        }
        auto& app = m_data.apps.back();
        switch (frame.field) {
        case 0: return &app.bundleId;
        case 1: return &app.name;
        case 2: return &app.version;
        case 7: return &app.savedAt;
        default: return &app.updatedAt;
        }
    }

    std::optional<std::string>* optional_field()
    {
        const Frame& frame = m_frames.back();
        if (frame.kind == Kind::Library) return &m_data.path;
        auto& app = m_data.apps.back();
        switch (frame.field) {
        case 3: return &app.appStoreId;
        case 4: return &app.icon;
        case 6: return &app.groupId;
        default: return &app.lastInstalledAt;
        }
    }

    bool scalar(Expect wanted, Scalar kind)
    {
        if (wanted == Expect::Nothing) return true;
        if (kind == Scalar::Null) {
            switch (wanted) {
            case Expect::OptionalText:
                return true;
            case Expect::Text:
            case Expect::SchemaVersion:
            case Expect::Source:
            case Expect::Groups:
            case Expect::Apps:
            case Expect::Accounts:
            case Expect::Versions:
                fail("must not be null");
                return true;
            default:
                break;
            }
        }
        fail(fault_of(wanted));
        return true;
    }

    bool whole(bool negative, std::uint64_t value)
    {
        if (negative || value > std::numeric_limits<std::uint32_t>::max())
            fail("integer out of range");
        else
            m_data.schemaVersion = static_cast<std::uint32_t>(value);
        return true;
    }

    // Every value starts here: an array's element takes its index.
    Expect begin()
    {
        if (!m_frames.empty()) {
            Frame& frame = m_frames.back();
            frame.current = frame.next++;
        }
        return expect();
    }

    bool open(Kind kind)
    {
        m_frames.emplace_back().kind = kind;
        return true;
    }

    bool close()
    {
        Frame& frame = m_frames.back();
        std::optional<json::ReadError> fault;
        const auto fields = fields_of(frame.kind);
        if (!fields.empty()) {
            for (std::size_t i = 0; i < fields.size() && i < frame.failed; ++i) {
                if (fields[i].required && !(frame.seen & (1u << i))) {
                    frame.failed = i;
                    frame.fault = json::ReadError{std::string(fields[i].name), "is missing"};
                    break;
                }
            }
        }
        fault = std::move(frame.fault);
        m_frames.pop_back();
        if (fault) place(std::move(*fault));
        return true;
    }

    // A fault of the value that starts or ends here.
    void fail(std::string fault)
    {
        place(json::ReadError{"", std::move(fault)});
    }

    // Files a fault of the current value with the object or array holding it; an object keeps the
    // fault of its earliest field in reading order, an array that of its first element.
    void place(json::ReadError fault)
    {
        if (m_frames.empty()) {
            if (!m_fault) m_fault = std::move(fault);
            return;
        }
        Frame& frame = m_frames.back();
        const auto fields = fields_of(frame.kind);
        if (!fields.empty()) {
            const auto field = static_cast<std::size_t>(frame.field);
            if (field < frame.failed) {
                frame.failed = field;
                frame.fault = fault.inside(fields[field].name);
            }
        } else if (!frame.fault) {
            // Built piece by piece: "[" + std::to_string(...) draws a false -Wrestrict from GCC 12.
            std::string step(1, '[');
            step += std::to_string(frame.current);
            step += ']';
            frame.fault = fault.inside(step);
        }
    }

    bool stop(json::ReadError fault)
    {
        if (!m_stopped) m_stopped = std::move(fault);
        return false;
    }

    LibraryData m_data;
    std::vector<Frame> m_frames;
    std::optional<json::ReadError> m_fault;   // the record's first fault
    std::optional<json::ReadError> m_stopped; // a parse fault: it wins over any record fault
};
// More than the pretty file takes unless many texts need escapes: the text is then written into
// one buffer. Growing a buffer of tens of megabytes holds the old and the new one at once, and the
// pages a generous reserve leaves unwritten are never touched.
std::size_t file_size_bound(const LibraryData& library)
{
    std::size_t bytes = 1024;
    for (const auto& group : library.groups) bytes += 128 + 2 * (group.id.size() + group.name.size());
    for (const auto& app : library.apps) {
        std::size_t texts = app.bundleId.size() + app.name.size() + app.version.size() + app.savedAt.size() +
                            app.updatedAt.size();
        for (const auto* text : {&app.appStoreId, &app.icon, &app.groupId, &app.lastInstalledAt})
            if (*text) texts += (*text)->size();
        for (const auto& account : app.accounts) texts += account.size() + 16;
        bytes += 1024 + 2 * texts;
        for (const auto& version : app.versions)
            bytes += 256 + 2 * (version.externalVersionId.size() + version.version.size() + version.seenAt.size());
    }
    return bytes;
}

} // namespace

json::Read<void> read_json(const json::Value& value, LibrarySource& out)
{
    // Exactly one of the two words, letter case included; there is no fallback value.
    if (!value.is_string()) return std::unexpected(json::ReadError{"", "expected \"manual\" or \"installed\""});
    const auto& text = value.get_ref<const std::string&>();
    if (text == "manual")
        out = LibrarySource::Manual;
    else if (text == "installed")
        out = LibrarySource::Installed;
    else
        return std::unexpected(json::ReadError{"", "expected \"manual\" or \"installed\""});
    return {};
}

json::Json to_json(LibrarySource source)
{
    switch (source) {
    case LibrarySource::Manual:
        return "manual";
    case LibrarySource::Installed:
        return "installed";
    }
    return "manual";
}

json::Read<void> read_json(const json::Value& value, LibraryVersion& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("externalVersionId", out.externalVersionId).required("version", out.version).required("seenAt", out.seenAt);
    return in.finish();
}

json::Json to_json(const LibraryVersion& version)
{
    return json::ObjectWriter()
        .put("externalVersionId", version.externalVersionId)
        .put("version", version.version)
        .put("seenAt", version.seenAt)
        .take();
}

json::Read<void> read_json(const json::Value& value, LibraryApp& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("bundleId", out.bundleId)
        .required("name", out.name)
        .required("version", out.version)
        .optional("appStoreId", out.appStoreId)
        .optional("icon", out.icon)
        .defaulted("accounts", out.accounts)
        .optional("groupId", out.groupId)
        .required("savedAt", out.savedAt)
        .required("updatedAt", out.updatedAt)
        .required("source", out.source)
        .optional("lastInstalledAt", out.lastInstalledAt)
        .defaulted("versions", out.versions);
    return in.finish();
}

json::Json to_json(const LibraryApp& app)
{
    return json::ObjectWriter()
        .put("bundleId", app.bundleId)
        .put("name", app.name)
        .put("version", app.version)
        .put_or_null("appStoreId", app.appStoreId)
        .put_or_null("icon", app.icon)
        .put("accounts", app.accounts)
        .put_or_null("groupId", app.groupId)
        .put("savedAt", app.savedAt)
        .put("updatedAt", app.updatedAt)
        .put("source", to_json(app.source))
        .put_or_null("lastInstalledAt", app.lastInstalledAt)
        .put("versions", app.versions)
        .take();
}

json::Json to_json(const LibraryGroup& group)
{
    return json::ObjectWriter().put("id", group.id).put("name", group.name).take();
}

json::Json to_json(const LibraryData& library)
{
    return json::ObjectWriter()
        .put("schemaVersion", library.schemaVersion)
        .put("groups", library.groups)
        .put("apps", library.apps)
        .put_if("path", library.path)
        .take();
}

json::Read<LibraryData> LibraryData::deserialize(std::string_view text)
{
    if (auto quick = read_library_quick(text)) return std::move(*quick);
    return read_library_events(text);
}

json::Read<LibraryData> LibraryData::deserialize_kept(const std::string& buffer, LibraryParser* parser)
{
    if (auto quick = read_library_quick(buffer, buffer.capacity() - buffer.size() >= library_read_room, parser))
        return std::move(*quick);
    return read_library_events(buffer);
}

json::Read<LibraryData> read_library_events(std::string_view text)
{
    auto checked = json::event_text(text, json::Bom::Refuse);
    if (!checked) return std::unexpected(checked.error());
    LibraryFileReader reader;
    const bool parsed = json::Value::sax_parse(*checked, &reader);
    return reader.result(parsed);
}

std::string LibraryData::serialize_file() const
{
    std::string text;
    serialize_file_into(text);
    return text;
}

void LibraryData::serialize_file_into(std::string& text) const
{
    text.clear();
    // Grown ahead with room to spare, so a library that grows a little between saves keeps its
    // buffer rather than moving into fresh pages.
    if (const std::size_t bound = file_size_bound(*this); text.capacity() < bound) text.reserve(bound + bound / 4);
    // The path belongs to this computer's run, never to the file.
    LibraryWriter out(true, text);
    write_library(out, *this, false);
}

std::string library_data_to_json(const LibraryData& library)
{
    std::string text;
    library_data_to_json_into(library, text);
    return text;
}

void library_data_to_json_into(const LibraryData& library, std::string& text)
{
    text.clear();
    LibraryWriter out(false, text);
    write_library(out, library, true);
}

json::Read<void> read_json(const json::Value& value, VersionSighting& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("bundleId", out.bundleId)
        .required("appStoreId", out.appStoreId)
        .required("externalVersionId", out.externalVersionId)
        .required("version", out.version);
    return in.finish();
}

} // namespace quindal::records
