/*
 * Writes ZIP archives byte by byte in memory and checks that verify_ipa_metadata refuses a package
 * for its number of entries or its declared sizes. raw_zip lays out the local records with their
 * data, then the central directory, then the ZIP64 and plain end records, using put for the fields
 * and crc32 for the checksums. The tests save the result in the temporary home and compare the
 * returned text with the refusal they expect.
 */
#include <gtest/gtest.h>

#include "appstore/package_verify.hpp"
#include "support/temp_home.hpp"

namespace quindal::downloads {
namespace {

namespace fs = std::filesystem;

// Archives our package builder cannot make (too many entries, sizes past 4 GiB), written byte by
// byte: stored entries, ZIP64 records where the sizes or counts need them.
struct RawEntry {
    std::string name;
    std::string data;
    std::optional<std::uint64_t> declared_size; // an uncompressed size other than the data's
};

// Appends the low `bytes` bytes of the value, least significant first as ZIP stores numbers:
// 0x0800 in 2 bytes becomes 00 08. Higher bits are dropped, so the caller must choose a width that
// holds the value.
void put(std::string& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint32_t crc32(std::string_view data)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : data) {
        crc ^= byte;
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

std::string raw_zip(const std::vector<RawEntry>& entries)
{
    std::string out;
    std::string central;
    for (const auto& entry : entries) {
        // Taken before the local record is appended, because the central directory must point at
        // the record's first byte.
        std::uint64_t offset = out.size();
        bool wide = entry.declared_size.has_value();
        std::uint64_t size = entry.declared_size.value_or(entry.data.size());
        std::uint32_t crc = crc32(entry.data);
        put(out, 0x04034b50, 4);
        put(out, wide ? 45 : 20, 2);
        put(out, 0x0800, 2);
        put(out, 0, 2); // stored
        put(out, 0, 4); // time and date
        put(out, crc, 4);
        // A ZIP64 extra field in a local record has to carry both sizes, so both 32-bit fields are
        // filled with ones and 20 bytes follow the name: 2 of id, 2 of length and two sizes of 8.
        put(out, wide ? 0xFFFFFFFF : entry.data.size(), 4);
        put(out, wide ? 0xFFFFFFFF : size, 4);
        put(out, entry.name.size(), 2);
        put(out, wide ? 20 : 0, 2);
        out += entry.name;
        if (wide) {
            put(out, 1, 2);
            put(out, 16, 2);
            put(out, size, 8);
            put(out, entry.data.size(), 8);
        }
        out += entry.data;

        put(central, 0x02014b50, 4);
        put(central, 45, 2);
        put(central, wide ? 45 : 20, 2);
        put(central, 0x0800, 2);
        put(central, 0, 2);
        put(central, 0, 4);
        put(central, crc, 4);
        // Here the compressed size stays in its own field and only the uncompressed one moves to
        // the extra field, which makes that 12 bytes: 2 + 2 + 8.
        put(central, entry.data.size(), 4);
        put(central, wide ? 0xFFFFFFFF : size, 4);
        put(central, entry.name.size(), 2);
        put(central, wide ? 12 : 0, 2);
        put(central, 0, 2); // comment
        put(central, 0, 2); // disk
        put(central, 0, 2); // internal attributes
        put(central, 0, 4); // external attributes
        put(central, offset, 4);
        central += entry.name;
        if (wide) {
            put(central, 1, 2);
            put(central, 8, 2);
            put(central, size, 8);
        }
    }
    std::uint64_t directory = out.size();
    out += central;
    std::uint64_t end64 = out.size();
    put(out, 0x06064b50, 4);
    // Counts the bytes of this record after the length field itself: 2 + 2 + 4 + 4 + 4 × 8 = 44.
    put(out, 44, 8);
    put(out, 45, 2);
    put(out, 45, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, entries.size(), 8);
    put(out, entries.size(), 8);
    put(out, central.size(), 8);
    put(out, directory, 8);
    put(out, 0x07064b50, 4);
    put(out, 0, 4);
    put(out, end64, 8);
    put(out, 1, 4);
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    // All ones send the reader to the ZIP64 record for the real values; a count of 100,001 would
    // not fit in 16 bits.
    put(out, 0xFFFF, 2);
    put(out, 0xFFFF, 2);
    put(out, 0xFFFFFFFF, 4);
    put(out, 0xFFFFFFFF, 4);
    put(out, 0, 2);
    return out;
}

records::DownloadRequest request()
{
    records::DownloadRequest out;
    out.name = "Demo";
    out.bundleId = "com.example.demo";
    out.appStoreId = "123";
    return out;
}

class PackageLimits : public test::TempHome {};

TEST_F(PackageLimits, more_than_100000_entries_are_refused)
{
    std::vector<RawEntry> entries;
    for (int i = 0; i < 100001; ++i) entries.push_back({"f" + std::to_string(i), "", std::nullopt});
    test::write_text(root() / "many.ipa", raw_zip(entries));
    EXPECT_EQ(verify_ipa_metadata(root() / "many.ipa", request()), "Слишком много файлов в IPA.");
    entries.pop_back();
    test::write_text(root() / "enough.ipa", raw_zip(entries));
    // Exactly the limit gets past the count; this one then lacks its property lists.
    EXPECT_EQ(verify_ipa_metadata(root() / "enough.ipa", request()),
              "ID скачанного пакета не совпадает с выбранным приложением.");
}

TEST_F(PackageLimits, the_running_sum_of_sizes_past_16_gib_is_refused_at_its_entry)
{
    // The second entry declares exactly 16 GiB (2^34 bytes), so it is the single byte of the first
    // that takes the sum over the limit.
    test::write_text(root() / "big.ipa", raw_zip({{"a", "x", std::nullopt}, {"b", "y", 17179869184ULL}}));
    EXPECT_EQ(verify_ipa_metadata(root() / "big.ipa", request(), {1}), "Слишком большой пакет.");
    EXPECT_EQ(verify_ipa_metadata(root() / "big.ipa", request(), {2}), "Слишком большой пакет.");
}

} // namespace
} // namespace quindal::downloads
