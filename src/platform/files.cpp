/*
 * Reads whole files, and writes state files so that a reader of the target finds either the old
 * contents or the new. Reads size their buffer from fstat on the open descriptor, and a stamp
 * taken from that same descriptor tells versions apart. The replacing writers share one order:
 * write a temporary beside the target, fsync it, close it, then rename it over the target. The
 * creating writer ends in link() instead, which fails when the target exists. Errors carry the
 * failed call, the path and the errno it left.
 */
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/unique_fd.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quindal::platform {
namespace {

using Fd = UniqueFd;

// Writes every byte and flushes it to the disk; on failure answers the call that failed, with errno
// still set by it.
const char* write_and_sync(int fd, std::string_view bytes)
{
    // write() may take fewer bytes than asked: if 4 of 10 go out, the next round starts at offset
    // 4 with 6 left. Empty input skips the loop and is still flushed.
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return "write";
        }
        written += static_cast<std::size_t>(put);
    }
    // The callers rename or link only after this succeeds; otherwise a crash could leave the final
    // name on a file whose bytes never reached the disk.
    if (::fsync(fd) != 0) return "fsync";
    return nullptr;
}

} // namespace

namespace {

FileStamp stamp_of(const struct stat& info)
{
    // Seconds and nanoseconds are folded into one number, so 2 s and 5 ns become 2'000'000'005.
    // The change time also moves when a program sets the modification time back by hand.
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// Reads to the end into a buffer sized from the file's length: a file of tens of megabytes grown
// 64 KiB at a time is copied over and over. The one byte past the length shows the end without a
// second round; a file that grew meanwhile still reads whole.
std::expected<void, PlatformError> read_open_file_into(int fd, const std::filesystem::path& path, std::int64_t length,
                                                      std::string& bytes)
{
    bytes.clear();
    // A length of 100 gives room for 101: the first read can bring 100 bytes, and the next asks
    // for the one left and gets 0, the end. A length of 0 also covers files whose size says
    // nothing, so those start at 64 KiB.
    std::size_t capacity = length > 0 ? static_cast<std::size_t>(length) + 1 : 65536;
    int error = 0;
    bool at_end = false;
    while (!at_end) {
        const std::size_t filled = bytes.size();
        // The bytes already read are kept and the added room is not zeroed first. The callback can
        // only answer the new length, so a failure and the end of the file leave it through
        // `error` and `at_end`.
        bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
            std::size_t at = filled;
            while (at < capacity) {
                ssize_t got = ::read(fd, data + at, capacity - at);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    error = errno;
                    break;
                }
                if (got == 0) {
                    at_end = true;
                    break;
                }
                at += static_cast<std::size_t>(got);
            }
            return at;
        });
        if (error != 0) return std::unexpected(PlatformError{"read " + path.string(), error});
        // Matters only when the buffer filled up before the end was seen: 101 becomes 202, and the
        // next round goes on behind the bytes already there.
        capacity *= 2;
    }
    return {};
}

std::expected<std::string, PlatformError> read_open_file(int fd, const std::filesystem::path& path, std::int64_t length)
{
    std::string bytes;
    if (auto read = read_open_file_into(fd, path, length, bytes); !read) return std::unexpected(read.error());
    return bytes;
}

} // namespace

bool is_executable_file(const std::filesystem::path& path)
{
    struct stat info {};
    // The type is checked as well because folders commonly carry the execute bit too, where it
    // means permission to search.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::expected<std::string, PlatformError> read_file(const std::filesystem::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(PlatformError{"open " + path.string(), errno});
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(PlatformError{"fstat " + path.string(), errno});
    // The size of a pipe or device is no guide to what it will deliver, so 0 is passed and the
    // read runs until the end shows.
    return read_open_file(fd.get(), path, S_ISREG(info.st_mode) ? info.st_size : 0);
}

std::expected<FileStamp, PlatformError> file_stamp(const std::filesystem::path& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(PlatformError{"stat " + path.string(), errno});
    return stamp_of(info);
}

std::expected<StampedFile, PlatformError> read_stamped_file(const std::filesystem::path& path)
{
    StampedFile out;
    auto stamp = read_stamped_file_into(path, out.bytes);
    if (!stamp) return std::unexpected(stamp.error());
    out.stamp = *stamp;
    return out;
}

std::expected<FileStamp, PlatformError> read_stamped_file_into(const std::filesystem::path& path, std::string& bytes)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(PlatformError{"open " + path.string(), errno});
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(PlatformError{"fstat " + path.string(), errno});
    if (auto read = read_open_file_into(fd.get(), path, S_ISREG(info.st_mode) ? info.st_size : 0, bytes); !read)
        return std::unexpected(read.error());
    // A writer that changed the file in place while it was read leaves another stamp: the next
    // look at the file then reads it again.
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(PlatformError{"fstat " + path.string(), errno});
    return stamp_of(info);
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target)
{
    std::filesystem::path temporary = target;
    // "state.json" and a bare "state" both give "state.json.tmp". Targets in one folder that
    // differ only in their extension therefore share a temporary.
    temporary.replace_extension("json.tmp");
    return temporary;
}

