#include "records/library.hpp"

namespace quindal::records {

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
    json::Json out = to_json(*this);
    out.erase("path");
    return json::dump_pretty(out);
}

std::string library_data_to_json(const LibraryData& library)
{
    return json::dump(to_json(library));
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
