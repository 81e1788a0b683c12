/*
 * Calls ReadTlsFiles on real files in a temporary directory, changing the key's mode from case to
 * case while the certificate stays readable by all.
 */
#include "serve/tls_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace torq {
namespace host {
namespace {

TEST(TlsFilesTest, TheKeyMustBeClosedToGroupAndOthers) {
  torq::test::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem";
  const std::string key = dir.path() + "/key.pem";
  ASSERT_TRUE(torq::test::WriteFile(cert, "CERT"));
  ASSERT_TRUE(torq::test::WriteFile(key, "KEY"));
  ASSERT_EQ(0, chmod(cert.c_str(), 0644));
  struct Case {
    mode_t key_mode;
    // 0620 and 0602 let group or others write but not read: masked with 077 they leave 020 and
    // 002, so a check of the read bits alone would fail here.
    bool ok;
  } cases[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0620, false}, {0602, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, chmod(key.c_str(), c.key_mode));
    std::string cert_pem, key_pem;
    const torq::Status s = ReadTlsFiles(cert, key, &cert_pem, &key_pem);
    EXPECT_EQ(c.ok, s.ok()) << std::oct << c.key_mode << ": " << s.message();
    if (!c.ok) continue;
    EXPECT_EQ("CERT", cert_pem);
    EXPECT_EQ("KEY", key_pem);
  }
  std::string cert_pem, key_pem;
  EXPECT_FALSE(ReadTlsFiles(cert, dir.path() + "/missing", &cert_pem, &key_pem).ok());
  // A directory opens fine with O_RDONLY, so S_ISREG is what refuses it.
  EXPECT_FALSE(ReadTlsFiles(cert, dir.path(), &cert_pem, &key_pem).ok()) << "a directory is no key";
}

}  // namespace
}  // namespace host
}  // namespace torq
