/*
 * Tests the byte rate parser and one whole run of a CopyJob. The parser is tried on both sides of
 * the 64-bit limit; the run copies a real tree in a temporary directory and holds each progress
 * report against the one before it.
 */
#include "copy/copy_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/progress_bar.h"
#include "testsupport/copy_trees.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace torq {
namespace copy {
namespace {

TEST(ParseByteRateTest, AcceptsWholeNumbersWithBinarySuffixes) {
  // 17179869183 is 2^34 - 1, the largest number of G whose product still fits in 64 bits.
  const struct {
    const char* text;
    uint64_t rate;
  } cases[] = {{"1", 1},
               {"4096", 4096},
               {"500K", 500 << 10},
               {"500k", 500 << 10},
               {"2M", 2 << 20},
               {"1G", 1 << 30},
               {"18446744073709551615", UINT64_MAX},
               {"17179869183G", 17179869183ull << 30}};
  for (const auto& c : cases) {
    uint64_t rate = 0;
    EXPECT_TRUE(ParseByteRate(c.text, &rate)) << c.text;
    EXPECT_EQ(c.rate, rate) << c.text;
  }
}

TEST(ParseByteRateTest, RefusesEverythingElse) {
  for (const char* text : {"", "0", "0K", "K", "-1", "+5", "1.5M", "5T", "5KB", "5 K", " 5", "5K ", "M5",
                           "18446744073709551616", "17179869184G", "99999999999999999999999"}) {
    // Preset to 7, to show that a refused text leaves the caller's rate alone.
    uint64_t rate = 7;
    EXPECT_FALSE(ParseByteRate(text, &rate)) << text;
    EXPECT_EQ(7u, rate) << text;
  }
}

// Progress as the callback sees it, during one run.
TEST(CopyJobTest, ProgressOnlyGrowsAndEndsAtTheTotal) {
  torq::test::TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  const std::string src = scratch.path() + "/src";
  ASSERT_EQ(0, mkdir(src.c_str(), 0755));
  ASSERT_TRUE(torq::test::WriteFile(src + "/big", torq::test::PatternBytes(700000, 1)));
  ASSERT_TRUE(torq::test::WriteFile(src + "/small", "tiny"));
  // The FIFO is the one entry expected to fail, which is why Run must return false below.
  ASSERT_EQ(0, mkfifo((src + "/fifo").c_str(), 0600));
  std::unique_ptr<CopyJob> job;
  ASSERT_TRUE(CopyJob::Plan({src}, scratch.path() + "/dst", CopyOptions(), &job).ok());
  // 700000 bytes of big and 4 of small; the FIFO adds none.
  EXPECT_EQ(700004u, job->total_bytes());

  std::vector<CopyProgress> seen;
  // Keeps a copy of each report, since the callback gets a reference to progress that goes on
  // changing.
  EXPECT_FALSE(job->Run([&seen](const CopyProgress& progress) { seen.push_back(progress); }));

  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_LE(seen[i - 1].done_bytes, seen[i].done_bytes);
    EXPECT_LE(seen[i - 1].copied_bytes, seen[i].copied_bytes);
    EXPECT_LE(seen[i].done_bytes, seen[i].total_bytes);
  }
  EXPECT_EQ(700004u, seen.back().done_bytes);
  EXPECT_EQ(700004u, seen.back().copied_bytes);
  ASSERT_EQ(1u, job->errors().size());
  EXPECT_EQ(src + "/fifo", job->errors()[0].path);
  // One failed entry must not keep its neighbours from being copied.
  EXPECT_EQ(torq::test::ReadFile(src + "/big"), torq::test::ReadFile(scratch.path() + "/dst/big"));
}

}  // namespace
}  // namespace copy
}  // namespace torq
