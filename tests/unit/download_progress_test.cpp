/*
 * Drives the download progress code from its smallest part outward: one line parsed into a record,
 * one size text turned into bytes, a reader that cuts fed text into lines, and a pipe read to its
 * end. The parser updates the record in place, so many expectations depend on what an earlier line
 * or a preset field left there. The reader and the test share one guarded record, and the test
 * looks at it through copies.
 */
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "appstore/download_progress.hpp"

namespace quindal::downloads {
namespace {

using records::DownloadProgress;

// One row of the parser table. The expected values describe the record after the last line, so a
// row with two lines shows what the second one must leave alone. An empty total or percent means
// unknown, which is not the same as 0.
struct LineCase {
    std::vector<std::string> lines; // parsed in order into one fresh record
    std::string phase;
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
    std::optional<double> percent;
    const char* why;
};

TEST(ProgressLine, reads_percent_sizes_and_phase)
{
    // With no units argument a plain MB counts as 1000000, and a done amount without a unit
    // borrows the total's: "12/100 MB" gives 12000000 of 100000000. The half-byte rows tell
    // rounding modes apart, as rounding to even would turn 0.5 into 0 and 2.5 into 2.
    const LineCase cases[] = {
        {{"45% (12/100 MB)"}, "", 0, {}, {}, "no 'downloading', nothing changes"},
        {{"downloading 45% |####  | (12/100 MB, 5.2 MB/s)"}, "downloading", 12000000, 100000000, 45, "the common bar"},
        {{"downloading 100% (100/100 MB)"}, "processing", 100000000, 100000000, 100, "done: processing"},
        {{"downloading 99.9%"}, "downloading", 0, {}, 99.9, "a fraction below 100"},
        {{"downloading 40%", "downloading 100.5%"}, "downloading", 0, {}, 40, "over 100 keeps the earlier percent"},
        {{"downloading (1.5 MiB/3 MiB)"}, "downloading", 1572864, 3145728, {}, "binary units"},
        {{"downloading (0.5/1 B)"}, "downloading", 1, 1, {}, "half a byte rounds up"},
        {{"downloading (2.5/3 B)"}, "downloading", 3, 3, {}, "halves away from zero"},
        {{"downloading (512 KiB/1 MiB)"}, "downloading", 524288, 1048576, {}, "the done amount's own unit"},
        {{"downloading 10% (5/10 mb)"}, "downloading", 0, {}, 10, "a unit in another letter case"},
        {{"downloading 10% (5/10 TB)"}, "downloading", 0, {}, 10, "a unit not listed"},
        {{"downloading (12/100 MB)", "downloading (200/100 MB)"}, "downloading", 12000000, 100000000, {}, "done above total keeps bytes"},
        {{"\x1b[32mdownloading\x1b[0m 45%\r (12/100 MB)"}, "downloading", 12000000, 100000000, 45, "escapes and a CR inside"},
        {{"downloading (3/10 MB)"}, "downloading", 3000000, 10000000, {}, "sizes alone set the phase"},
        {{"downloading (0/10 MB)"}, "", 0, 10000000, {}, "nothing done yet: phase stays"},
        {{"downloading (1/0 MB)"}, "", 0, {}, {}, "a total of 0 is ignored"},
        {{"downloading (1/40 GB)"}, "", 0, {}, {}, "32 GB or more is not believed"},
        {{"downloading 1.2.3% (1..2/3 MB)"}, "", 0, 3000000, {}, "two dots are no number"},
        {{"downloading 7% (1/2 MB) (9/10 MB)"}, "downloading", 1000000, 2000000, 7, "only the first group"},
    };
    for (const auto& c : cases) {
        DownloadProgress record;
        for (const auto& line : c.lines) parse_download_progress(line, record);
        EXPECT_EQ(record.phase, c.phase) << c.why;
        EXPECT_EQ(record.bytes, c.bytes) << c.why;
        EXPECT_EQ(record.total_bytes, c.total) << c.why;
        EXPECT_EQ(record.percent, c.percent) << c.why;
    }
}

TEST(ProgressLine, the_public_tools_bar_counts_in_powers_of_1024)
{
    DownloadProgress record;
    // Binary units read the plain MB of this bar as 1048576 bytes, so 12 MB is 12582912 rather
    // than 12000000.
    parse_download_progress("downloading  45% |#####     | (12/100 MB, 3.1 MB/s)", record, ProgressUnits::Binary);
    EXPECT_EQ(record.bytes, 12u * 1048576u);
    EXPECT_EQ(record.total_bytes, 100u * 1048576u);
    // The record is reused on purpose: 512 kB is 512 x 1024 = 524288 and replaces the larger
    // 12582912, so the byte count is no running maximum.
    parse_download_progress("downloading  50% |#####     | (512 kB/1.0 MB, 3.1 MB/s)", record, ProgressUnits::Binary);
    EXPECT_EQ(record.bytes, 524288u);
    EXPECT_EQ(record.total_bytes, 1048576u);
    parse_download_progress("downloading  50% | | (3/6 MiB, 1 MiB/s)", record, ProgressUnits::Binary);
    EXPECT_EQ(record.bytes, 3u * 1048576u) << "a binary unit stays what it is";
}

TEST(ProgressLine, the_total_is_never_below_the_bytes_seen)
{
    // Guards against "bytes":20000000 beside "totalBytes":19922944 when the public tool's bar says
    // "19 MB" and its resume file on disk already holds every byte.
    DownloadProgress record;
    // Bytes known before the line is parsed. The bar's total is 19 x 1048576 = 19922944, less than
    // this, so the total has to be raised to 20000000. The done amount 19.1 is past 19 and is not
    // taken.
    record.bytes = 20000000;
    parse_download_progress("downloading 100% |##########| (19.1/19 MB, 3.1 MB/s)", record, ProgressUnits::Binary);
    EXPECT_EQ(record.bytes, 20000000u) << "a done amount past the total does not lower the bytes";
    EXPECT_EQ(record.total_bytes, 20000000u);

    DownloadProgress unknown_total;
    unknown_total.bytes = 5;
    keep_total_at_least_bytes(unknown_total);
    EXPECT_EQ(unknown_total.total_bytes, std::nullopt) << "a total nobody gave stays unknown";
    DownloadProgress larger_total;
    larger_total.bytes = 5;
    larger_total.total_bytes = 9;
    keep_total_at_least_bytes(larger_total);
    EXPECT_EQ(larger_total.total_bytes, 9u);
}

TEST(TransferSize, units_are_exact_and_the_fallback_serves_only_optional_units)
{
    // The text carries its own unit, so the last argument is not used: 12 x 1000. Blanks around
    // the amount and a closing bracket do no harm.
    EXPECT_EQ(parse_transfer_size(" 12 kB) ", false, 1)->bytes, 12000);
    // The second argument allows the unit to be absent, and only then does the third stand in for
    // it: 12 x 1000000. The next line refuses the same text because there the unit is required.
    EXPECT_EQ(parse_transfer_size("12", true, 1e6)->bytes, 12e6);
    EXPECT_FALSE(parse_transfer_size("12", false, 1e6));
    EXPECT_FALSE(parse_transfer_size("MB", false, 1));
    EXPECT_EQ(parse_transfer_size("1 GiB", false, 1)->multiplier, 1073741824.0);
}

// Shared ownership lets the reader write into the record while the test keeps its own handle to
// look at it.
std::shared_ptr<Guarded<DownloadProgress>> fresh()
{
    return std::make_shared<Guarded<DownloadProgress>>();
}

TEST(ProgressReader, every_carriage_return_redraw_is_a_line)
{
    auto progress = fresh();
    ProgressOutputReader reader(progress);
    // Only the part before the carriage return is a finished line. The 20% is held back until its
    // line ends, hence the 10 below.
    reader.feed("downloading 10% (1/10 MB)\rdownloading 20%");
    EXPECT_EQ(progress->copy().percent, 10);
    reader.feed(" (2/10 MB)\r\n");
    EXPECT_EQ(progress->copy().percent, 20);
    EXPECT_EQ(progress->copy().bytes, 2000000u);
}

TEST(ProgressReader, output_without_a_line_end_is_parsed_once_at_the_end)
{
    auto progress = fresh();
    ProgressOutputReader reader(progress);
    reader.feed("downloading 30%");
    EXPECT_FALSE(progress->copy().percent);
    // Nothing was parsed before this call, as no line end came. finish() treats the remainder as
    // the last line and also returns the text it kept.
    EXPECT_EQ(reader.finish(), "downloading 30%");
    EXPECT_EQ(progress->copy().percent, 30);
}

TEST(ProgressReader, a_long_line_is_parsed_from_its_first_8192_bytes)
{
    auto progress = fresh();
    ProgressOutputReader reader(progress);
    // "downloading 50%" is 15 characters, so the blanks fill the line to exactly 8192 bytes and
    // the 60% starts just past the limit.
    reader.feed("downloading 50%" + std::string(8192 - 15, ' ') + " 60% tail past the limit\n");
    EXPECT_EQ(progress->copy().percent, 50);
    // The cut-off part would have read as a line of its own had it not been dropped.
    reader.feed(std::string(10000, 'x') + "downloading 70%\n");
    // The 10000 letters use up the limit on their own, so the 70% lies in the dropped tail and the
    // earlier 50 stays.
    EXPECT_EQ(progress->copy().percent, 50);
}

TEST(ProgressReader, reads_a_pipe_to_its_end_and_answers_its_last_bytes)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer needs its own thread: more than 300000 bytes go through the pipe, and a write
    // blocks once the pipe is full and nobody reads.
    std::thread writer([fd = fds[1]] {
        std::string filler(100000, 'a');
        std::string text = "downloading 5% (1/100 MB)\r" + filler + "\n" + filler + "\n" + filler + "\ndownloading 80%\n";
        for (std::size_t at = 0; at < text.size();) {
            ssize_t wrote = ::write(fd, text.data() + at, std::min<std::size_t>(4096, text.size() - at));
            if (wrote <= 0) break;
            at += static_cast<std::size_t>(wrote);
        }
        ::close(fd);
    });
    auto progress = fresh();
    // Returns when the writer has closed its end of the pipe. Joining the writer before this call
    // could hang, since it would wait for room that only this read makes.
    std::string kept = read_download_progress(fds[0], progress);
    writer.join();
    ::close(fds[0]);
    // Only the end of the output is kept, cut to the fixed size, while the parser still saw the
    // whole of it: the 1 MB below comes from the very first line.
    ASSERT_EQ(kept.size(), progress_output_keep);
    EXPECT_TRUE(kept.ends_with("\ndownloading 80%\n"));
    EXPECT_EQ(progress->copy().percent, 80);
    EXPECT_EQ(progress->copy().bytes, 1000000u);
}

TEST(ProgressRecord, snapshot_of_the_control_is_a_copy_taken_under_the_lock)
{
    DownloadControl control;
    EXPECT_EQ(json::dump(json::write_value(control.progress_snapshot())),
              R"({"appStoreId":"","phase":"","bytes":0,"totalBytes":null,"percent":null,)"
              R"("speedBytesPerSecond":0.0,"elapsedSeconds":0,"secondsSinceProgress":0})");
    control.progress->with([](DownloadProgress& p) { p.app_store_id = "42"; });
    // Taken while the id is "42". The change to "43" afterwards must not show through.
    auto copy = control.progress_snapshot();
    control.progress->with([](DownloadProgress& p) { p.app_store_id = "43"; });
    EXPECT_EQ(copy.app_store_id, "42");
}

} // namespace
} // namespace quindal::downloads
