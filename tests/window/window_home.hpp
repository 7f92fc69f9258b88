#pragma once
// What every window test starts from: a home of its own, Russian texts and the virtual display.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/desktop.hpp"
#include "support/temp_home.hpp"

namespace quindal::test {

class WindowHome : public TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        ::setenv("LANGUAGE", "ru", 1);
        ASSERT_TRUE(desktop.open()) << "no X display: run under xvfb-run";
    }

    // A copy of the window test application in the folder that stands for the executable's: the
    // tools it finds there and the processes counted by its path are this test's.
    std::filesystem::path own_program() const
    {
        const auto program = app_dir() / "quindal-window-test";
        std::filesystem::copy_file(std::filesystem::path(TEZMAR_BUILD_DIR) / "quindal-window-test", program);
        return program;
    }

    Desktop desktop;
};

} // namespace quindal::test
