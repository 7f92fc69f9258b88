/*
 * Sorts a tool file into a dialect and keeps the answer in one process-wide map under a single
 * mutex. A lookup takes a fresh stat of the file, so a replaced file misses its old entry and
 * counts as Unknown. Answers come from the text of a refusal or from a short "--version" run. The
 * mutex covers just the map access, not a run of the tool, so two threads may probe the same file
 * at once and each store its result.
 */
#include "signin/ipatool_dialect.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <tuple>

#include "platform/process.hpp"
#include "signin/timing.hpp"

namespace quindal::signin {
namespace {

// A file is the same tool while its path, identity, size and change time stay.
using FileKey = std::tuple<std::string, dev_t, ino_t, off_t, long long, long long>;

std::mutex dialects_lock;
// Callers hold dialects_lock for as long as they use the reference. The map is built on first use,
// so it does not depend on the order in which globals are initialised.
std::map<FileKey, Dialect>& dialects()
{
    static std::map<FileKey, Dialect> known;
    return known;
}

// stat follows symbolic links, so a link pointed at another binary gives a new key. Empty when the
// file cannot be examined: lookups then answer Unknown and nothing is stored.
std::optional<FileKey> key_of(const std::filesystem::path& tool)
{
    struct stat info {};
    if (::stat(tool.c_str(), &info) != 0) return std::nullopt;
    return FileKey{tool.string(), info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Dialect probe_version(const std::filesystem::path& tool)
{
    platform::ProcessSpec spec;
    spec.program = tool;
    spec.args = {"--version"};
    spec.out = {platform::Capture::KeepFirst, 4096, {}, platform::ReadErrors::EndStream};
    spec.err = {platform::Capture::KeepFirst, 4096, {}, platform::ReadErrors::EndStream};
    spec.timeout = timing().version_probe;
    auto run = platform::run_process(spec);
    if (!run) return Dialect::Unknown;
    // The line feed keeps the two streams apart: the version words must follow a blank or start
    // the text, also when they open the standard error.
    return is_public_version_answer(run->out + "\n" + run->err) ? Dialect::Public : Dialect::Unknown;
}

} // namespace

bool is_refused_command_line(std::string_view output)
{
    std::string text = lower_ascii(output);
    for (std::string_view words : {"unknown command", "unknown flag", "unknown shorthand flag", "required flag(s)"})
        if (text.find(words) != std::string::npos) return true;
    return false;
}

Dialect known_dialect(const std::filesystem::path& tool)
{
    auto key = key_of(tool);
    if (!key) return Dialect::Unknown;
    std::lock_guard lock(dialects_lock);
    auto found = dialects().find(*key);
    return found == dialects().end() ? Dialect::Unknown : found->second;
}

void remember_dialect(const std::filesystem::path& tool, Dialect dialect)
{
    auto key = key_of(tool);
    if (!key) return;
    std::lock_guard lock(dialects_lock);
    dialects()[*key] = dialect;
}

bool is_public_version_answer(std::string_view output)
{
    // cobra's answer: "ipatool version 2.1.4", or "ipatool version dev" from a build without
    // release flags (go install of a checkout).
    constexpr std::string_view words = "ipatool version ";
    const std::string text = lower_ascii(output);
    // "ipatool version 2.1.4" matches at 0 with '2' at index 16. In "myipatool version 2" the
    // words follow a 'y', so the search goes on from the next character.
    for (auto at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) {
        auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
        const auto next = at + words.size();
        if ((at == 0 || blank(text[at - 1])) && next < text.size() && !blank(text[next])) return true;
    }
    return false;
}

bool is_public_prepare_refusal(std::string_view output)
{
    std::string text = lower_ascii(output);
    // The public tool's text logger escapes the quotes of the error it prints.
    std::erase(text, '\\');
    return text.find("unknown command \"prepare\" for \"ipatool\"") != std::string::npos;
}

Dialect learn_after_refusal(const std::filesystem::path& tool)
{
    // The probe itself yields only Public or Unknown. After a refusal Ours is ruled out, so
    // whatever is not Public is stored as Neither.
    Dialect dialect = probe_version(tool) == Dialect::Public ? Dialect::Public : Dialect::Neither;
    remember_dialect(tool, dialect);
    return dialect;
}

Dialect learn_after_prepare_refusal(const std::filesystem::path& tool, std::string_view output)
{
    if (!is_public_prepare_refusal(output)) return learn_after_refusal(tool);
    remember_dialect(tool, Dialect::Public);
    return Dialect::Public;
}

Dialect dialect_for_start(const std::filesystem::path& tool)
{
    Dialect known = known_dialect(tool);
    if (known != Dialect::Unknown) return known;
    if (probe_version(tool) == Dialect::Public) {
        remember_dialect(tool, Dialect::Public);
        return Dialect::Public;
    }
    // Not remembered, because nothing has confirmed it yet: the next call probes again until a
    // "prepare" run that printed a known line stores Ours, or a refusal settles it.
    return Dialect::Ours;
}

void forget_dialects()
{
    std::lock_guard lock(dialects_lock);
    dialects().clear();
}

} // namespace quindal::signin
