#pragma once
// What the self-update tests share: an application handle that records the events it is given,
// the collapsing of progress events so a sequence reads like the order the page sees, and
// installers put where a download leaves them.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "platform/detached.hpp"
#include "platform/folders.hpp"
#include "update/app_update.hpp"

namespace quindal::test {

class RecordingApp : public AppHandle {
public:
    struct Event {
        std::string name;
        std::optional<json::Json> payload;
    };

    bool emit(std::string_view event, std::optional<json::Json> payload) override
    {
        {
            std::lock_guard lock(m_lock);
            m_events.push_back({std::string(event), std::move(payload)});
        }
        m_changed.notify_all();
        return true;
    }
    bool run_on_main(std::function<void()> task) override
    {
        task();
        return true;
    }
    std::expected<std::filesystem::path, platform::PlatformError> app_data_folder() override
    {
        return platform::app_data_folder();
    }
    void save_window_state() override
    {
        std::lock_guard lock(m_lock);
        ++m_saves;
    }

    std::vector<Event> events() const
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    // Event names, a run of "app-update-progress" written once as "progress...".
    std::vector<std::string> sequence() const
    {
        std::vector<std::string> names;
        for (const auto& event : events()) {
            std::string name = event.name == "app-update-progress" ? "progress..." : event.name;
            if (event.payload && event.payload->is_string()) name += " " + event.payload->get<std::string>();
            if (event.payload && event.payload->is_boolean()) name += event.payload->get<bool>() ? " true" : " false";
            if (names.empty() || names.back() != name || name != "progress...") names.push_back(name);
        }
        return names;
    }
    std::vector<json::Json> payloads(std::string_view name) const
    {
        std::vector<json::Json> out;
        for (const auto& event : events())
            if (event.name == name) out.push_back(event.payload.value_or(json::Json()));
        return out;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_events.clear();
    }
    int saves() const
    {
        std::lock_guard lock(m_lock);
        return m_saves;
    }
    // Waits up to `limit` for an event of that name.
    bool wait_for(std::string_view name, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] {
            for (const auto& event : m_events)
                if (event.name == name) return true;
            return false;
        });
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    int m_saves = 0;
};

// An installer as a finished download leaves it: `bytes` in the file of a new private update
// folder under the local data folder.
inline app_update::PendingInstall pending_install(app_update::Release release, std::string_view bytes)
{
    auto parent = app_update::update_folders_parent();
    if (!parent) throw std::runtime_error(parent.error().text());
    auto folder = platform::PrivateFolder::create(*parent, app_update::UPDATE_FOLDER_PREFIX);
    if (!folder) throw std::runtime_error(folder.error().text());
    auto file = platform::ExclusiveFile::create(folder->path() / app_update::INSTALLER_FILE_NAME);
    if (!file || !file->write_all(bytes) || !file->close()) throw std::runtime_error("the installer was not written");
    return {std::move(release), std::move(*folder)};
}

// The update folders under the local data folder, by name.
inline std::vector<std::string> update_folder_names()
{
    std::vector<std::string> names;
    auto parent = app_update::update_folders_parent();
    std::error_code error;
    if (!parent || !std::filesystem::exists(*parent, error)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(*parent))
        if (entry.path().filename().string().starts_with(app_update::UPDATE_FOLDER_PREFIX))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quindal::test
