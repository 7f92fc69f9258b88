/*
 * Provides the POSIX pieces for running a helper program that outlives its starter: private
 * temporary folders, read-only mapped files, newly created files and detached child processes. A
 * private folder's owner holds a lock on it through an open descriptor, and the listing and
 * removal functions pass over or refuse a folder whose lock is taken. Checks are made on open
 * descriptors where possible, so that a name changed in between does not redirect the work.
 * Failures come back as the step that failed together with its errno value.
 */
#include "platform/detached.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

// The environment of this process, handed on to each child in start_detached.
extern char** environ;

namespace quindal::platform {
namespace {

// Destroys the attributes on every way out of start_detached. The ready flag is set only after a
// successful init, because destroying an uninitialized value is undefined.
struct SpawnAttr {
    posix_spawnattr_t value;
    bool ready = false;
    ~SpawnAttr()
    {
        if (ready) posix_spawnattr_destroy(&value);
    }
};

// The same guard for the file actions, which have their own init and destroy calls.
struct SpawnActions {
    posix_spawn_file_actions_t value;
    bool ready = false;
    ~SpawnActions()
    {
        if (ready) posix_spawn_file_actions_destroy(&value);
    }
};

// A symbolic link as the last part of the path makes the open fail, as does anything that is not a
// folder. The descriptor is also not passed on to programs started later.
constexpr int open_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Our folders hold one file; anything deeper than this was not made by us.
constexpr int deepest_removal = 8;

using Fd = UniqueFd;

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Names of the form mkdtemp gives: the prefix and six of its letters and digits.
bool is_private_folder_name(std::string_view name, std::string_view prefix)
{
    // With the prefix "run-" the name must be exactly 10 characters: "run-aB3xY9" passes, while
    // "run-aB3xY" and "run-aB3x.9" do not.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::expected<std::vector<std::string>, PlatformError> entry_names(int folder, const std::string& where)
{
    // Closing a DIR also closes its descriptor, so it is given a duplicate and the caller's stays
    // open. The two share one read position, which is why the stream is rewound before reading.
    int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(PlatformError{"dup " + where, errno});
    std::unique_ptr<DIR, DirClose> dir(::fdopendir(copy));
    if (!dir) {
        // The close that follows may change errno, so the reason is kept first.
        int error = errno;
        ::close(copy);
        return std::unexpected(PlatformError{"fdopendir " + where, error});
    }
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    // readdir gives null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each read, since storing a name may have set it.
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) return std::unexpected(PlatformError{"readdir " + where, errno});
    return names;
}

// Empties an opened folder; links are removed as links, folders are entered only when they are
// real folders, so nothing outside it is touched.
std::expected<void, PlatformError> remove_contents(int folder, const std::string& where, int depth)
{
    // The names are collected in full before anything is removed, so deletions cannot disturb the
    // reading of the folder.
    auto names = entry_names(folder, where);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
        std::string path = where + "/" + name;
        struct stat info {};
        if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is as good as removed. The unlink calls
            // below treat ENOENT the same way.
            if (errno == ENOENT) continue;
            return std::unexpected(PlatformError{"stat " + path, errno});
        }
        if (S_ISDIR(info.st_mode)) {
            // The top folder is depth 0, so folders nested up to eight levels below it are entered
            // and one on the ninth stops the removal with ELOOP. What was deleted before that
            // stays deleted.
            if (depth >= deepest_removal) return std::unexpected(PlatformError{"remove " + path, ELOOP});
            // Opened relative to the parent's descriptor and without following links: if the name
            // was swapped for a link after the stat, this fails instead of leaving the tree.
            Fd inner(::openat(folder, name.c_str(), open_folder_flags));
            if (!inner) return std::unexpected(PlatformError{"open " + path, errno});
            if (auto emptied = remove_contents(inner.get(), path, depth + 1); !emptied) return emptied;
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return std::unexpected(PlatformError{"rmdir " + path, errno});
        } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return std::unexpected(PlatformError{"unlink " + path, errno});
        }
    }
    return {};
}

