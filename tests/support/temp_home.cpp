#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/tools.hpp"

namespace quindal::test {

namespace fs = std::filesystem;

void TempHome::SetUp()
{
    std::string pattern = (fs::temp_directory_path() / "tezmar-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern holds the real path only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
    fs::create_directories(home());
    fs::create_directories(app_dir());
    const std::pair<const char*, fs::path> variables[] = {
        {"HOME", home()},
        {"XDG_DATA_HOME", home() / ".local/share"},
        {"XDG_STATE_HOME", home() / ".local/state"},
        {"XDG_CONFIG_HOME", home() / ".config"},
        {"XDG_CACHE_HOME", home() / ".cache"},
        {"XDG_DOWNLOAD_DIR", home() / "Downloads"},
    };
    for (const auto& [name, value] : variables) m_variables.push_back(std::make_unique<ScopedVariable>(name, value.string()));
    set_tools_base(app_dir());
}

void TempHome::TearDown()
{
    std::error_code ignored;
    // A test may have taken the owner's rights from the root, which would stop the removal of its
    // contents.
    fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_root, ignored);
    while (!m_variables.empty()) m_variables.pop_back();
}

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : m_name(name)
{
    // Copied before setenv, which may invalidate the pointer; an unset variable leaves m_saved
    // empty, unlike one set to "".
    if (const char* old = std::getenv(name)) m_saved = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable()
{
    if (m_saved)
        ::setenv(m_name, m_saved->c_str(), 1);
    else
        ::unsetenv(m_name);
}

void write_text(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_script(const fs::path& path, std::string_view body)
{
    write_text(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void link_fake(std::string_view fake_name, const fs::path& where)
{
    fs::create_directories(where.parent_path());
    fs::create_symlink(fs::path(TEZMAR_FAKES_DIR) / fake_name, where);
}

void link_fake_that_stops_starting(std::string_view fake_name, const fs::path& where, int calls)
{
    std::error_code ignored;
    fs::remove(where, ignored);
    const fs::path unstartable = where.string() + ".unstartable";
    write_text(unstartable, "#!/bin/sh\nexit 0\n");
    fs::permissions(unstartable, fs::perms::owner_read | fs::perms::owner_write);
    write_script(where, "calls=\"$0.calls\"\n"
                        "n=$(( $(cat \"$calls\" 2>/dev/null || echo 0) + 1 ))\n"
                        "echo \"$n\" > \"$calls\"\n"
                        "if [ \"$n\" -ge " + std::to_string(calls) + " ]; then mv -f \"$0.unstartable\" \"$0\"; fi\n"
                        "exec '" + (fs::path(TEZMAR_FAKES_DIR) / fake_name).string() + "' \"$@\"");
}

} // namespace quindal::test
