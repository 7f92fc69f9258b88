#pragma once
// The application's window as the window tests see it under a virtual X display (xvfb-run): the
// window found by its title on the display, a program run in the background with its standard
// output read as it comes, and screenshots kept in <build>/artifacts.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "common/json.hpp"

namespace quindal::test {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g);

// Looks at the display as a user's desktop would: finds the window by its title, moves it, closes
// it through the window-manager protocol.
class Desktop {
public:
    Desktop();
    bool open() const { return m_display != nullptr; }

    // The viewable top-level window titled `title`.
    std::optional<Window> find(const char* title);
    std::optional<Window> wait_for(const char* title, std::chrono::seconds limit);
    Geometry geometry(Window window);
    void move_resize(Window window, const Geometry& to);
    void close(Window window);
    // Where a tooltip window stands on the display, if one is shown (GTK maps its own top-level
    // window for it, marked as a tooltip for the window manager).
    std::optional<Geometry> shown_tooltip();

private:
    struct DisplayClose {
        void operator()(Display* display) const { XCloseDisplay(display); }
    };
    std::unique_ptr<Display, DisplayClose> m_display;
};

// One run of a program in the background, with its standard output collected as it comes.
class Running {
public:
    explicit Running(std::filesystem::path program, std::vector<std::string> args = {},
                     std::chrono::seconds limit = std::chrono::seconds(180));
    ~Running();

    // The JSON of the first line "probe <json>", once it arrives.
    std::optional<json::Value> wait_for_probe(std::chrono::seconds limit);

    // The value under `key` of the first "probe <json>" line whose object holds it.
    std::optional<json::Value> wait_for_report(const std::string& key, std::chrono::seconds limit);

    // The rest of the next line starting with `prefix` after those already taken by this call;
    // nothing when the program ended or the limit passed first.
    std::optional<std::string> next_line(const std::string& prefix, std::chrono::seconds limit);

    std::optional<int> wait_for_exit(std::chrono::seconds limit);
    std::string out();
    // Standard error so far, while the program runs too.
    std::string err();

    // For a failure message when the program stopped answering: how its run ended if it did (its
    // status, or that it outlived its limit and was killed), else the state of its process and
    // every process under it (a web process among them), and every thread's stack of each process
    // written to <build>/artifacts/<artifact> (empty: no stacks).
    std::string inspect(const std::string& artifact = "");

    // Kills the program (and its process group) if it still runs; for a test giving up on it.
    void stop() { m_stop.request_stop(); }

private:
    std::filesystem::path m_program;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_out, m_err;
    std::size_t m_taken = 0;
    std::optional<int> m_status;
    std::string m_ending;
    std::stop_source m_stop;
    std::thread m_thread;
};

// The whole screen into <build>/artifacts/<name>, once the web process has painted.
void screenshot(const std::string& name);

} // namespace quindal::test