// A private folder's candidate, opened and checked: a real folder of this user, the same one the
// name pointed at when it was looked at, and not locked by an owner.
std::expected<Fd, PlatformError> open_unused_folder(int parent, const std::string& name, const std::string& where,
                                                    const struct stat& seen)
{
    Fd folder(::openat(parent, name.c_str(), open_folder_flags));
    if (!folder) return std::unexpected(PlatformError{"open " + where, errno});
    struct stat opened {};
    if (::fstat(folder.get(), &opened) != 0) return std::unexpected(PlatformError{"fstat " + where, errno});
    // Device and inode together identify a folder, so a difference means the name was given to
    // another one between the look and the open.
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        return std::unexpected(PlatformError{"open " + where, ESTALE});
    // Only a lock held elsewhere counts as in use. Other failures, such as a file system without
    // locks, let the folder through. When the lock is gained, it belongs to the descriptor that is
    // returned.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return std::unexpected(PlatformError{"flock " + where, EBUSY});
    return folder;
}

// Callers fill the info without following links, so a link to a folder fails the first test.
bool is_own_folder(const struct stat& info)
{
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

} // namespace

std::expected<std::filesystem::path, PlatformError> make_private_folder(const std::filesystem::path& parent,
                                                                        std::string_view prefix)
{
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(PlatformError{"mkdir " + parent.string(), error.value()});
    // mkdtemp replaces the six X characters in place, so afterwards this string is the path of the
    // new folder, which only its owner can enter.
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(PlatformError{"mkdtemp " + pattern, errno});
    return std::filesystem::path(pattern);
}

std::expected<PrivateFolder, PlatformError> PrivateFolder::create(const std::filesystem::path& parent,
                                                                  std::string_view prefix)
{
    auto made = make_private_folder(parent, prefix);
    if (!made) return std::unexpected(made.error());
    // The folder already exists at this point, so a failed open removes it again; it is still
    // empty, and rmdir is enough.
    int fd = ::open(made->c_str(), open_folder_flags);
    if (fd < 0) {
        int error = errno;
        ::rmdir(made->c_str());
        return std::unexpected(PlatformError{"open " + made->string(), error});
    }
    // Where locks are not supported the folder is only protected by being the newest.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    return PrivateFolder(std::move(*made), fd);
}

// A descriptor of -1 marks an object that owns nothing, so the moved-from folder's destructor
// neither deletes nor closes.
PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(other.m_fd), m_keep(other.m_keep)
{
    other.m_fd = -1;
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept
{
    if (this != &other) {
        // The folder held until now is given up first, and deleted unless it was marked to be
        // kept. Without the self-check, assigning an object to itself would delete its own folder.
        release();
        m_path = std::move(other.m_path);
        m_fd = other.m_fd;
        m_keep = other.m_keep;
        other.m_fd = -1;
    }
    return *this;
}

PrivateFolder::~PrivateFolder()
{
    release();
}

// Can be called repeatedly, since a released object has no descriptor. The folder is emptied and
// removed before the descriptor is closed, so the lock covers the whole deletion. If emptying
// fails, the folder stays with whatever is left in it.
void PrivateFolder::release()
{
    if (m_fd < 0) return;
    if (!m_keep && remove_contents(m_fd, m_path.string(), 0)) ::rmdir(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
}

std::expected<void, PlatformError> PrivateFolder::touch()
{
    // A null time means now. This renews the modification time that list_private_folders reports
    // as the folder's age.
    if (::futimens(m_fd, nullptr) != 0) return std::unexpected(PlatformError{"futimens " + m_path.string(), errno});
    return {};
}

std::expected<std::vector<PrivateFolderEntry>, PlatformError> list_private_folders(const std::filesystem::path& parent,
                                                                                   std::string_view prefix)
{
    Fd folder(::open(parent.c_str(), open_folder_flags));
    if (!folder) {
        // A parent that was never created simply holds no folders, so the answer is an empty list
        // and not an error.
        if (errno == ENOENT) return std::vector<PrivateFolderEntry>{};
        return std::unexpected(PlatformError{"open " + parent.string(), errno});
    }
    auto names = entry_names(folder.get(), parent.string());
    if (!names) return std::unexpected(names.error());
    std::vector<PrivateFolderEntry> found;
    for (const auto& name : *names) {
        if (!is_private_folder_name(name, prefix)) continue;
        struct stat info {};
        // Entries that vanish, links and other users' folders are skipped, so one odd entry does
        // not spoil the listing.
        if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !is_own_folder(info)) continue;
        // Only the outcome of this check is used. A folder may be taken into use after the
        // listing, so remove_private_folder makes the check again.
        if (!open_unused_folder(folder.get(), name, (parent / name).string(), info)) continue;
        // Seconds and nanoseconds are added before the conversion, to keep the fraction: 5 s and
        // 250000000 ns become 5.25 s after the epoch, as finely as the system clock's unit allows.
        auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
        found.push_back(
            {name, std::chrono::system_clock::time_point(
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch))});
    }
    return found;
}

