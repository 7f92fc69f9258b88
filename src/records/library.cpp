#include "records/library.hpp"

#include "common/text.hpp"

namespace quindal::records {
namespace {

// Writes the library's texts straight from the records, byte for byte as the JSON library would
// lay out the same tree (two-space indent or compact, non-ASCII as it is): a library of thousands
// of apps is written on the window's thread, and building a tree first doubles the time.
class LibraryWriter {
public:
    explicit LibraryWriter(bool pretty) : m_pretty(pretty) {}

    void open(char bracket)
    {
        m_out += bracket;
        ++m_depth;
        m_first = true;
    }
    void close(char bracket)
    {
        --m_depth;
        if (!m_first) newline();
        m_out += bracket;
        m_first = false;
    }
    // Before each member of an object.
    void key(std::string_view name)
    {
        element();
        text(name);
        m_out += m_pretty ? ": " : ":";
    }
    // Before each element of an array.
    void element()
    {
        if (!m_first) m_out += ',';
        newline();
        m_first = false;
    }
    void text(std::string_view value)
    {
        if (!is_valid_utf8(value)) {
            // The JSON library's own replacement of bad bytes, so both writers agree on them too.
            m_out += json::dump(json::Json(std::string(value)));
            return;
        }
        m_out += '"';
        for (char c : value) {
            switch (c) {
            case '"': m_out += "\\\""; break;
            case '\\': m_out += "\\\\"; break;
            case '\b': m_out += "\\b"; break;
            case '\f': m_out += "\\f"; break;
            case '\n': m_out += "\\n"; break;
            case '\r': m_out += "\\r"; break;
            case '\t': m_out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    m_out += "\\u00";
                    m_out += hex[(c >> 4) & 0xF];
                    m_out += hex[c & 0xF];
                } else {
                    m_out += c;
                }
            }
        }
        m_out += '"';
    }
    void optional_text(const std::optional<std::string>& value)
    {
        if (value)
            text(*value);
        else
            m_out += "null";
    }
    void number(std::uint64_t value) { m_out += std::to_string(value); }
    void texts(const std::vector<std::string>& values)
    {
        open('[');
        for (const auto& value : values) {
            element();
            text(value);
        }
        close(']');
    }
    void reserve(std::size_t bytes) { m_out.reserve(bytes); }
    std::string take() { return std::move(m_out); }

private:
    void newline()
    {
        if (!m_pretty) return;
        m_out += '\n';
        m_out.append(static_cast<std::size_t>(m_depth) * 2, ' ');
    }

    bool m_pretty;
    int m_depth = 0;
    bool m_first = true;
    std::string m_out;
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

json::Read<void> read_json(const json::Value& value, LibraryGroup& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("id", out.id).required("name", out.name);
    return in.finish();
}

json::Json to_json(const LibraryGroup& group)
{
    return json::ObjectWriter().put("id", group.id).put("name", group.name).take();
}

json::Read<void> read_json(const json::Value& value, LibraryData& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("schemaVersion", out.schemaVersion)
        .required("groups", out.groups)
        .required("apps", out.apps)
        .optional("path", out.path);
    return in.finish();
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
    return json::read_file_text<LibraryData>(text, json::Bom::Refuse);
}

std::string LibraryData::serialize_file() const
{
    // The path belongs to this computer's run, never to the file.
    LibraryWriter out(true);
    out.reserve(1024 + apps.size() * 4096);
    write_library(out, *this, false);
    return out.take();
}

std::string library_data_to_json(const LibraryData& library)
{
    LibraryWriter out(false);
    write_library(out, library, true);
    return out.take();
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
