// Which renderer the window gets: the device folder and Mesa's switches decide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using platform::Renderer;

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    // An empty optional removes the variable, while an empty string sets it to nothing; the cases
    // below rely on telling the two apart.
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name)
    {
        // Copied into a string before the change, because setenv and unsetenv may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // The pointer is kept and read again in the destructor, so the name must outlive the object;
    // the string literals used here do.
    const char* m_name;
    std::optional<std::string> m_old;
};

class Graphics : public test::TempHome {};

TEST_F(Graphics, the_renderer_follows_the_devices_and_mesas_switches)
{
    // An unset optional means the variable is absent during the case, whatever the shell that
    // started the tests had exported.
    struct Case {
        std::vector<std::string> devices; // files under the device folder
        std::optional<std::string> always_software;
        std::optional<std::string> gallium_driver;
        Renderer expected;
        const char* why;
    };
    const Case cases[] = {
        {{"dri/card0", "dri/renderD128"}, {}, {}, Renderer::Hardware, "a GPU's render node"},
        {{"nvidia0"}, {}, {}, Renderer::Hardware, "NVIDIA's own device without its DRM module"},
        {{}, {}, {}, Renderer::Software, "no device at all, as under a container's Xvfb"},
        {{"dri/card0"}, {}, {}, Renderer::Software, "a display controller without a render node"},
        {{"dri/renderD128"}, "1", {}, Renderer::Software, "LIBGL_ALWAYS_SOFTWARE over a GPU"},
        {{"dri/renderD128"}, "true", {}, Renderer::Software, "LIBGL_ALWAYS_SOFTWARE spelt as a word"},
        {{"dri/renderD128"}, "0", {}, Renderer::Hardware, "LIBGL_ALWAYS_SOFTWARE switched off"},
        {{"dri/renderD128"}, "", {}, Renderer::Hardware, "LIBGL_ALWAYS_SOFTWARE empty"},
        {{"dri/renderD128"}, {}, "llvmpipe", Renderer::Software, "Gallium told to use llvmpipe"},
        {{"dri/renderD128"}, {}, "softpipe", Renderer::Software, "Gallium told to use softpipe"},
        {{"dri/renderD128"}, {}, "radeonsi", Renderer::Hardware, "Gallium told to use a GPU driver"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A folder per case (dev0, dev1 and so on) keeps the device files of one case from
        // deciding the next.
        const auto devices = root() / ("dev" + std::to_string(n++));
        std::filesystem::create_directories(devices);
        for (const auto& file : c.devices) test::write_text(devices / file, "");
        // Both variables are set or cleared for each case and put back when the loop body ends, so
        // neither a previous case nor the surrounding environment can tip the result.
        ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", c.always_software);
        ScopedEnv driver("GALLIUM_DRIVER", c.gallium_driver);
        EXPECT_EQ(platform::window_renderer(devices), c.expected);
    }
}

} // namespace
} // namespace quindal
