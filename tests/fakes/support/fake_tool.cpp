#include "fakes/support/fake_tool.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <plist/plist.h>

#include "common/base64.hpp"

namespace quindal::fake {
namespace fs = std::filesystem;
namespace {

// Writes straight to the descriptor, since _Exit neither flushes stdio buffers nor runs
// destructors.
[[noreturn]] void die(int status, std::string_view message)
{
    std::string line = "stand-in: " + std::string(message) + "\n";
    write_all(2, line);
    std::_Exit(status);
}

std::string scenario_bytes(std::string_view base64)
{
    auto bytes = base64_decode(base64);
    if (!bytes) die(70, "bad base64 in the scenario");
    return *bytes;
}

// plist_free releases a node with everything below it, so only the root of a tree may be held in a
// Plist.
struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

plist_t to_plist(const json::Json& value);

// Only reads the node, which stays the caller's. The text is copied by its reported length, and
// libplist's buffer goes back through its own free function.
std::string to_xml(plist_t node)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (xml == nullptr) die(70, "plist_to_xml gave nothing");
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

// Builds a new tree that the caller owns; children pass to their parent as they are added. An
// object whose only key is "$data", "$plistData" or "$date" stands for a value JSON lacks. With a
// second key beside it, it is an ordinary dictionary.
plist_t to_plist(const json::Json& value)
{
    if (value.is_boolean()) return plist_new_bool(value.get<bool>() ? 1 : 0);
    // Must come before the is_number_integer test, which is true for unsigned numbers as well.
    if (value.is_number_unsigned()) return plist_new_uint(value.get<std::uint64_t>());
    if (value.is_number_integer()) return plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>()));
    if (value.is_number_float()) return plist_new_real(value.get<double>());
    if (value.is_string()) return plist_new_string(value.get<std::string>().c_str());
    if (value.is_array()) {
        plist_t array = plist_new_array();
        // Nulls are dropped, as property lists have none: [1, null, 2] becomes an array of two.
        for (const auto& item : value)
            if (!item.is_null()) plist_array_append_item(array, to_plist(item));
        return array;
    }
    if (value.is_object()) {
        if (value.size() == 1 && value.contains("$data")) {
            std::string bytes = scenario_bytes(value["$data"].get<std::string>());
            return plist_new_data(bytes.data(), bytes.size());
        }
        if (value.size() == 1 && value.contains("$plistData")) {
            // Makes a property list inside a data node: the inner value is written out as XML and
            // those bytes become the data. The inner tree is needed only for that and is freed
            // here.
            Plist inner(to_plist(value["$plistData"]));
            std::string bytes = to_xml(inner.get());
            return plist_new_data(bytes.data(), bytes.size());
        }
        if (value.size() == 1 && value.contains("$date")) {
            // Read as UTC by timegm, whatever the local time zone. "2001-01-02T00:00:00Z" is
            // 978393600 in Unix time, and less 978307200 that leaves 86400, one day.
            std::tm parts{};
            std::istringstream in(value["$date"].get<std::string>());
            in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
            if (in.fail()) die(70, "bad $date in the scenario");
            // Property-list dates count from 2001-01-01.
            long long since_2001 = static_cast<long long>(::timegm(&parts)) - 978307200LL;
            return plist_new_date(static_cast<int32_t>(since_2001), 0);
        }
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : value.items())
            if (!item.is_null()) plist_dict_set_item(dict, key.c_str(), to_plist(item));
        return dict;
    }
    die(70, "a scenario value has no property-list form");
}

// Counts calls per key in a file beside the scenario, under a lock so parallel calls each get
// their own number.
std::size_t next_count(std::string_view key)
{
    // Without a scenario file there is no place for a counter, so every call counts as the first.
    const char* scenario = std::getenv("TEZMAR_FAKE_SCENARIO");
    if (scenario == nullptr) return 0;
    std::string name = std::string(scenario) + ".count." + std::string(key);
    // Looks only at the part after the scenario's path, which may hold slashes itself. One in the
    // key would put the counter in another folder.
    for (auto& c : name.substr(std::string(scenario).size()))
        if (c == '/') die(70, "a counter key holds a slash");
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) die(70, "cannot open the call counter " + name);
    ::flock(fd, LOCK_EX);
    char text[32] = {};
    // A new file is empty and reads as 0. At most 31 bytes are read into the zeroed buffer, so the
    // text is always terminated.
    ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    std::size_t count = got > 0 ? std::strtoull(text, nullptr, 10) : 0;
    std::string next = std::to_string(count + 1);
    // Still under the lock, so no other call can read the old number in between. Closing the file
    // releases the lock.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, next.data(), next.size(), 0) < 0) die(70, "cannot count the call");
    ::close(fd);
    // The number before this call: 0 for the first, 1 for the second.
    return count;
}

// Sends large amounts in blocks: 150000 bytes go out as 65536, 65536 and 18928. It gives up
// quietly when a write fails.
void write_filler(int fd, std::size_t bytes)
{
    std::string block(65536, 'x');
    while (bytes > 0) {
        std::size_t part = std::min(bytes, block.size());
        if (!write_all(fd, std::string_view(block.data(), part))) return;
        bytes -= part;
    }
}

// A missing or null key means 0. A negative number, a fraction or a text ends the process, so a
// mistyped scenario does not pass as "nothing to do".
std::size_t count_of(const json::Json& behaviour, std::string_view key)
{
    const json::Json* value = member(behaviour, key);
    if (value == nullptr) return 0;
    if (!value->is_number_unsigned()) die(70, "\"" + std::string(key) + "\" must be a count");
    return value->get<std::size_t>();
}

