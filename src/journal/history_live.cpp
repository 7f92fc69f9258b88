#include "journal/history.hpp"

namespace quindal::history {

void record_item_status(HistoryControl& control, std::string_view bundle_id, std::string_view status)
{
    bool changed = false;
    {
        auto attempts = control.live_map.lock();
        for (auto& [id, attempt] : *attempts) {
            for (auto& item : attempt.live.items) {
                if (item.bundleId != bundle_id) continue;
                if (item.status != "downloading" && item.status != "installing" && item.status != "pending") continue;
                item.status = std::string(status);
                ++attempt.live.rev;
                if (attempt.app != nullptr) write_live(*attempt.app, attempt.live);
                changed = true;
                break;
            }
        }
    }
    if (changed) control.wake.notify();
}

} // namespace quindal::history
