/*
 * Runs the catalog commands end to end across process boundaries. ServiceProgram keeps the service
 * running on a background thread and picks up its address and authority from its first output
 * line; invoke() passes both to a new tezmar-invoke process through the environment. The commands
 * of the test share the fixture's temporary home, so their order matters: the first listing leaves
 * the cache that catalog_cached, and the listing after the service has stopped, both answer from.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using json::Json;
using namespace std::chrono_literals;

const std::string KEY = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string ICON = std::string("\x89PNG\r\n\x1a\n", 8) + "icon";
// Computed from ICON during start-up, so ICON has to stay defined above it: globals of one source
// file are initialised in the order they are written.
const std::string STAMP = crypto::sha256_hex(ICON);

// The service stand-in as a program, the way a script runs it: its first line names the address
// and the authority; it ends when its standard input closes and fails when it saw a fault.
class ServiceProgram {
public:
    ServiceProgram(const std::filesystem::path& scenario_file)
    {
        // The write end is kept in a member because closing it is how stop() tells the program to
        // end.
        m_input = std::move(*platform::make_input_pipe());
        auto first_line = m_first_line.get_future();
        // The path is captured by value, since the caller's temporary may be gone before the
        // thread reads it. The members are reached through this, so the object has to stay where
        // it was built.
        m_thread = std::thread([this, scenario_file] {
            platform::ProcessSpec spec;
            spec.program = std::filesystem::path(TEZMAR_FAKES_DIR) / "catalog_service";
            spec.args = {scenario_file.string()};
            spec.stdin_fd = m_input.read.get();
            spec.timeout = 300s;
            std::string seen;
            bool told = false;
            // Output may arrive in pieces of any size, so it is gathered until a newline shows up.
            // The told flag keeps set_value to a single call; a second one would throw.
            spec.out.on_chunk = [&](std::string_view chunk) {
                seen.append(chunk);
                if (!told && seen.find('\n') != std::string::npos) {
                    told = true;
                    m_first_line.set_value(seen.substr(0, seen.find('\n')));
                }
            };
            auto run = platform::run_process(spec);
            // A program that ends without printing a whole line still fulfils the promise, so the
            // constructor wakes at once instead of waiting out its 60 s. The empty line has no
            // space, which leaves base and ca empty.
            if (!told) m_first_line.set_value("");
            m_result = std::move(run);
        });
        if (first_line.wait_for(60s) == std::future_status::ready) {
            auto line = first_line.get();
            // Only the first space splits the line: "A B C" gives base "A" and ca "B C", so a path
            // with spaces survives. On a timeout or a line without a space both stay empty, which
            // the test checks through base.
            auto space = line.find(' ');
            if (space != std::string::npos) {
                base = line.substr(0, space);
                ca = line.substr(space + 1);
            }
        }
    }
    // Destroying a thread that is still joinable ends the whole process, so a test that returns
    // early on a failed ASSERT relies on this call. After an explicit stop() it does nothing more.
    ~ServiceProgram() { stop(); }

    // Ends the program; its exit status (0: no faults) and standard error.
    std::pair<int, std::string> stop()
    {
        // The pipe is closed before the join. The other way round, the join would wait for a
        // program that is itself waiting for its input to end, until the 300 s timeout.
        m_input.write.reset();
        if (m_thread.joinable()) m_thread.join();
        // Read only after the join, so the thread's write to m_result is complete. A run that
        // failed gives -1, which differs from the 0 of a faultless run.
        if (!m_result) return {-1, ""};
        return {m_result->exit_code, m_result->err};
    }

    std::string base;
    std::string ca;

private:
    platform::InputPipe m_input;
    std::promise<std::string> m_first_line;
    std::thread m_thread;
    // Starts as a failure, so stop() reports -1 unless the thread has stored a finished run.
    std::expected<platform::ProcessResult, platform::ProcessError> m_result =
        std::unexpected(platform::ProcessError{platform::ProcessFailure::NotFound, {}, {}, {}, {}});
};

class CatalogInvoke : public test::TempHome {
protected:
    // One command through tezmar-invoke pointed at the service; its output and exit status.
    std::pair<std::string, int> invoke(const ServiceProgram& service, const std::string& command, const std::string& args = "")
    {
        platform::ProcessSpec spec;
        spec.program = std::filesystem::path(TEZMAR_BUILD_DIR) / "tezmar-invoke";
        spec.args = {"--tools", app_dir().string(), command};
        if (!args.empty()) spec.args.push_back(args);
        spec.extra_env = {{"TEZMAR_SERVICE_URL", service.base}, {"TEZMAR_SERVICE_CA", service.ca}};
        spec.timeout = 120s;
        auto run = platform::run_process(spec);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. The -1 below then fails the caller's status check too.
        EXPECT_TRUE(run);
        if (!run) return {"", -1};
        return {run->out, run->exit_code};
    }

    std::filesystem::path scenario(const Json& value, const char* name)
    {
        auto path = root() / name;
        test::write_text(path, json::dump(value));
        return path;
    }
};

TEST_F(CatalogInvoke, the_catalog_commands_run_through_the_real_dispatcher_against_the_service_program)
{
    // needIcons names one app that the later report contains and one that it does not; only the
    // reported one is expected back from catalog_report.
    const Json good = {{"revision", std::string(64, 'd')},
                       {"groups", {"Игры"}},
                       {"apps", {{{"key", KEY}, {"name", "Old App"}, {"group", "Игры"}}}},
                       {"resolvable", {{KEY, {"com.example.Old", "284882215"}}}},
                       {"icons", {{STAMP, base64_encode(ICON)}}},
                       {"needIcons", {"com.example.Old", "com.not.reported"}}};
    ServiceProgram service(scenario(good, "good.json"));
    ASSERT_FALSE(service.base.empty());

    auto [fresh, fresh_status] = invoke(service, "catalog_list");
    EXPECT_EQ(fresh_status, 0) << fresh;
    // Only the beginning of the answer is compared, up to the app's name, so fields after it are
    // not fixed here.
    EXPECT_NE(fresh.find(R"({"available":true,"stale":false,"groups":["Игры"],"apps":[{"key":")" + KEY + R"(","name":"Old App")"),
              std::string::npos)
        << fresh;

    auto [cached, cached_status] = invoke(service, "catalog_cached");
    EXPECT_EQ(cached_status, 0);
    EXPECT_NE(cached.find(R"("stale":true)"), std::string::npos) << cached;

    auto [taken, taken_status] = invoke(service, "catalog_take", R"({"keys":[")" + KEY + R"("]})");
    EXPECT_EQ(taken_status, 0) << taken;
    EXPECT_EQ(taken, R"([{"key":")" + KEY + R"(","bundleId":"com.example.Old","appStoreId":"284882215"}])" "\n");

    // The availability check asks the App Store tool about the one key the service still resolves.
    const std::string gone = "11111111-2222-4333-8444-555555555555";
    test::IpatoolScenario tool(root() / "ipatool", tools_bin());
    test::write_text(root() / "state.json", R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})");
    tool.set("state", (root() / "state.json").string());
    tool.answer("list-versions",
                {{"byAppId", {{"284882215", {{"stdout", {Json{{"externalVersionIdentifiers", {"1"}}, {"success", true}}}}}}}}});
    auto [checked, checked_status] = invoke(service, "catalog_check", R"({"keys":[")" + KEY + R"(",")" + gone + R"("]})");
    EXPECT_EQ(checked_status, 0) << checked;
    // The gone key comes first although it was asked second. The comparison is exact, so the order
    // of the events and the closing stop line count as well.
    EXPECT_EQ(checked, "event catalog-check {\"key\":\"" + gone + "\",\"status\":\"gone\"}\n"
                       "event catalog-check {\"key\":\"" + KEY + "\",\"status\":\"available\"}\n"
                       "{\"stop\":null}\n");

    // The service has no icon for the second stamp, and null holds its place so that answers still
    // line up with the requested stamps.
    auto [data, data_status] = invoke(service, "catalog_icon_data", R"({"shas":[")" + STAMP + R"(",")" + std::string(64, 'e') + R"("]})");
    EXPECT_EQ(data_status, 0) << data;
    EXPECT_EQ(data, "[\"" + png_data_url(ICON) + "\",null]\n");

    auto [uploaded, uploaded_status] =
        invoke(service, "catalog_icons", R"({"items":[{"bundleId":"com.example.Old","dataUrl":")" + png_data_url(ICON) + R"("}]})");
    EXPECT_EQ(uploaded_status, 0) << uploaded;
    EXPECT_EQ(uploaded, R"({"accepted":["com.example.Old"],"failed":[]})" "\n");

    auto [wanted, wanted_status] = invoke(
        service, "catalog_report",
        R"({"udid":")" + std::string(40, 'f') +
            R"(","apps":[{"bundleId":"com.example.Old","appStoreId":"284882215","name":"Old","version":"1","placeholder":false}],"device":{"model":"iPhone14,2","label":"Аня"}})");
    EXPECT_EQ(wanted_status, 0) << wanted;
    EXPECT_EQ(wanted, R"(["com.example.Old"])" "\n");

    auto [status, faults] = service.stop();
    EXPECT_EQ(status, 0) << faults;

    // The service is gone: the list comes from the cache, marked stale.
    auto [stale, stale_status] = invoke(service, "catalog_list");
    EXPECT_EQ(stale_status, 0);
    EXPECT_NE(stale.find(R"({"available":true,"stale":true,)"), std::string::npos) << stale;

    // A tampered seal is never opened.
    Json tampered = good;
    tampered["seal"] = {{"flipTagBit", true}};
    ServiceProgram spoilt(scenario(tampered, "tampered.json"));
    auto [refused, refused_status] = invoke(spoilt, "catalog_take", R"({"keys":[")" + KEY + R"("]})");
    // The refusal is the command's own: it exits with 1, while the service program below still
    // ends with 0 because it served the request as its scenario said.
    EXPECT_EQ(refused_status, 1);
    EXPECT_EQ(refused, R"({"code":"catalog_answer","message":"Сервер прислал непроверяемый ответ. Повторите позже."})" "\n");
    auto [spoilt_status, spoilt_faults] = spoilt.stop();
    EXPECT_EQ(spoilt_status, 0) << spoilt_faults;
}

} // namespace
} // namespace quindal
