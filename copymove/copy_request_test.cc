/*
 * Tests the parts of a start that run no program: reading the parameters, checking the paths and
 * building the command line. The refusals and the path checks are tables, where `what` names the
 * row in a failure message; each refusal row has one wrong value among good ones. CheckPaths gets
 * real files in a temporary directory, while "/a" or "/d" need not exist, as ReadStartParams does
 * not touch the file system.
 */
#include "copymove/copy_request.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace Brackenmoor {
namespace {

// Lets a table row write its JSON array in place; the items may be of different types, such as the
// number given for a source.
Json::Value Array(std::initializer_list<Json::Value> items) {
  Json::Value array(Json::arrayValue);
  for (const Json::Value& item : items) array.append(item);
  return array;
}

TEST(ReadStartParamsTest, RefusesEveryValueOutsideTheContract) {
  const Json::Value good_sources = Array({"/a"});
  Json::Value too_many(Json::arrayValue);
  // Counting from 0 to 1000 makes 1001 paths, one past the bound.
  for (int i = 0; i <= 1000; ++i) too_many.append("/s" + std::to_string(i));
  Json::Value too_long(Json::arrayValue);
  // Each path of 3001 bytes is within PATH_MAX, but 100 of them make 300100 bytes, above the
  // 262144 allowed together.
  for (int i = 0; i < 100; ++i) too_long.append("/" + std::string(3000, 'x'));
  // Control bytes that the record escapes to six bytes each count so.
  Json::Value escaped(Json::arrayValue);
  // Unescaped these are 15 x 3001 = 45015 bytes, well within the bound; escaped, each counts 1 +
  // 3000 x 6 = 18001, together 270015.
  for (int i = 0; i < 15; ++i) escaped.append("/" + std::string(3000, '\x01'));
  const struct {
    const char* what;
    Json::Value mode, sources, destination, existing, bwlimit;
  } cases[] = {
      {"no mode", Json::Value(), good_sources, "/d", Json::Value(), Json::Value()},
      {"a mode of another word", "delete", good_sources, "/d", Json::Value(), Json::Value()},
      {"sources as a string", "copy", "/a", "/d", Json::Value(), Json::Value()},
      {"no sources", "copy", Json::Value(Json::arrayValue), "/d", Json::Value(), Json::Value()},
      {"1,001 sources", "copy", too_many, "/d", Json::Value(), Json::Value()},
      {"sources longer than a record may be", "copy", too_long, "/d", Json::Value(), Json::Value()},
      {"sources that escape longer than a record may be", "copy", escaped, "/d", Json::Value(), Json::Value()},
      {"a relative source", "copy", Array({"a"}), "/d", Json::Value(), Json::Value()},
      {"a source with a NUL byte", "copy", Array({std::string("/a\0b", 4)}), "/d", Json::Value(), Json::Value()},
      {"a number for a source", "copy", Array({1}), "/d", Json::Value(), Json::Value()},
      {"a relative destination", "copy", good_sources, "d", Json::Value(), Json::Value()},
      {"an empty destination", "copy", good_sources, "", Json::Value(), Json::Value()},
      {"a path longer than PATH_MAX", "copy", good_sources, "/" + std::string(5000, 'd'), Json::Value(), Json::Value()},
      {"an unknown choice for existing files", "copy", good_sources, "/d", "merge", Json::Value()},
      {"a rate of zero", "copy", good_sources, "/d", Json::Value(), 0},
      {"a negative rate", "copy", good_sources, "/d", Json::Value(), -5},
      {"a fractional rate", "copy", good_sources, "/d", Json::Value(), 1.5},
      {"a rate as text", "copy", good_sources, "/d", Json::Value(), "2M"},
  };
  for (const auto& c : cases) {
    // New for each row, since ReadSources adds to the list and a refused row may leave paths
    // behind.
    CopyRequest request;
    EXPECT_EQ(torq::Status::Code::kInvalidArgument,
              ReadStartParams(c.mode, c.sources, c.destination, c.existing, c.bwlimit, &request).code())
        << c.what;
  }
}

TEST(ReadStartParamsTest, ReadsAMoveWithItsChoices) {
  CopyRequest request;
  ASSERT_TRUE(ReadStartParams("move", Array({"/a/x", "/a/-y"}), "/b", "skip", 1024, &request).ok());
  EXPECT_TRUE(request.move);
  EXPECT_EQ(Existing::kSkip, request.existing);
  EXPECT_EQ(1024u, request.bytes_per_second);
  // No option of torq-copy can come from a path, even one that begins with "-".
  EXPECT_EQ((std::vector<std::string>{"/bin/torq-copy", "--move", "--no-clobber", "--bwlimit=1024", "--", "/a/x",
                                      "/a/-y", "/b"}),
            CopyCommand("/bin/torq-copy", request));
  // The same request is read into again: a null existing sets kReplace over the earlier kSkip and
  // does not leave the field as it was.
  ASSERT_TRUE(ReadStartParams("copy", Array({"/a"}), "/b", Json::Value(), Json::Value(), &request).ok());
  EXPECT_EQ(Existing::kReplace, request.existing);
}

TEST(CheckPathsTest, GivesTheErrnoOfWhatIsMissing) {
  torq::test::TempDir dir;
  const std::string base = dir.path();
  ASSERT_TRUE(torq::test::WriteFile(base + "/file", "x"));
  ASSERT_EQ(0, mkdir((base + "/folder").c_str(), 0700));
  const struct {
    const char* what;
    std::vector<std::string> sources;
    std::string destination;
    // Rows with the same errno can fail at different steps. For a new name in a missing folder the
    // destination's own ENOENT is let through and the stat of its parent fails; for two sources to
    // a new name the first ENOENT is final. Below a file, the stat of the destination itself gives
    // ENOTDIR.
    int err;  // 0: accepted
  } cases[] = {
      {"a file into a folder", {base + "/file"}, base + "/folder", 0},
      {"a file to a new name", {base + "/file"}, base + "/folder/new", 0},
      {"a missing source", {base + "/file", base + "/gone"}, base + "/folder", ENOENT},
      {"two sources onto a file", {base + "/file", base + "/folder"}, base + "/file", ENOTDIR},
      {"two sources to a new name", {base + "/file", base + "/folder"}, base + "/new", ENOENT},
      {"a new name in a missing folder", {base + "/file"}, base + "/gone/new", ENOENT},
      {"a new name below a file", {base + "/folder"}, base + "/file/new", ENOTDIR},
  };
  for (const auto& c : cases) {
    CopyRequest request;
    request.sources = c.sources;
    request.destination = c.destination;
    int err = 0;
    EXPECT_EQ(c.err == 0, CheckPaths(request, &err).ok()) << c.what;
    // Checked for accepted rows too: the stat of a new name fails with ENOENT inside CheckPaths,
    // yet `err` must stay 0.
    EXPECT_EQ(c.err, err) << c.what;
  }
}

}  // namespace
}  // namespace Brackenmoor
