/*
 * Checks the error part of CopyTaskRecord with made-up failures and no task store: how many
 * failures are listed, how they are grouped, and how large the JSON text gets.
 */
#include "copy/copy_task.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <cerrno>
#include <string>
#include <vector>

#include "copy/failure_reasons.h"

namespace torq {
namespace copy {
namespace {

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

TEST(CopyTaskRecordTest, KeepsTheFirstFailuresAndCountsEveryOneByCause) {
  std::vector<CopyError> errors;
  // More than the 100 that are kept, so the list holds only these and the later groups show up
  // just in the counts.
  for (int i = 0; i < 150; ++i) errors.push_back({ENOSPC, "/d/full" + std::to_string(i), "write", ""});
  for (int i = 0; i < 50; ++i) errors.push_back({EDQUOT, "/d/quota" + std::to_string(i), "write", ""});
  // The named reason wins over ENOTSUP, so these count as not_copied.
  for (int i = 0; i < 300; ++i) errors.push_back({ENOTSUP, "/s/fifo" + std::to_string(i), "copy", kNotCopiedReason});
  errors.push_back({EPROTO, "/s/odd", "read", ""});
  const Json::Value record = CopyTaskRecord(CopyTaskInfo(), CopyProgress(), CopyWorker(), &errors);
  ASSERT_EQ(100u, record["errors"].size());
  EXPECT_EQ("/d/full0", record["errors"][0]["path"].asString());
  EXPECT_EQ(416, record["errors"][0]["code"].asInt());
  EXPECT_EQ("no_space", record["errors"][0]["cause"].asString());
  EXPECT_EQ("No space left on the device", record["errors"][0]["reason"].asString());
  // 150 + 50 + 300 + 1 failures, listed or not.
  EXPECT_EQ(501u, record["error_count"].asUInt64());
  const Json::Value& causes = record["error_causes"];
  ASSERT_EQ(3u, causes.size()) << causes.toStyledString();
  // The most frequent first; errnos of one cause counted together.
  EXPECT_EQ("not_copied", causes[0]["cause"].asString());
  EXPECT_EQ(300u, causes[0]["count"].asUInt64());
  EXPECT_EQ("no_space", causes[1]["cause"].asString());
  EXPECT_EQ(200u, causes[1]["count"].asUInt64());
  // EPROTO has no row in the errno table, so its number makes the cause.
  EXPECT_EQ("errno_" + std::to_string(EPROTO), causes[2]["cause"].asString());
  EXPECT_EQ(1u, causes[2]["count"].asUInt64());
}

// Paths that escape to six bytes a byte still leave the record far below
// the store's bound of 1 MiB a property.
TEST(CopyTaskRecordTest, StaysSmallForTheLongestPathsThatEscapeWorst) {
  std::vector<CopyError> errors;
  // Each path is 4001 bytes, so 16 fit in the 64 KiB kept (64016 bytes) and the seventeenth would
  // make 68017.
  for (int i = 0; i < 1000; ++i) errors.push_back({EACCES, "/" + std::string(4000, '\x01'), "open", ""});
  const Json::Value record = CopyTaskRecord(CopyTaskInfo(), CopyProgress(), CopyWorker(), &errors);
  // 16 paths of 4000 control bytes, at six bytes each, make about 384000 bytes, under the 524288
  // allowed.
  EXPECT_LT(JsonText(record).size(), 512u * 1024);
  EXPECT_GT(record["errors"].size(), 0u);
  EXPECT_EQ(1000u, record["error_causes"][0]["count"].asUInt64());
}

}  // namespace
}  // namespace copy
}  // namespace torq
