/*
 * Runs BrowseDirectory on a real temporary directory with seven entries: two folders, three files,
 * a link and a fifo. The fixture builds it anew for each test, and the tests check order, types,
 * paging and errno values against it. Names turns a page into "name:type" strings, so one
 * comparison covers both order and type.
 */
#include "copymove/browse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace Brackenmoor {
namespace {

std::vector<std::string> Names(const Json::Value& page) {
  std::vector<std::string> names;
  for (const Json::Value& entry : page["entries"]) names.push_back(entry["name"].asString() + ":" + entry["type"].asString());
  return names;
}

class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path();
    ASSERT_EQ(0, mkdir((base_ + "/b-folder").c_str(), 0700));
    // Sorts before b-folder in byte order: "Z" is 0x5A and "b" is 0x62.
    ASSERT_EQ(0, mkdir((base_ + "/Z-folder").c_str(), 0700));
    ASSERT_TRUE(torq::test::WriteFile(base_ + "/a-file", "12345"));
    ASSERT_TRUE(torq::test::WriteFile(base_ + "/line\nbreak", ""));
    ASSERT_TRUE(torq::test::WriteFile(base_ + "/bad\xff", ""));
    // Points at a folder, yet must be listed as a link among the files, since the entry itself is
    // examined.
    ASSERT_EQ(0, symlink("b-folder", (base_ + "/c-link").c_str()));
    ASSERT_EQ(0, mkfifo((base_ + "/d-fifo").c_str(), 0600));
  }

  torq::test::TempDir dir_;
  std::string base_;
};

TEST_F(BrowseTest, ListsFoldersFirstThenEverythingByName) {
  Json::Value page;
  int err = 0;
  ASSERT_TRUE(BrowseDirectory(base_, 0, 0, &page, &err).ok());
  EXPECT_EQ(7u, page["total"].asUInt64());
  EXPECT_EQ((std::vector<std::string>{"Z-folder:dir", "b-folder:dir", "a-file:file", "bad\xef\xbf\xbd:file",
                                      "c-link:link", "d-fifo:other", "line\nbreak:file"}),
            Names(page));
  // Index 2 is a-file, the first entry after the two folders, written with five bytes.
  EXPECT_EQ(5u, page["entries"][2]["size"].asUInt64());
  EXPECT_TRUE(page["entries"][2]["mtime"].isIntegral());
  // A name no request could give back is marked, never passed off as another.
  EXPECT_TRUE(page["entries"][3]["invalid_name"].asBool());
  EXPECT_FALSE(page["entries"][2].isMember("invalid_name"));
}

TEST_F(BrowseTest, GivesOnePageAtATime) {
  const struct {
    uint64_t offset, limit;
    std::vector<std::string> names;
  } cases[] = {
      {0, 2, {"Z-folder:dir", "b-folder:dir"}},
      {5, 10, {"d-fifo:other", "line\nbreak:file"}},
      {7, 10, {}},
      {UINT64_MAX, 10, {}},
  };
  // The total stays 7 even on an empty page past the end. UINT64_MAX would wrap if the limit were
  // added before the offset is clamped to 7.
  for (const auto& c : cases) {
    Json::Value page;
    int err = 0;
    ASSERT_TRUE(BrowseDirectory(base_, c.offset, c.limit, &page, &err).ok());
    EXPECT_EQ(c.names, Names(page)) << c.offset;
    EXPECT_EQ(7u, page["total"].asUInt64());
  }
}

TEST_F(BrowseTest, TellsWhyAFolderCannotBeRead) {
  const struct {
    std::string path;
    // O_DIRECTORY makes open fail at once for the fifo, where a plain read-only open would wait
    // for a writer.
    int err;
  } cases[] = {{base_ + "/missing", ENOENT}, {base_ + "/a-file", ENOTDIR}, {base_ + "/d-fifo", ENOTDIR}};
  for (const auto& c : cases) {
    Json::Value page;
    int err = 0;
    EXPECT_FALSE(BrowseDirectory(c.path, 0, 0, &page, &err).ok()) << c.path;
    EXPECT_EQ(c.err, err) << c.path;
  }
}

}  // namespace
}  // namespace Brackenmoor
