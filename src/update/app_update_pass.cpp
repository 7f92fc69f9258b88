#include "update/app_update_pass.hpp"

#include <system_error>

#include "common/base64.hpp"
#include "common/minisign.hpp"
#include "platform/detached.hpp"

namespace quindal::app_update {
namespace {

using Clock = std::chrono::steady_clock;

// A manifest is a small JSON object; anything near this size is not one.
constexpr std::uint64_t max_manifest_bytes = 1u << 20;

std::string platform_key()
{
    return std::string(UPDATE_TARGET) + "-" + UPDATE_ARCH;
}

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

UpdaterError from_http(const platform::HttpError& error)
{
    switch (error.kind) {
    case platform::HttpFailure::TimedOut:
        return {"timed out", UpdaterError::Cause::TimedOut};
    case platform::HttpFailure::Cancelled:
        return {error.text, UpdaterError::Cause::Stopped};
    case platform::HttpFailure::BadAddress:
    case platform::HttpFailure::TooLarge:
    case platform::HttpFailure::Status:
    case platform::HttpFailure::Network:
        break;
    }
    return {error.text, UpdaterError::Cause::Failed};
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value)
{
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

std::expected<std::string, std::string> string_field(const json::Value& object, std::string_view key,
                                                     std::string_view where)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::unexpected("the manifest's " + std::string(where) + " has no text \"" + std::string(key) + "\"");
    return found->get<std::string>();
}

} // namespace

// ---- the manifest ------------------------------------------------------------------------------

std::string fill_endpoint(std::string_view endpoint)
{
    std::string out(endpoint);
    const std::pair<std::string_view, std::string_view> values[] = {
        {"current_version", PACKAGE_VERSION},
        {"target", UPDATE_TARGET},
        {"arch", UPDATE_ARCH},
        {"bundle_type", UPDATE_BUNDLE_TYPE},
    };
    for (const auto& [name, value] : values) {
        std::string key(name);
        replace_all(out, "{{" + key + "}}", value);
        replace_all(out, "%7B%7B" + key + "%7D%7D", value);
        replace_all(out, "%7b%7b" + key + "%7d%7d", value);
    }
    return out;
}

bool is_rfc3339(std::string_view text)
{
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return false;
    static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1]) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    if (hour > 23 || minute > 59 || second > 60) return false;
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        std::size_t start = ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return false;
    }
    if (at == text.size()) return false;
    if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
    if (text[at] != '+' && text[at] != '-') return false;
    int offset_hour, offset_minute;
    return at + 6 == text.size() && digits(text, at + 1, 2, offset_hour) && text[at + 3] == ':' &&
           digits(text, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body, const Version& running)
{
    auto parsed = json::parse(body, json::Duplicates::Refuse);
    if (!parsed) return std::unexpected("the manifest is not JSON: " + parsed.error().text());
    const json::Value& manifest = *parsed;
    if (!manifest.is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));

    Release release;
    auto version = string_field(manifest, "version", "top level");
    if (!version) return std::unexpected(version.error());
    auto parsed_version = Version::parse(*version);
    if (!parsed_version) return std::unexpected("the manifest's version \"" + *version + "\" is not valid");
    release.version = std::move(*version);

    if (auto notes = manifest.find("notes"); notes != manifest.end() && notes->is_string())
        release.notes = notes->get<std::string>();
    if (auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
        if (!date->is_string() || !is_rfc3339(date->get_ref<const std::string&>()))
            return std::unexpected(std::string("the manifest's pub_date is not an RFC 3339 date and time"));
        release.pub_date = date->get<std::string>();
    }
    if (!(*parsed_version > running)) return std::optional<Release>{};

    const json::Value* entry = &manifest;
    std::string where = "top level";
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
        if (!platforms->is_object()) return std::unexpected(std::string("the manifest's platforms is not an object"));
        std::string key = platform_key();
        entry = nullptr;
        if (std::string_view(UPDATE_BUNDLE_TYPE) != "unknown") {
            if (auto kind = platforms->find(key + "-" + UPDATE_BUNDLE_TYPE); kind != platforms->end()) {
                entry = &*kind;
                key += std::string("-") + UPDATE_BUNDLE_TYPE;
            }
        }
        if (entry == nullptr) {
            auto plain = platforms->find(key);
            if (plain == platforms->end())
                return std::unexpected("the manifest has no entry for the platform " + platform_key());
            entry = &*plain;
        }
        if (!entry->is_object()) return std::unexpected("the manifest's entry " + key + " is not an object");
        where = "entry " + key;
    } else if (!manifest.contains("url") && !manifest.contains("signature")) {
        return std::unexpected("the manifest has no entry for the platform " + platform_key());
    }
    auto url = string_field(*entry, "url", where);
    if (!url) return std::unexpected(url.error());
    auto signature = string_field(*entry, "signature", where);
    if (!signature) return std::unexpected(signature.error());
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return std::optional<Release>(std::move(release));
}

