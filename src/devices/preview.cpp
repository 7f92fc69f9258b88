/*
 * Takes a phone's screenshot by having idevicescreenshot write it into a temporary folder, then
 * turns the file into a data URL. The steps run in order: check the identifier, find the tool,
 * create the folder, run the tool, read the file under a size cap, check the PNG header, encode. A
 * malformed identifier is the only error; a failure at a later step gives an empty result, and the
 * folder's destructor cleans up.
 */
#include "devices/preview.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/tools.hpp"
#include "devices/device_tools.hpp"

namespace quindal::preview {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t MAX_SIDE = 5000;

// The folder and everything in it go when the call ends, whichever way it ends.
class PrivateFolder {
public:
    static std::optional<PrivateFolder> create()
    {
        std::error_code failed;
        fs::path base = fs::temp_directory_path(failed);
        if (failed) return std::nullopt;
        // mkdtemp makes the folder exclusively, readable by us alone, under a name nobody can
        // have prepared in the shared temporary folder.
        std::string pattern = (base / "quindal-screen-XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so afterwards the pattern holds the
        // real folder name.
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        return PrivateFolder(fs::path(pattern));
    }
    // Emptying the source path marks it as owning nothing; otherwise its destructor would delete
    // the folder the new object still uses.
    PrivateFolder(PrivateFolder&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    PrivateFolder& operator=(PrivateFolder&&) = delete;
    ~PrivateFolder()
    {
        if (m_path.empty()) return;
        // The error_code overload reports a failed removal here instead of throwing a
        // filesystem_error out of a destructor.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    explicit PrivateFolder(fs::path path) : m_path(std::move(path)) {}
    fs::path m_path;
};

// The caller must make sure four bytes exist from the offset on. Bytes 00 00 04 38 give 0x438,
// which is 1080; the unsigned cast keeps bytes from 0x80 up from being sign-extended.
std::uint32_t big_endian_32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::string screenshot_name()
{
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) nanos = 0;
    return "quindal-screen-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".png";
}

// The whole file when it is a regular file of at most the limit; the size is checked before
// anything is read, and again while reading in case the file grows.
std::optional<std::string> read_screenshot(const fs::path& path)
{
    // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info{};
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<unsigned long long>(info.st_size) > MAX_SCREENSHOT_BYTES) return std::nullopt;
    std::string bytes;
    // The spare byte exposes growth: a file of exactly 16,777,216 bytes that grows fills
    // 16,777,217 and is refused after the loop.
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    if (have > MAX_SCREENSHOT_BYTES) return std::nullopt;
    bytes.resize(have);
    return bytes;
}

} // namespace

bool is_acceptable_png(std::string_view bytes)
{
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    // The signature takes 8 bytes, the chunk length 4 and the chunk type 4, so width starts at 16,
    // height at 20, and 24 bytes cover all that is read here.
    if (bytes.size() < 24) return false;
    if (bytes.substr(0, 8) != signature) return false;
    if (bytes.substr(12, 4) != "IHDR") return false;
    std::uint32_t width = big_endian_32(bytes, 16);
    std::uint32_t height = big_endian_32(bytes, 20);
    return width >= 1 && width <= MAX_SIDE && height >= 1 && height <= MAX_SIDE;
}


std::expected<std::optional<std::string>, CommandError> device_preview(std::string_view udid)
{
    if (!is_udid_text(udid))
        return std::unexpected(CommandError::make("invalid_device", "Некорректный идентификатор iPhone."));
    auto tool = find_tool("idevicescreenshot");
    if (!tool) return std::nullopt;

    // The folder must stay in scope until the file has been read, since its destructor deletes the
    // screenshot too.
    auto folder = PrivateFolder::create();
    if (!folder) return std::nullopt;
    fs::path file = folder->path() / screenshot_name();
    if (!is_valid_utf8(file.native())) return std::nullopt;

    if (!run_device_tool(*tool, {"-u", std::string(udid), file.string()})) return std::nullopt;
    auto bytes = read_screenshot(file);
    if (!bytes || !is_acceptable_png(*bytes)) return std::nullopt;
    return png_data_url(*bytes);
}

} // namespace quindal::preview