std::expected<void, PlatformError> remove_private_folder(const std::filesystem::path& parent, std::string_view prefix,
                                                         std::string_view name)
{
    std::string where = (parent / name).string();
    // The name must fit the pattern before anything is opened, so a caller cannot have an
    // arbitrary entry of the parent deleted.
    if (!is_private_folder_name(name, prefix)) return std::unexpected(PlatformError{"remove " + where, EINVAL});
    Fd folder(::open(parent.c_str(), open_folder_flags));
    if (!folder) return std::unexpected(PlatformError{"open " + parent.string(), errno});
    std::string entry(name);
    struct stat info {};
    if (::fstatat(folder.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(PlatformError{"stat " + where, errno});
    if (!is_own_folder(info)) return std::unexpected(PlatformError{"remove " + where, ENOTDIR});
    // Kept in a variable to the end of the function, so that the lock is still held while the
    // folder is emptied and removed.
    auto opened = open_unused_folder(folder.get(), entry, where, info);
    if (!opened) return std::unexpected(opened.error());
    if (auto emptied = remove_contents(opened->get(), where, 0); !emptied) return emptied;
    // Unlike inside remove_contents, a folder that is already gone is reported as an error here.
    if (::unlinkat(folder.get(), entry.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(PlatformError{"rmdir " + where, errno});
    return {};
}

std::expected<MappedFile, PlatformError> MappedFile::open(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PlatformError{"open " + path.string(), errno});
    struct stat info {};
    // Asks about the opened file and not the path, so the type and size belong to the very file
    // that gets mapped.
    int stat_rc = ::fstat(fd, &info);
    if (stat_rc != 0 || !S_ISREG(info.st_mode)) {
        // errno means something only when fstat itself failed; anything other than a regular file
        // is reported as EINVAL.
        int error = stat_rc != 0 ? errno : EINVAL;
        ::close(fd);
        return std::unexpected(PlatformError{"fstat " + path.string(), error});
    }
    auto size = static_cast<std::size_t>(info.st_size);
    void* data = nullptr;
    // An empty file cannot be mapped, and has no bytes to give.
    if (size > 0) {
        data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED) {
            int error = errno;
            ::close(fd);
            return std::unexpected(PlatformError{"mmap " + path.string(), error});
        }
    }
    // The descriptor stays open beside the mapping because make_executable needs it.
    return MappedFile(path, fd, data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(other.m_fd), m_data(other.m_data), m_size(other.m_size)
{
    // Clearing both the descriptor and the pointer keeps the moved-from object from unmapping or
    // closing what now belongs to this one.
    other.m_fd = -1;
    other.m_data = nullptr;
    other.m_size = 0;
}

MappedFile::~MappedFile()
{
    // Tested separately from the descriptor, because an empty file has an open descriptor but no
    // mapping.
    if (m_data != nullptr) ::munmap(m_data, m_size);
    if (m_fd >= 0) ::close(m_fd);
}

std::expected<void, PlatformError> MappedFile::make_executable()
{
    // Works through the descriptor, so the mode changes on the file that was opened even if its
    // path now names another. Only the owner gets any rights.
    if (::fchmod(m_fd, 0700) != 0) return std::unexpected(PlatformError{"fchmod " + m_path.string(), errno});
    return {};
}

std::expected<ExclusiveFile, PlatformError> ExclusiveFile::create(const std::filesystem::path& path)
{
    // Creation fails when the path already exists, even as a dangling link, so an ExclusiveFile
    // never starts from someone else's content. The mode lets only the owner read and write.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(PlatformError{"open " + path.string(), errno});
    return ExclusiveFile(path, fd);
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept : m_path(std::move(other.m_path)), m_fd(other.m_fd)
{
    other.m_fd = -1;
}

ExclusiveFile::~ExclusiveFile()
{
    // A close error cannot be reported from here; a caller who needs to know calls close first.
    if (m_fd >= 0) ::close(m_fd);
}

std::expected<void, PlatformError> ExclusiveFile::write_all(std::string_view bytes)
{
    // After a failed append the sync is skipped, and the bytes already written remain in the file.
    if (auto written = append(bytes); !written) return written;
    return sync();
}

std::expected<void, PlatformError> ExclusiveFile::append(std::string_view bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write may take fewer bytes than it was given: if it takes 6 of 10, the next round offers
        // the 4 from offset 6. An interrupted call is repeated from the same place, and empty
        // input writes nothing.
        ssize_t put = ::write(m_fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError{"write " + m_path.string(), errno});
        }
        written += static_cast<std::size_t>(put);
    }
    return {};
}

std::expected<void, PlatformError> ExclusiveFile::sync()
{
    // Waits until the system has passed the file's data to the storage device; append alone may
    // leave it in memory.
    if (::fsync(m_fd) != 0) return std::unexpected(PlatformError{"fsync " + m_path.string(), errno});
    return {};
}

std::expected<void, PlatformError> ExclusiveFile::close()
{
    int fd = m_fd;
    // Cleared before closing, so the destructor does not close the same number again even when
    // this close fails. A second call finds -1 and succeeds.
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(PlatformError{"close " + m_path.string(), errno});
    return {};
}

namespace {

std::expected<pid_t, PlatformError> start_detached(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args)
{
    SpawnAttr attr;
    if (int rc = posix_spawnattr_init(&attr.value); rc != 0)
        return std::unexpected(PlatformError{"posix_spawnattr_init", rc});
    attr.ready = true;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child inherits blocked and ignored signals from its parent. The empty mask and the full
    // default set give the new program ordinary signal handling.
    posix_spawnattr_setsigmask(&attr.value, &none);
    posix_spawnattr_setsigdefault(&attr.value, &all);
    // The two signal sets take effect only with their flags. The session flag detaches the child
    // from this process's session and controlling terminal.
    if (int rc = posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF);
        rc != 0)
        return std::unexpected(PlatformError{"posix_spawnattr_setflags", rc});

    SpawnActions actions;
    if (int rc = posix_spawn_file_actions_init(&actions.value); rc != 0)
        return std::unexpected(PlatformError{"posix_spawn_file_actions_init", rc});
    actions.ready = true;
    // Standard input reads as empty and both outputs are discarded, so the child does not depend
    // on streams of a process that may be gone. Each action is added only while the earlier ones
    // succeeded.
    int rc = posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
    // Added last: descriptors 0 to 2 are already set up, and everything from 3 upward is closed,
    // so the child holds none of this process's files or locks.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
    if (rc != 0) return std::unexpected(PlatformError{"posix_spawn_file_actions", rc});

    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    // posix_spawn wants writable pointers, hence the copies. They are complete before the first
    // pointer is taken and must not change until the spawn, or the pointers in argv would dangle.
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // The error is the return value, not errno. The program is taken as a path and is not searched
    // for in PATH.
    rc = ::posix_spawn(&pid, program_text.c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (rc != 0) return std::unexpected(PlatformError{"posix_spawn " + program_text, rc});
    return pid;
}

} // namespace

std::expected<void, PlatformError> spawn_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args)
{
    // The pid is dropped, so nothing here collects the child's exit status; spawn_detached_reaped
    // is for a caller that goes on running.
    auto pid = start_detached(program, args);
    if (!pid) return std::unexpected(pid.error());
    return {};
}

std::expected<void, PlatformError> spawn_detached_reaped(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args)
{
    auto pid = start_detached(program, args);
    if (!pid) return std::unexpected(pid.error());
    // A finished child stays in the process table until it is waited for, so a thread of its own
    // does that without holding up the caller. The pid is captured by value because the local is
    // gone by then, and an interrupted wait is repeated.
    std::thread([child = *pid] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

// Ends the process with status 0 without running destructors or exit handlers or flushing stdio
// buffers. A PrivateFolder still alive is therefore not deleted, though its lock ends with the
// process.
void end_process_now()
{
    ::_exit(0);
}

} // namespace quindal::platform