// ---- the updater -------------------------------------------------------------------------------

std::expected<Updater, std::string> Updater::create(const UpdaterSettings& settings)
{
    Updater updater;
    updater.m_settings = settings;
    updater.m_endpoint = fill_endpoint(settings.endpoint);
    if (!updater.m_endpoint.starts_with("https://"))
        return std::unexpected(std::string("the update endpoint is not an https address"));
    auto key = base64_decode(settings.pubkey);
    if (!key || !minisign::parse_public_key(*key))
        return std::unexpected(std::string("the updater's public key is not a minisign public key"));
    return updater;
}

std::expected<std::optional<Release>, UpdaterError> Updater::check(Clock::time_point deadline,
                                                                   std::stop_token stop) const
{
    platform::HttpRequest request;
    request.url = m_endpoint;
    request.headers.push_back({"Accept", "application/json"});
    request.ca_file = m_settings.ca_file;
    request.deadline = deadline;
    request.connect_timeout = m_settings.connect_timeout;
    request.stop = stop;
    request.max_body_bytes = max_manifest_bytes;
    auto answer = platform::https_request(request);
    if (!answer) return std::unexpected(from_http(answer.error()));
    if (answer->status == 204) return std::optional<Release>{};
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(UpdaterError{"the update server answered status " + std::to_string(answer->status)});
    auto release = read_manifest(answer->body, package_version());
    if (!release) return std::unexpected(UpdaterError{release.error()});
    return std::move(*release);
}

std::expected<PendingInstall, UpdaterError> Updater::download(const Release& release, const Progress& on_chunk,
                                                             Clock::time_point deadline, std::stop_token stop) const
{
    auto parent = update_folders_parent();
    if (!parent) return std::unexpected(UpdaterError{parent.error().text()});
    auto folder = platform::PrivateFolder::create(*parent, UPDATE_FOLDER_PREFIX);
    if (!folder) return std::unexpected(UpdaterError{folder.error().text()});
    std::filesystem::path path = folder->path() / INSTALLER_FILE_NAME;
    auto file = platform::ExclusiveFile::create(path);
    if (!file) return std::unexpected(UpdaterError{file.error().text()});

    platform::HttpRequest request;
    request.url = release.url;
    request.headers.push_back({"Accept", "application/octet-stream"});
    request.ca_file = m_settings.ca_file;
    request.deadline = deadline;
    request.connect_timeout = m_settings.connect_timeout;
    request.stop = stop;
    request.max_body_bytes = m_settings.max_installer_bytes;
    std::optional<platform::PlatformError> write_failure;
    auto answer = platform::https_download(request, [&](std::string_view chunk, std::optional<std::uint64_t> announced) {
        if (auto written = file->append(chunk); !written) {
            write_failure = written.error();
            return false;
        }
        on_chunk(chunk.size(), announced);
        return true;
    });
    // A refused chunk reads as Cancelled to the client; here it was the disk.
    if (write_failure) return std::unexpected(UpdaterError{write_failure->text()});
    if (!answer) return std::unexpected(from_http(answer.error()));
    if (auto synced = file->sync(); !synced) return std::unexpected(UpdaterError{synced.error().text()});
    if (auto closed = file->close(); !closed) return std::unexpected(UpdaterError{closed.error().text()});

    auto written = platform::MappedFile::open(path);
    if (!written) return std::unexpected(UpdaterError{written.error().text()});
    if (auto ok = verify(release, written->bytes()); !ok) return std::unexpected(UpdaterError{ok.error()});
    return PendingInstall{release, std::move(*folder)};
}

std::expected<void, std::string> Updater::verify(const Release& release, std::string_view installer) const
{
    return minisign::verify_release(m_settings.pubkey, release.signature, installer, release.version,
                                    m_settings.require_signed_version ? minisign::RequireVersion::Yes
                                                                      : minisign::RequireVersion::No);
}

