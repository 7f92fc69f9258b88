#include "journal/history.hpp"

#include <chrono>
#include <system_error>

#include "platform/files.hpp"

namespace quindal::history {
namespace {

constexpr const char* history_code = "history";

CommandError history_error(const char* message)
{
    return CommandError::make(history_code, message);
}

PathOutcome ensure_folder(std::filesystem::path folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error))
        return std::unexpected(history_error("Не удалось создать папку истории."));
    return folder;
}

} // namespace

PathOutcome history_dir(AppHandle& app)
{
    auto data = app.app_data_folder();
    if (!data || data->empty()) return std::unexpected(history_error("Не найдена папка истории."));
    return ensure_folder(*data / "History");
}

PathOutcome live_dir(AppHandle& app)
{
    auto dir = history_dir(app);
    if (!dir) return dir;
    return ensure_folder(*dir / "live");
}

PathOutcome runs_path(AppHandle& app)
{
    auto dir = history_dir(app);
    if (!dir) return dir;
    return *dir / "runs.jsonl";
}

PathOutcome numbers_path(AppHandle& app)
{
    auto dir = history_dir(app);
    if (!dir) return dir;
    return *dir / "numbers.json";
}

void write_live(AppHandle& app, const records::Live& live)
{
    auto dir = live_dir(app);
    if (!dir) return;
    // replace_file_atomically writes "<id>.json.tmp", flushes it and renames it over the target.
    (void)platform::replace_file_atomically(*dir / (live.id.text() + ".json"), live.serialize());
}

void remove_live(AppHandle& app, const Uuid& id)
{
    auto dir = live_dir(app);
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove(*dir / (id.text() + ".json"), ignored);
}

std::uint64_t now_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace quindal::history
