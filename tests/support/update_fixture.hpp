#pragma once
// What the self-update tests share: an application handle that records the events it is given,
// and the collapsing of progress events so a sequence reads like the order the page sees.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "platform/folders.hpp"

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

} // namespace quindal::test
