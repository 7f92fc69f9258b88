// The once-per-service restore of the service's lists into the journal.
#include <set>

#include "sync/sync_pass.hpp"

namespace quindal::sync {
namespace {

using Reader = std::optional<records::Run> (*)(const json::Value&);

// The restore collection as pages arrive: each id once (the first wins), and none the journal's
// loaded runs already hold, so memory follows what is new rather than what the service lists.
class Collection {
public:
    explicit Collection(history::HistoryControl& control) : m_control(control) {}

    void add_page(const json::Value& entries, Reader read)
    {
        std::vector<records::Run> page;
        for (const auto& entry : entries) {
            auto run = read(entry);
            if (!run || !m_ids.insert(run->id).second) continue;
            page.push_back(std::move(*run));
        }
        {
            auto cache = m_control.run_cache.lock();
            if (*cache) std::erase_if(page, [&](const records::Run& run) { return (*cache)->ids.contains(run.id); });
        }
        for (auto& run : page) runs.push_back(std::move(run));
    }

    std::vector<records::Run> runs;

private:
    history::HistoryControl& m_control;
    std::set<Uuid> m_ids;
};

PassResult page_list(PassContext& pass, const char* path, const char* member, Reader read, Collection& collection)
{
    std::optional<std::string> cursor;
    for (std::size_t pages = 0; pages < LIST_PAGES; ++pages) {
        nlohmann::json body{{"before", cursor ? nlohmann::json(*cursor) : nlohmann::json(nullptr)}, {"limit", 20}};
        auto answer = pass.service.call(path, body, LIST_ANSWER_LIMIT, pass.options.list_timeout, pass.stop);
        if (!answer) return std::unexpected(answer.error());
        std::size_t count = 0;
        cursor.reset();
        if (answer->is_object()) {
            if (auto found = answer->find(member); found != answer->end() && found->is_array()) {
                count = found->size();
                collection.add_page(*found, read);
            }
            if (auto next = answer->find("next"); next != answer->end() && next->is_string())
                cursor = next->get<std::string>();
        }
        if (!cursor || count == 0) return {};
    }
    return {};
}

} // namespace

history::Outcome restore_runs(AppHandle& app, history::HistoryControl& control, std::vector<records::Run> runs)
{
    auto path = history::runs_path(app);
    if (!path) return std::unexpected(path.error());
    auto cache = control.run_cache.lock();
    if (!*cache) {
        auto loaded = history::read_runs(*path);
        if (!loaded) return std::unexpected(loaded.error());
        *cache = std::move(*loaded);
    }
    // An id met earlier in the collection counts as known too: both lists, or overlapping pages,
    // may carry one run twice, and the journal keeps the first line of an id.
    std::set<Uuid> seen;
    std::erase_if(runs, [&](const records::Run& run) { return (*cache)->ids.contains(run.id) || !seen.insert(run.id).second; });
    if (runs.empty()) return {};
    if (auto appended = history::append_runs(*path, runs); !appended) return appended;
    for (auto& run : runs) history::cache_insert_run(**cache, std::move(run));
    return {};
}

PassResult restore_from_service(PassContext& pass)
{
    auto state = read_sync_state(pass.state);
    if (!state) return std::unexpected(state.error());
    if (sync_entry(*state, pass.origin, pass.computer).restored) return {};

    Collection collection(pass.control);
    if (auto listed = page_list(pass, "/history/runs/list", "runs", restore_run, collection); !listed) return listed;
    if (auto listed = page_list(pass, "/history/attempts/list", "attempts", restore_attempt, collection); !listed)
        return listed;
    if (auto restored = restore_runs(pass.app, pass.control, std::move(collection.runs)); !restored)
        return std::unexpected(restored.error().message);

    auto saved = read_sync_state(pass.state);
    if (!saved) return std::unexpected(saved.error());
    sync_entry(*saved, pass.origin, pass.computer).restored = true;
    if (auto written = write_sync_state(pass.state, *saved); !written) return std::unexpected(written.error().message);
    return {};
}

} // namespace quindal::sync
