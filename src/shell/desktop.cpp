#include "shell/desktop.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/app_config.hpp"
#include "main/app.hpp"
#include "platform/thread.hpp"
#include "shell/embedded_page.hpp"
#include "shell/page_rules.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

namespace quindal::shell {
namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

struct Context {
    AppConfig config;
    ShellContext shell;
};

std::expected<Context, std::string> build_context()
{
    auto config = read_app_config();
    if (!config) return std::unexpected(config.error());
    Context context{std::move(*config), {}};
#ifdef TEZMAR_DEVELOPMENT
    context.shell.development = true;
    context.shell.policy = context.config.dev_csp;
    context.shell.start_uri = context.config.dev_url;
#else
    if (!embedded_file("/" + context.config.window.url))
        return std::unexpected("the built-in page has no " + context.config.window.url);
    context.shell.policy = compose_policy(context.config.csp, embedded_script_hashes());
    context.shell.start_uri = std::string(app_origin) + "/" + context.config.window.url;
#endif
    return context;
}

int fail(const std::string& description)
{
    std::fprintf(stderr, "Не удалось запустить Tezmar: %s\n", description.c_str());
    return 101;
}

} // namespace

int run_desktop(const DesktopExtras& extras)
{
    // The context is built on a thread with a stack of its own size; this thread waits for it.
    std::optional<std::expected<Context, std::string>> built;
    auto ran = platform::run_on_sized_thread(context_stack_bytes, [&] { built = build_context(); });
    if (!ran) return fail("the start-up thread cannot be created: " + ran.error().text());
    if (!built || !*built) return fail(built ? built->error() : std::string("the start-up thread ended early"));

    // A second start in the same desktop session hands over to the first and ends before it has
    // started anything. The toolkit comes first: the hand-over carries the launcher's startup
    // notification through it.
    const char* launch = std::getenv("DESKTOP_STARTUP_ID");
    std::string launch_id = launch ? launch : "";
    if (!gtk_init_check(nullptr, nullptr)) return fail("the display cannot be opened");
    static SingleInstance instance;
    if (instance.claim((*built)->config.identifier, std::move(launch_id)) == SingleInstance::Start::HandedOver) {
        std::fflush(nullptr);
        std::_Exit(0);
    }

    // The managed states live as long as the process: commands still running on their own
    // threads when the window closes keep using them until the process ends.
    static Application* application = nullptr;
    application = new Application(std::move((*built)->config), extras.rows);

    auto created = Shell::create(*application, std::move((*built)->shell), extras);
    if (!created) return fail(created.error());
    // Background tasks hold the shell as their AppHandle until the process ends, so it is never
    // destroyed; once its loop has ended it refuses their events and main-thread tasks.
    static Shell* shell = nullptr;
    shell = created->release();
    instance.on_handed_over([] { shell->present(); });
    shell->run();
    // Background tasks (update checks, commands still running) wait on objects with static
    // lifetime; destroying those under them at exit would hang or crash, so the process ends here
    // without running static destructors.
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace quindal::shell