// The fallback applies only to a missing or null key. An empty text in the scenario is kept, which
// is how a test asks for no output.
std::string text_of(const json::Json& behaviour, std::string_view key, std::string_view fallback)
{
    const json::Json* value = member(behaviour, key);
    if (value == nullptr) return std::string(fallback);
    if (!value->is_string()) die(70, "\"" + std::string(key) + "\" must be a text");
    return value->get<std::string>();
}

} // namespace

// Goes on after partial writes and after interruption by a signal. On false, some of the bytes may
// already have been written.
bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

void swell(std::size_t mib)
{
    // Held until the process ends, and reachable, so that a run that exits on its own is no leak.
    static std::vector<std::unique_ptr<char[]>> kept;
    for (std::size_t i = 0; i < mib; ++i) {
        auto& block = kept.emplace_back(new char[std::size_t{1} << 20]);
        // Touches each page so that it counts as resident; i | 1 keeps the fill byte from being
        // zero.
        std::memset(block.get(), static_cast<int>(i | 1), std::size_t{1} << 20);
    }
}

// Treats null like a missing key, and a non-object as having no members. The pointer leads into
// the object passed in, so that must outlive its use and not be a temporary.
const json::Json* member(const json::Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// A variable that is unset or empty gives an empty object, so the tool runs with its defaults. A
// named file that cannot be read or is not an object ends the process.
json::Json load_scenario()
{
    const char* path = std::getenv("TEZMAR_FAKE_SCENARIO");
    if (path == nullptr || *path == '\0') return json::Json::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) die(70, std::string("cannot read the scenario ") + path);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str(), json::Duplicates::Refuse);
    if (!parsed || !parsed->is_object()) die(70, std::string("the scenario is not a JSON object: ") + path);
    return *parsed;
}

// Does nothing unless the scenario has a "log" path. Arguments are kept as an array, so spaces and
// empty arguments stay distinguishable.
void log_call(const json::Json& scenario, std::string_view tool, std::span<char*> args)
{
    const json::Json* log = member(scenario, "log");
    if (log == nullptr) return;
    json::Json line = json::Json::object();
    line["tool"] = std::string(tool);
    line["args"] = json::Json::array();
    for (char* arg : args) line["args"].push_back(std::string(arg));
    std::string text = json::dump(line) + "\n";
    int fd = ::open(log->get<std::string>().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) die(70, "cannot open the call log");
    // One write per line: O_APPEND keeps parallel calls' lines whole.
    write_all(fd, text);
    ::close(fd);
}

void usage_error(std::string_view tool, std::string_view message)
{
    std::string line = std::string(tool) + " (stand-in): " + std::string(message) + "\n";
    write_all(2, line);
    std::_Exit(USAGE_STATUS);
}

// Without a "sequence" the node itself is the behaviour and no counter is touched; a non-object
// becomes an empty one.
json::Json pick(const json::Json& node, std::string_view counter_key)
{
    const json::Json* sequence = member(node, "sequence");
    if (sequence == nullptr) return node.is_object() ? node : json::Json::object();
    if (!sequence->is_array() || sequence->empty()) die(70, "\"sequence\" must be a non-empty array");
    std::size_t n = next_count(counter_key);
    // The last entry repeats once the sequence is used up: with three entries, calls 0, 1 and 2
    // get their own, and call 3 gets min(3, 2) = 2 again.
    return (*sequence)[std::min(n, sequence->size() - 1)];
}

// Never returns. The steps run in a fixed order: output first, then memory, sleep and hang, so a
// reader already has the whole output while the process lingers.
void perform(const json::Json& behaviour, std::string_view fallback_stdout)
{
    if (const json::Json* file = member(behaviour, "stdoutFile")) {
        std::ifstream in(file->get<std::string>(), std::ios::binary);
        if (!in) die(70, "cannot read " + file->get<std::string>());
        std::stringstream bytes;
        bytes << in.rdbuf();
        // "stdoutFile" takes the place of both "stdout" and the fallback text.
        write_all(1, bytes.str());
    } else {
        write_all(1, text_of(behaviour, "stdout", fallback_stdout));
    }
    write_filler(1, count_of(behaviour, "stdoutBytes"));
    write_all(2, text_of(behaviour, "stderr", ""));
    write_filler(2, count_of(behaviour, "stderrBytes"));
    if (const json::Json* flood = member(behaviour, "flood")) {
        // Only the text "stderr" selects standard error; any other non-null value floods standard
        // output.
        int fd = *flood == "stderr" ? 2 : 1;
        std::string block(65536, 'x');
        // Goes on until a write fails, so this ends only when the reading side goes away. Nothing
        // after "flood" in the behaviour is reached.
        while (write_all(fd, block)) {
        }
        std::_Exit(1);
    }
    // Lets the reader see the end of both streams while the process still runs, when combined with
    // a sleep or hang below.
    if (const json::Json* close_outputs = member(behaviour, "closeOutputs"); close_outputs && *close_outputs == true) {
        ::close(1);
        ::close(2);
    }
    swell(count_of(behaviour, "residentMiB"));
    if (std::size_t ms = count_of(behaviour, "sleepMs"); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // pause returns after a handled signal, hence the loop. "exit" has no effect on a behaviour
    // that hangs.
    if (const json::Json* hang = member(behaviour, "hang"); hang && *hang == true)
        for (;;) ::pause();
    int status = 0;
    if (const json::Json* exit = member(behaviour, "exit")) status = exit->get<int>();
    std::_Exit(status);
}

std::string xml_plist(const json::Json& value)
{
    // Owns the tree until the text has been made from it.
    Plist node(to_plist(value));
    return to_xml(node.get());
}

} // namespace quindal::fake
