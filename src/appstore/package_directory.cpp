/*
 * Checks the structure of a ZIP file through an open descriptor, without unpacking anything.
 * find_directory locates the central directory from the end of the file, with the ZIP64 records
 * where needed. scan_central_directory then loads the directory, walks its entries, compares each
 * with its local header and collects the byte range it occupies. Repeated names, overlapping
 * ranges and figures that do not fit the file end the scan with a fault; reads go by offset, so
 * the descriptor's position does not change.
 */
#include "appstore/package_directory.hpp"

#include <algorithm>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace quindal::downloads {

namespace {

// Signatures have the value `le` gives them: 0x06054b50 stands in the file as the bytes 50 4b 05
// 06.
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
// A directory larger than this is not one an app package has.
constexpr std::uint64_t directory_limit = 256ULL << 20;

// Reads a little-endian number of up to 8 bytes, highest byte first: 16 00 gives 22. The caller
// makes sure the bytes are there.
std::uint64_t le(const unsigned char* at, int bytes)
{
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

bool read_at(int fd, std::uint64_t offset, void* out, std::size_t size)
{
    auto* bytes = static_cast<char*>(out);
    // pread may return fewer bytes than asked, so it is repeated until the buffer is full.
    // Reaching the end of the file early is a failure.
    while (size > 0) {
        ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got <= 0) return false;
        bytes += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

struct Range {
    std::uint64_t begin;
    std::uint64_t end;
};

struct Directory {
    std::uint64_t entries;
    std::uint64_t offset;
    std::uint64_t size;
};

std::optional<Directory> find_directory(int fd, std::uint64_t file_size)
{
    if (file_size < 22) return std::nullopt;
    // The end record has 22 bytes and a comment of at most 65535, so it must begin within this
    // tail.
    std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535 + 20);
    std::vector<unsigned char> tail(tail_size);
    if (!read_at(fd, file_size - tail_size, tail.data(), tail.size())) return std::nullopt;
    // Searches backwards from the last place where a whole record fits. Testing before the
    // decrement lets the unsigned index reach 0 without wrapping.
    for (std::uint64_t at = tail_size - 22 + 1; at-- > 0;) {
        const unsigned char* end = tail.data() + at;
        if (le(end, 4) != end_signature) continue;
        std::uint64_t end_offset = file_size - tail_size + at;
        // The signature bytes can also occur by chance, so a candidate whose comment would run
        // past the end of the file is passed over.
        if (end_offset + 22 + le(end + 20, 2) > file_size) continue;
        // The record stores the size before the offset, hence 16 ahead of 12 in this list.
        Directory directory{le(end + 10, 2), le(end + 16, 4), le(end + 12, 4)};
        // A field with all bits set says that the real value stands in the ZIP64 end record, which
        // the 20-byte locator just before this record points to.
        bool wide = directory.entries == 0xFFFF || directory.offset == 0xFFFFFFFF || directory.size == 0xFFFFFFFF;
        if (wide && end_offset >= 20) {
            unsigned char locator[20];
            if (!read_at(fd, end_offset - 20, locator, sizeof locator) || le(locator, 4) != zip64_locator_signature)
                return std::nullopt;
            unsigned char end64[56];
            if (!read_at(fd, le(locator + 8, 8), end64, sizeof end64) || le(end64, 4) != zip64_end_signature)
                return std::nullopt;
            directory = {le(end64 + 32, 8), le(end64 + 48, 8), le(end64 + 40, 8)};
        }
        return directory;
    }
    return std::nullopt;
}

} // namespace

DirectoryScan scan_central_directory(int fd)
{
    DirectoryScan scan;
    auto refuse = [&](DirectoryFault fault) {
        scan.fault = fault;
        return scan;
    };
    struct stat info{};
    if (::fstat(fd, &info) != 0) return refuse(DirectoryFault::Unreadable);
    auto file_size = static_cast<std::uint64_t>(info.st_size);
    auto directory = find_directory(fd, file_size);
    // The size limit holds before the buffer is allocated, and the offset is tested before it is
    // subtracted so that the difference cannot wrap.
    if (!directory || directory->size > directory_limit || directory->offset > file_size ||
        directory->size > file_size - directory->offset)
        return refuse(DirectoryFault::Unreadable);

    std::vector<unsigned char> bytes(directory->size);
    if (!read_at(fd, directory->offset, bytes.data(), bytes.size())) return refuse(DirectoryFault::Unreadable);

    // The names are views into `bytes`, which must not be resized while the set is in use.
    std::unordered_set<std::string_view> names;
    std::vector<Range> ranges;
    std::uint64_t at = 0;
    // The walk ends at the first record without the signature; the entry count after the loop
    // catches a directory that stops too early.
    while (at + 46 <= bytes.size() && le(&bytes[at], 4) == central_signature) {
        const unsigned char* record = &bytes[at];
        std::uint64_t compressed = le(record + 20, 4);
        std::uint64_t uncompressed = le(record + 24, 4);
        std::uint64_t local = le(record + 42, 4);
        std::uint64_t name_size = le(record + 28, 2);
        std::uint64_t extra_size = le(record + 30, 2);
        std::uint64_t comment_size = le(record + 32, 2);
        std::uint64_t next = at + 46 + name_size + extra_size + comment_size;
        if (next > bytes.size()) return refuse(DirectoryFault::Unreadable);

        std::string_view name(reinterpret_cast<const char*>(record + 46), name_size);
        if (!names.insert(name).second) return refuse(DirectoryFault::Duplicate);

        // The 64-bit sizes and offset stand in the extra field, in this order, for each field
        // whose 32-bit value is all ones.
        const unsigned char* extra = record + 46 + name_size;
        for (std::uint64_t e = 0; e + 4 <= extra_size;) {
            std::uint64_t id = le(extra + e, 2);
            std::uint64_t size = le(extra + e + 2, 2);
            if (e + 4 + size > extra_size) break;
            if (id == 0x0001) {
                const unsigned char* field = extra + e + 4;
                std::uint64_t used = 0;
                // The uncompressed size is not used afterwards, but it has to be read because its
                // 8 bytes, when present, come before the others. If only the offset is all ones,
                // it takes the first 8 bytes of the field.
                for (std::uint64_t* value : {&uncompressed, &compressed, &local}) {
                    if (*value != 0xFFFFFFFF) continue;
                    if (used + 8 > size) return refuse(DirectoryFault::Unreadable);
                    *value = le(field + used, 8);
                    used += 8;
                }
            }
            e += 4 + size;
        }

        unsigned char header[30];
        if (local > directory->offset || !read_at(fd, local, header, sizeof header) || le(header, 4) != local_signature)
            return refuse(DirectoryFault::Unreadable);
        // The local header has its own name and extra lengths, which may differ from the central
        // ones, so the start of the data is computed from these.
        std::uint64_t data = local + 30 + le(header + 26, 2) + le(header + 28, 2);
        // Data must end before the directory begins. Comparing with the difference avoids an
        // overflow when a 64-bit compressed size is huge.
        if (data > directory->offset || compressed > directory->offset - data)
            return refuse(DirectoryFault::Overlapping);
        // The end is exclusive: a header at 0 with a 10-byte name and 100 bytes of data gives 0 to
        // 140, and the next entry may begin at 140.
        ranges.push_back({local, data + compressed});
        ++scan.entries;
        at = next;
    }
    if (scan.entries != directory->entries) return refuse(DirectoryFault::Unreadable);

    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    // After sorting, comparing neighbours is enough, because every range ends after it begins.
    // Gaps between entries are accepted.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].begin < ranges[i - 1].end) return refuse(DirectoryFault::Overlapping);
    return scan;
}

} // namespace quindal::downloads
