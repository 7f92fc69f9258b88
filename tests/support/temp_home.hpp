#pragma once
// Gives each test its own home: HOME and the XDG folders point into a fresh temporary folder, and
// the tools base (the folder "beside the executable") is <root>/app. Everything is removed after.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quindal::test {

// Sets one environment variable for its lifetime and puts back what was there (set on the test's
// thread before anything it starts reads the environment).
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::string& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

class TempHome : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }
    // Stands in for the executable's folder.
    std::filesystem::path app_dir() const { return m_root / "app"; }
    std::filesystem::path tools_bin() const { return app_dir() / "tools" / "x86_64" / "bin"; }

private:
    std::filesystem::path m_root;
    // What the test's home replaced, put back after it: a test without a home of its own that runs
    // next in the same process must not find HOME in a removed folder.
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
};

void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);
// Writes an executable shell script (a "#!/bin/sh" line is added).
void write_script(const std::filesystem::path& path, std::string_view body);
// Puts a link to one of the built stand-in programs at `where`.
void link_fake(std::string_view fake_name, const std::filesystem::path& where);
// Puts a script at `where` (replacing what is there) that runs the stand-in `fake_name` for its
// first `calls` starts and with the last of them leaves in its own place a file that cannot be
// started (no execute permission): a tool that can no longer be launched by the next use.
void link_fake_that_stops_starting(std::string_view fake_name, const std::filesystem::path& where, int calls);

} // namespace quindal::test