// ---- the pass ----------------------------------------------------------------------------------

namespace {

PassOutcome abandoned(const UpdaterError& error)
{
    if (error.cause == UpdaterError::Cause::Stopped) return {PassEnd::Stopped, error.text};
    return {PassEnd::TimedOut, error.text};
}

PassOutcome check_failed(AppHandle& app, UpdateControl& control, std::string text)
{
    UpdateStatus& status = control.status();
    status.set_report_unless_install_failed(ReportStatus::CheckFailed);
    status.failed_flag.store(true);
    auto pending = control.pending_version();
    auto found = status.found_version();
    if (!found)
        app.emit("app-update-check-failed", std::nullopt);
    else if (pending != found)
        app.emit("app-update-failed", json::Json(*found));
    return {PassEnd::Failure, std::move(text)};
}

PassOutcome no_release(AppHandle& app, UpdateControl& control)
{
    UpdateStatus& status = control.status();
    // An installer being started right now stays where it is.
    if (!control.applying.load()) {
        control.take_pending();
        status.ready_flag.store(false);
    }
    if (status.exchange_found_version(std::nullopt)) app.emit("app-update-withdrawn", std::nullopt);
    status.set_report(ReportStatus::On);
    status.failed_flag.store(false);
    if (auto path = update_attempt_path(app)) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
    }
    status.no_release_flag.store(true);
    app.emit("app-update-none", std::nullopt);
    return {PassEnd::Success, {}};
}

} // namespace

PassOutcome run_update_check(AppHandle& app, UpdateControl& control, Clock::time_point deadline, std::stop_token stop)
{
    if (control.applying.load()) return {PassEnd::Success, {}};
    UpdateStatus& status = control.status();

    auto updater = Updater::create(control.settings());
    if (!updater) return check_failed(app, control, updater.error());
    auto offer = updater->check(deadline, stop);
    if (!offer) {
        if (offer.error().cause != UpdaterError::Cause::Failed) return abandoned(offer.error());
        return check_failed(app, control, offer.error().text);
    }
    if (!*offer) return no_release(app, control);

    const Release& release = **offer;
    const std::string& version = release.version;
    status.no_release_flag.store(false);

    if (control.pending_version() == version) {
        status.set_report_unless_install_failed(ReportStatus::On);
        status.failed_flag.store(false);
        if (status.exchange_found_version(version) != version) app.emit("app-update-ready", json::Json(version));
        return {PassEnd::Success, {}};
    }

    status.exchange_found_version(version);
    status.downloaded_bytes.store(0);
    status.total_bytes.store(0);
    auto download_failed = static_cast<std::uint8_t>(ReportStatus::DownloadFailed);
    status.report_status.compare_exchange_strong(download_failed, static_cast<std::uint8_t>(ReportStatus::On));
    status.failed_flag.store(false);
    app.emit("app-update-found", json::Json(version));

    // One second back, so the first chunk is always announced.
    auto last_progress = Clock::now() - std::chrono::seconds(1);
    auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> announced) {
        std::uint64_t downloaded = status.downloaded_bytes.fetch_add(length) + length;
        if (announced) status.total_bytes.store(*announced);
        auto now = Clock::now();
        if (now - last_progress >= std::chrono::milliseconds(250)) {
            last_progress = now;
            app.emit("app-update-progress", to_json(UpdateProgress{version, downloaded, announced}));
        }
    };
    auto installer = updater->download(release, on_chunk, deadline, stop);
    if (!installer) {
        if (installer.error().cause != UpdaterError::Cause::Failed) return abandoned(installer.error());
        status.set_report_unless_install_failed(ReportStatus::DownloadFailed);
        status.failed_flag.store(true);
        app.emit("app-update-failed", json::Json(version));
        return {PassEnd::Failure, installer.error().text};
    }

    status.set_report_unless_install_failed(ReportStatus::On);
    status.failed_flag.store(false);
    if (auto parsed = Version::parse(version)) status.set_latest_downloaded(std::move(*parsed));
    control.store_pending(std::move(*installer));
    status.ready_flag.store(true);
    app.emit("app-update-ready", json::Json(version));
    return {PassEnd::Success, {}};
}

} // namespace quindal::app_update
