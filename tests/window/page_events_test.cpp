// The script that hands an event to the page, run in a real web view in this process under the
// virtual display: the page's hub gets the event, and the script's value stays in the page.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/page_rules.hpp"

namespace quindal {
namespace {

struct Evaluation {
    bool finished = false;
    bool has_value = false;
    std::string text;
    GQuark error_domain = 0;
    int error_code = -1;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data)
{
    auto* out = static_cast<Evaluation*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) {
        out->has_value = true;
        char* text = jsc_value_to_string(value);
        out->text = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(value);
    }
    if (error != nullptr) {
        out->error_domain = error->domain;
        out->error_code = error->code;
        g_error_free(error);
    }
    out->finished = true;
}

class PageEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: run under xvfb-run";
        m_context = webkit_web_context_new_ephemeral();
        m_content = webkit_user_content_manager_new();
        WebKitUserScript* bootstrap =
            webkit_user_script_new(shell::bootstrap_script(shell::Drawing::Cpu).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content, bootstrap);
        webkit_user_script_unref(bootstrap);
        m_view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, "user-content-manager", m_content, nullptr));
        g_object_ref_sink(m_view);
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(m_view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        bool loaded = false;
        gulong handler = g_signal_connect(m_view, "load-changed",
                                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                                              if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                                          }),
                                          &loaded);
        webkit_web_view_load_html(m_view, "<!doctype html><title>page</title><p>page</p>", "http://localhost/");
        ASSERT_TRUE(run_until([&] { return loaded; })) << "the page did not load";
        g_signal_handler_disconnect(m_view, handler);
    }

    void TearDown() override
    {
        if (m_view != nullptr) g_object_unref(m_view);
        if (m_content != nullptr) g_object_unref(m_content);
        if (m_context != nullptr) g_object_unref(m_context);
    }

    // Runs the main context until `done`; the limit is only for a hang.
    static bool run_until(const std::function<bool()>& done)
    {
        const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        // Wakes the loop now and then, so that the limit is seen while nothing else happens.
        guint tick = g_timeout_add(100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        while (!done() && g_get_monotonic_time() < give_up) g_main_context_iteration(nullptr, TRUE);
        g_source_remove(tick);
        return done();
    }

    Evaluation evaluate(const std::string& script)
    {
        Evaluation out;
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, &on_evaluated, &out);
        EXPECT_TRUE(run_until([&] { return out.finished; })) << "no answer to: " << script;
        return out;
    }

    WebKitWebContext* m_context = nullptr;
    WebKitUserContentManager* m_content = nullptr;
    WebKitWebView* m_view = nullptr;
};

TEST_F(PageEvents, an_event_reaches_the_page_and_its_script_sends_no_value_back)
{
    // Regression: each event's value came back to the window's process, where WebKit started a
    // JavaScript engine to read it: about 20 ms on the main thread while the page's files waited.
    struct Case {
        const char* name;
        const char* payload;
    };
    const Case cases[] = {{"tezmar-test-event", R"({"n":1,"text":"Готово"})"}, {"tezmar-test-bare", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Evaluation sent = evaluate(shell::event_script(c.name, c.payload));
        EXPECT_FALSE(sent.has_value) << "the value came back: " << sent.text;
        // WebKit's answer for a value it cannot send: there was nothing to read on this side.
        EXPECT_EQ(sent.error_domain, WEBKIT_JAVASCRIPT_ERROR);
        EXPECT_EQ(sent.error_code, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT);
    }
    Evaluation pending = evaluate("JSON.stringify(window.__TEZMAR__.pending)");
    ASSERT_TRUE(pending.has_value);
    EXPECT_EQ(pending.text, R"([["tezmar-test-event",{"n":1,"text":"Готово"}],["tezmar-test-bare",null]])");
}

} // namespace
} // namespace quindal
