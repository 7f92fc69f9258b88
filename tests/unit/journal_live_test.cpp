#include <gtest/gtest.h>

#include <filesystem>

#include "journal/history.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::history {
namespace {

class JournalLive : public test::TempHome {
protected:
    std::filesystem::path live_file(const Uuid& id)
    {
        auto dir = live_dir(shell);
        EXPECT_TRUE(dir);
        return *dir / (id.text() + ".json");
    }

    Uuid add_attempt(std::vector<std::pair<std::string, std::string>> items)
    {
        LiveAttempt attempt;
        attempt.live.id = *Uuid::make_v4();
        attempt.live.udidHash = std::string(64, 'a');
        for (auto& [bundle, status] : items) {
            records::Item item;
            item.bundleId = bundle;
            item.name = bundle;
            item.status = status;
            attempt.live.items.push_back(item);
        }
        attempt.app = &shell;
        Uuid id = attempt.live.id;
        control.live_map.lock()->emplace(id, std::move(attempt));
        return id;
    }

    records::Live read_live(const Uuid& id)
    {
        auto live = records::Live::deserialize(test::read_text(live_file(id)));
        EXPECT_TRUE(live);
        return live ? *live : records::Live{};
    }

    test::RecordingShell shell;
    HistoryControl control;
};

TEST_F(JournalLive, record_item_status_moves_the_first_open_item_of_each_attempt)
{
    Uuid first = add_attempt({{"com.a", "installed"}, {"com.a", "pending"}, {"com.a", "pending"}});
    Uuid second = add_attempt({{"com.b", "pending"}, {"com.a", "downloading"}});

    record_item_status(control, "com.a", "installing");

    EXPECT_TRUE(control.wake.try_take());
    auto one = read_live(first);
    EXPECT_EQ(one.rev, 2u);
    EXPECT_EQ(one.items[0].status, "installed");
    EXPECT_EQ(one.items[1].status, "installing");
    EXPECT_EQ(one.items[2].status, "pending");
    auto two = read_live(second);
    EXPECT_EQ(two.rev, 2u);
    EXPECT_EQ(two.items[0].status, "pending");
    EXPECT_EQ(two.items[1].status, "installing");
    EXPECT_EQ(control.live_map.lock()->at(first).live, one);
    EXPECT_FALSE(std::filesystem::exists(live_file(first).string() + ".tmp"));
}

TEST_F(JournalLive, record_item_status_leaves_finished_and_unknown_apps_alone)
{
    Uuid id = add_attempt({{"com.a", "installed"}, {"com.b", "failed"}});

    record_item_status(control, "com.a", "downloading");
    record_item_status(control, "COM.B", "downloading");
    record_item_status(control, "com.c", "downloading");

    EXPECT_FALSE(control.wake.try_take());
    EXPECT_FALSE(std::filesystem::exists(live_file(id)));
    auto attempts = control.live_map.lock();
    EXPECT_EQ(attempts->at(id).live.rev, 1u);
    EXPECT_EQ(attempts->at(id).live.items[0].status, "installed");
}

} // namespace
} // namespace quindal::history
