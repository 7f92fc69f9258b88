#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "main/keyboard.hpp"
#include "main/dispatcher.hpp"
#include "platform/keyboard.hpp"
#include "support/eventually.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::keyboard {
namespace {

using namespace std::chrono_literals;

// Asks as the command's worker does, and gives back the answer.
std::future<json::Json> ask(AppHandle& app)
{
    auto answer = std::make_shared<std::promise<json::Json>>();
    auto future = answer->get_future();
    keyboard_layout(app, [answer](Answer value) { answer->set_value(value ? std::move(*value) : std::move(value.error())); });
    return future;
}

TEST(KeyboardLayout, xkb_names_are_given_in_the_display_language)
{
    // C.UTF-8 keeps LANGUAGE in force, so no Russian locale needs to be installed.
    const char* old_language = std::getenv("LANGUAGE");
    std::string saved_language = old_language ? old_language : "";
    ::setenv("LANGUAGE", "ru", 1);
    std::string old_locale = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);

    struct Case {
        const char* xkb;
        const char* shown;
        const char* why;
    };
    const Case cases[] = {
        {"English (US)", "Английская (США)", "the usual second layout"},
        {"Russian", "Русская", "the usual first layout"},
        {"No Such Layout", "No Such Layout", "a name without translation stays as it is"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::localized_layout_name(c.xkb), c.shown) << c.why;

    std::setlocale(LC_ALL, old_locale.c_str());
    if (old_language)
        ::setenv("LANGUAGE", saved_language.c_str(), 1);
    else
        ::unsetenv("LANGUAGE");
}

TEST(KeyboardLayout, without_an_x_display_the_answer_is_null)
{
    platform::set_keyboard_display(nullptr);
    test::RecordingShell app;
    auto answer = ask(app);
    app.pump([&] { return answer.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(answer.get(), json::Json(nullptr));
}

TEST(KeyboardLayout, a_main_loop_that_is_gone_answers_null_at_once)
{
    test::RecordingShell app;
    app.close_main_loop();
    auto answer = ask(app);
    ASSERT_EQ(answer.wait_for(test::HANG_GUARD), std::future_status::ready);
    EXPECT_EQ(answer.get(), json::Json(nullptr));
}

// Guards against a command that keeps its own handle on the answer channel: a task the loop
// dropped unrun would leave it waiting for ever.
TEST(KeyboardLayout, a_task_dropped_unrun_by_a_closing_loop_answers_null)
{
    test::RecordingShell app;
    app.hold_main_tasks();
    auto answer = ask(app);
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    app.close_main_loop();
    ASSERT_EQ(answer.wait_for(test::HANG_GUARD), std::future_status::ready);
    EXPECT_EQ(answer.get(), json::Json(nullptr));
}

class KeyboardCommand : public test::TempHome {};

TEST_F(KeyboardCommand, runs_as_a_task_and_asks_the_main_thread)
{
    platform::set_keyboard_display(nullptr);
    test::RecordingShell app;
    AppStates states;
    Dispatcher dispatcher(app, states);
    std::promise<Answer> promise;
    auto answer = promise.get_future();
    std::thread::id answered_on;
    ASSERT_TRUE(dispatcher.invoke("keyboard_layout", "{}", [&](Answer a) {
        answered_on = std::this_thread::get_id();
        promise.set_value(std::move(a));
    }));
    // Not answered before this thread, standing in for the main thread, runs the question.
    EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
    app.pump([&] { return answer.wait_for(0s) == std::future_status::ready; });
    auto value = answer.get();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, json::Json(nullptr));
    // Straight from the main thread, where the page's request is finished: no hop back through the
    // worker.
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

} // namespace
} // namespace quindal::keyboard