std::expected<void, PlatformError> replace_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes)
{
    const std::filesystem::path temporary = temporary_sibling(target);
    auto fail = [&](const char* call, int error) -> std::expected<void, PlatformError> {
        ::unlink(temporary.c_str());
        return std::unexpected(PlatformError{std::string(call) + " " + temporary.string(), error});
    };

    // O_TRUNC lets a save take over the temporary a killed one left behind. The target takes on
    // this file's mode with the rename.
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        // Saved at once, since building the message may itself change errno.
        int error = errno;
        // A folder or a foreign link in the temporary's place is not ours to remove.
        return std::unexpected(PlatformError{"open " + temporary.string(), error});
    }
    // errno is read as an argument, before the body of `fail` runs its unlink, so the error of the
    // failed write survives the cleanup.
    if (const char* call = write_and_sync(fd.get(), bytes)) return fail(call, errno);
    if (fd.close() != 0) return fail("close", errno);
    // Both names are in one folder and so normally on one filesystem, where rename swaps the
    // target in a single step.
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("rename", errno);
    return {};
}

namespace {

const std::string_view temporary_tail = ".json.tmp";

bool is_hex_name(std::string_view text)
{
    // Eight random bytes at two digits each. Capitals are refused because the writer produces
    // lowercase only.
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

std::expected<void, PlatformError> replace_file_through_own_temporary(const std::filesystem::path& target,
                                                                      std::string_view bytes)
{
    const std::string stem = target.stem().string();
    std::filesystem::path temporary;
    Fd fd;
    // A random name taken only when free: a clash with another writer's name is retried.
    for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
        std::array<std::uint8_t, 8> random{};
        if (auto drawn = random_bytes(random); !drawn) return std::unexpected(drawn.error());
        static const char hex[] = "0123456789abcdef";
        std::string name = stem + ".";
        for (std::uint8_t byte : random) {
            // High half first, so the byte 0x3F adds "3f".
            name += hex[byte >> 4];
            name += hex[byte & 0xF];
        }
        name += temporary_tail;
        temporary = target.parent_path() / name;
        // O_EXCL makes checking that the name is free and taking it one step. EEXIST leads to
        // another draw; other errors end the save.
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0 && errno != EEXIST) return std::unexpected(PlatformError{"open " + temporary.string(), errno});
    }
    // Reached only when all eight names were taken. Nothing was created, so there is nothing to
    // unlink.
    if (fd.get() < 0) return std::unexpected(PlatformError{"open " + temporary.string(), EEXIST});
    auto fail = [&](const char* call, int error) -> std::expected<void, PlatformError> {
        ::unlink(temporary.c_str());
        return std::unexpected(PlatformError{std::string(call) + " " + temporary.string(), error});
    };
    if (const char* call = write_and_sync(fd.get(), bytes)) return fail(call, errno);
    if (fd.close() != 0) return fail("close", errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("rename", errno);
    return {};
}

void remove_leftover_temporaries(const std::filesystem::path& target)
{
    const std::string stem = target.stem().string();
    const std::string shared = temporary_sibling(target).filename().string();
    std::error_code error;
    // A folder that cannot be listed sets `error` and ends the loop; the cleanup reports nothing
    // to its caller.
    for (std::filesystem::directory_iterator it(target.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::string_view view(name);
        bool ours = name == shared;
        // The exact length comes first, so the substr below stays in range and covers just the
        // digits. For the stem "state" it is 5 + 1 + 16 + 9 = 31 characters; "state.old.json.tmp"
        // is too short and stays.
        if (!ours && view.size() == stem.size() + 1 + 16 + temporary_tail.size() && view.starts_with(stem + ".") &&
            view.ends_with(temporary_tail))
            ours = is_hex_name(view.substr(stem.size() + 1, 16));
        // Only plain files: a folder or a link in such a place was not made by a writer.
        if (ours && it->symlink_status(error).type() == std::filesystem::file_type::regular) ::unlink(it->path().c_str());
    }
}

std::expected<void, PlatformError> write_new_file(const std::filesystem::path& path, std::string_view bytes)
{
    auto fail = [&](const char* call, int error) -> std::expected<void, PlatformError> {
        ::unlink(path.c_str());
        return std::unexpected(PlatformError{std::string(call) + " " + path.string(), error});
    };
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Does not go through `fail`: the file at this path may be someone else's, and unlinking it
    // would destroy it.
    if (fd.get() < 0) return std::unexpected(PlatformError{"open " + path.string(), errno});
    if (const char* call = write_and_sync(fd.get(), bytes)) return fail(call, errno);
    if (fd.close() != 0) return fail("close", errno);
    return {};
}

std::expected<bool, PlatformError> create_file_without_replacing(const std::filesystem::path& target,
                                                                 const std::filesystem::path& temporary,
                                                                 std::string_view bytes)
{
    // A `temporary` that already exists is an error here (EEXIST), whereas an existing `target` is
    // the answer false.
    if (auto written = write_new_file(temporary, bytes); !written) return std::unexpected(written.error());
    // link() never replaces, unlike rename(): that is what lets two creators agree.
    if (::link(temporary.c_str(), target.c_str()) != 0) {
        // Kept before the unlink, which may overwrite errno and so hide whether the target
        // existed.
        int error = errno;
        ::unlink(temporary.c_str());
        if (error == EEXIST) return false;
        return std::unexpected(PlatformError{"link " + target.string(), error});
    }
    ::unlink(temporary.c_str());
    return true;
}

} // namespace quindal::platform
