// Before the Xlib headers: they define macros (None) that gtest and our headers use as names.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/desktop.hpp"
#include "support/eventually.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quindal::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A virtual server busy with the other tests' load can turn a connection away for a moment.
Display* open_display()
{
    Display* display = nullptr;
    // Tries every 5 ms for up to HANG_GUARD. If that runs out the answer is null, which
    // Desktop::open() reports.
    test::eventually([&] { return (display = XOpenDisplay(nullptr)) != nullptr; });
    return display;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const Geometry& g)
{
    // Written as X geometry, such as 800x600+10+20. The plus signs are fixed, so an x of -5 shows
    // as +-5.
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// The error handler belongs to the whole process, not to this connection, so it holds for every
// Desktop in the test binary and stays after this one is gone.
Desktop::Desktop() : m_display(open_display())
{
    // A window listed a moment ago may be gone by the time it is asked about (an earlier run of
    // the application closing down): Xlib's default handler would end the whole test binary
    // there, while the failed call's own answer is all the search needs.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

std::optional<Window> Desktop::find(const char* title)
{
    Window root = DefaultRootWindow(m_display.get()), parent = 0, *children = nullptr;
    unsigned count = 0;
    // Gives only the root's direct children, so a window nested inside another one isn't found.
    if (!XQueryTree(m_display.get(), root, &root, &parent, &children, &count)) return std::nullopt;
    // Frees the list on each way out of the loop. With no children the pointer is null and XFree
    // isn't called.
    std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        // Skips windows that have vanished since the listing, and those created but not mapped
        // yet, so a window found here is one that is shown.
        if (!XGetWindowAttributes(m_display.get(), children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        if (XFetchName(m_display.get(), children[i], &name) && name) {
            // Xlib owns the name's memory, so it is copied and freed before the comparison can
            // return.
            std::string found(name);
            XFree(name);
            if (found == title) return children[i];
        }
    }
    return std::nullopt;
}

std::optional<Window> Desktop::wait_for(const char* title, std::chrono::seconds limit)
{
    auto until = std::chrono::steady_clock::now() + limit;
    // The clock is read before each look, so a limit of zero answers nothing without searching.
    while (std::chrono::steady_clock::now() < until) {
        if (auto window = find(title)) return window;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

Geometry Desktop::geometry(Window window)
{
    XWindowAttributes attributes{};
    XGetWindowAttributes(m_display.get(), window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent window. Translating the window's own
    // corner (0, 0) to the root gives its place on the screen.
    XTranslateCoordinates(m_display.get(), window, DefaultRootWindow(m_display.get()), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

void Desktop::move_resize(Window window, const Geometry& to)
{
    XMoveResizeWindow(m_display.get(), window, to.x, to.y, static_cast<unsigned>(to.width),
                      static_cast<unsigned>(to.height));
    // No reply is awaited here, so without the flush the request could stay in Xlib's buffer. The
    // move happens some time after this returns, so a test has to wait for the new geometry.
    XFlush(m_display.get());
}

// Asks the program to close its window, as a close button does, instead of destroying it. The
// program runs its own closing code and may take a while or decline.
void Desktop::close(Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes to the client that created the window, which is the
    // program under test.
    XSendEvent(m_display.get(), window, False, NoEventMask, &event);
    XFlush(m_display.get());
}

std::optional<Geometry> Desktop::shown_tooltip()
{
    Display* display = m_display.get();
    const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom tooltip = XInternAtom(display, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return std::nullopt;
    std::unique_ptr<Window, int (*)(void*)> owned(children, XFree);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Atom actual = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* value = nullptr;
        // Asks for one atom only, so a window listing several types is judged by its first. A
        // window without the property gives Success and a null value, hence the second test.
        if (XGetWindowProperty(display, children[i], type, 0, 1, False, XA_ATOM, &actual, &format, &items, &after, &value) !=
                Success ||
            value == nullptr)
            continue;
        // Xlib hands 32-bit format items back as longs, the size of an Atom, so the cast is right
        // on 64-bit machines too.
        const bool is_tooltip = items == 1 && format == 32 && *reinterpret_cast<Atom*>(value) == tooltip;
        XFree(value);
        if (is_tooltip) return geometry(children[i]);
    }
    return std::nullopt;
}

Running::Running(fs::path program, std::vector<std::string> args, std::chrono::seconds limit)
    : m_program(program)
{
    // The thread starts in the constructor's body, when every member already exists. It copies the
    // program and arguments because it outlives the constructor's parameters.
    m_thread = std::thread([this, program, args = std::move(args), limit] {
        platform::ProcessSpec spec;
        spec.program = program;
        spec.args = args;
        spec.timeout = limit;
        spec.stop = m_stop.get_token();
        spec.out.cap = 1 << 20;
        // Chunks can end in the middle of a line, so the waiting methods look for a newline before
        // they take one.
        spec.out.on_chunk = [this](std::string_view chunk) {
            std::lock_guard lock(m_lock);
            m_out.append(chunk);
            m_changed.notify_all();
        };
        // No waiting method looks at standard error, so nobody is woken for it.
        spec.err.on_chunk = [this](std::string_view chunk) {
            std::lock_guard lock(m_lock);
            m_err.append(chunk);
        };
        auto result = platform::run_process(spec);
        // Taken only after run_process has returned, because the callbacks above need the same
        // lock while the program runs.
        std::lock_guard lock(m_lock);
        // A set status is the sign that the run is over, and it releases every wait below. -1
        // stands for a run without an exit code: timed out, cancelled or failed.
        m_status = result ? result->exit_code : -1;
        if (result)
            m_ending = (result->signalled ? "ended by signal " : "exited with ") + std::to_string(result->exit_code);
        else if (result.error().kind == platform::ProcessFailure::TimedOut)
            m_ending = "still running after its limit of " + std::to_string(limit.count()) + " s: killed";
        else if (result.error().kind == platform::ProcessFailure::Cancelled)
            m_ending = "killed by the test";
        else
            m_ending = "run failed (" + std::to_string(static_cast<int>(result.error().kind)) + ")";
        m_changed.notify_all();
    });
}

Running::~Running()
{
    // The thread uses this object's members, so it must end before they go. Nothing is stopped
    // here: a test that gives up calls stop() first, or this waits for the program to end or reach
    // its limit.
    if (m_thread.joinable()) m_thread.join();
}

std::optional<json::Value> Running::wait_for_probe(std::chrono::seconds limit)
{
    std::unique_lock lock(m_lock);
    std::optional<json::Value> found;
    m_changed.wait_for(lock, limit, [&] {
        auto at = m_out.find("probe ");
        // Without a whole line yet, the wait goes on unless the program has ended, since no more
        // output can come then.
        if (at == std::string::npos) return m_status.has_value();
        auto end = m_out.find('\n', at);
        if (end == std::string::npos) return m_status.has_value();
        // For "probe {}" and a newline, at is 0 and end is 8, so the 2 characters from 6 are
        // parsed. A line that doesn't parse also ends the wait, with nothing found.
        auto parsed = json::parse(std::string_view(m_out).substr(at + 6, end - at - 6), json::Duplicates::Refuse);
        if (parsed) found = *parsed;
        return true;
    });
    return found;
}

std::optional<json::Value> Running::wait_for_report(const std::string& key, std::chrono::seconds limit)
{
    std::unique_lock lock(m_lock);
    std::optional<json::Value> found;
    m_changed.wait_for(lock, limit, [&] {
        // Starts from the beginning of the output each time, so a report that came before this
        // call is still found. Lines that don't parse or lack the key are passed over.
        for (std::size_t at = m_out.find("probe "); at != std::string::npos; at = m_out.find("probe ", at + 6)) {
            auto end = m_out.find('\n', at);
            if (end == std::string::npos) break;
            auto parsed = json::parse(std::string_view(m_out).substr(at + 6, end - at - 6), json::Duplicates::Refuse);
            if (parsed && parsed->is_object() && parsed->contains(key)) {
                found = (*parsed)[key];
                return true;
            }
        }
        return m_status.has_value();
    });
    return found;
}

std::optional<std::string> Running::next_line(const std::string& prefix, std::chrono::seconds limit)
{
    std::unique_lock lock(m_lock);
    std::optional<std::string> found;
    m_changed.wait_for(lock, limit, [&] {
        for (std::size_t start = m_taken; start < m_out.size();) {
            auto end = m_out.find('\n', start);
            if (end == std::string::npos) break;
            std::string_view line = std::string_view(m_out).substr(start, end - start);
            start = end + 1;
            // Lines that don't match are used up too: with "a 1" and "b 2" waiting, next_line("b
            // ") answers "2", and a later next_line("a ") won't see the first. Calls must ask for
            // lines in the order they're printed.
            m_taken = start;
            if (line.starts_with(prefix)) {
                found = std::string(line.substr(prefix.size()));
                return true;
            }
        }
        // A last line without a newline is not handed out, even when the program has ended.
        return m_status.has_value();
    });
    return found;
}

std::optional<int> Running::wait_for_exit(std::chrono::seconds limit)
{
    std::unique_lock lock(m_lock);
    m_changed.wait_for(lock, limit, [&] { return m_status.has_value(); });
    // Empty when the limit passed with the program still running; -1 when it ended without an exit
    // code.
    return m_status;
}

std::string Running::out()
{
    std::lock_guard lock(m_lock);
    return m_out;
}

std::string Running::err()
{
    std::lock_guard lock(m_lock);
    return m_err;
}

namespace {

struct ProcessEntry {
    pid_t pid = 0, parent = 0;
    char state = '?';
    std::string name;
};

// Every process's parent, state and name, from /proc/<pid>/stat ("pid (name) state ppid ...",
// where the name may hold spaces and parentheses).
std::vector<ProcessEntry> processes()
{
    std::vector<ProcessEntry> all;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        // Only the directories named by a number are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        // A process may end between the listing and this read, and is then left out.
        if (!std::getline(in, stat)) continue;
        // The last ")" closes the name, whatever the name holds: "42 (my (web) app) S 7" gives the
        // name "my (web) app", state S and parent 7.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        ProcessEntry process;
        process.pid = std::stoi(pid);
        process.name = stat.substr(open + 1, close - open - 1);
        // Skips the ")" and the space after it, so that the state is read first.
        std::istringstream rest(stat.substr(close + 2));
        rest >> process.state >> process.parent;
        all.push_back(process);
    }
    return all;
}

std::string thread_stacks(pid_t pid)
{
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/gdb";
    // In batch mode gdb attaches, prints the stacks and leaves, and the program can run on
    // afterwards.
    spec.args = {"-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"};
    spec.timeout = 120s;
    spec.out.cap = 16 << 20;
    auto result = platform::run_process(spec);
    if (!result) return "gdb did not finish\n";
    return result->out + result->err;
}

} // namespace

std::string Running::inspect(const std::string& artifact)
{
    {
        // The lock is held only for this look. Reading /proc and running gdb take long, and the
        // output callbacks need the lock meanwhile.
        std::lock_guard lock(m_lock);
        if (m_status) return "the program " + m_ending + "\nstderr:\n" + m_err;
    }
    // Our own child running the program, then every process under it.
    auto all = processes();
    std::error_code error;
    // The exe link in /proc holds a resolved path, so the program's path is resolved too before
    // they are compared.
    const fs::path program = fs::canonical(m_program, error);
    std::vector<ProcessEntry> tree;
    for (const auto& process : all) {
        if (process.parent != ::getpid()) continue;
        if (fs::read_symlink("/proc/" + std::to_string(process.pid) + "/exe", error) == program) tree.push_back(process);
    }
    // The tree grows while it is walked, so each process added has its own children looked for in
    // turn. The outer loop uses an index because push_back may move the vector's contents.
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& process : all)
            if (process.parent == tree[i].pid) tree.push_back(process);
    std::string text = tree.empty() ? "the program's process is gone\n" : "the program still runs:\n";
    for (const auto& process : tree)
        text += "  " + std::to_string(process.pid) + " (parent " + std::to_string(process.parent) + ") " + process.name +
                " state " + process.state + "\n";
    if (!artifact.empty() && !tree.empty()) {
        std::string stacks;
        for (const auto& process : tree)
            stacks += "=== " + std::to_string(process.pid) + " " + process.name + "\n" + thread_stacks(process.pid) + "\n";
        const fs::path build_dir = TEZMAR_BUILD_DIR;
        fs::create_directories(build_dir / "artifacts");
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is reported.
        std::ofstream(build_dir / "artifacts" / artifact) << stacks;
        text += "every thread's stack: " + (build_dir / "artifacts" / artifact).string() + "\n";
    }
    // Standard error is read last, so it includes what the program wrote while it was being
    // examined.
    std::lock_guard lock(m_lock);
    return text + "stderr:\n" + m_err;
}

void screenshot(const std::string& name)
{
    // The web process paints a moment after the page has run.
    std::this_thread::sleep_for(1500ms);
    const fs::path build_dir = TEZMAR_BUILD_DIR;
    fs::create_directories(build_dir / "artifacts");
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/import";
    // The target "root" takes the whole screen rather than one window.
    spec.args = {"-window", "root", (build_dir / "artifacts" / name).string()};
    auto result = platform::run_process(spec);
    // EXPECT notes a failed screenshot and lets the test go on. The result is tested first because
    // exit_code exists only when the run succeeded.
    EXPECT_TRUE(result && result->exit_code == 0) << "screenshot " << name;
}

} // namespace quindal::test
