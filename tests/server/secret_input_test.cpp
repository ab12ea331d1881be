#include "secret_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace murl::server {
namespace {

class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/murl-secret-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* f : {"/s"}) ::unlink((dir_ + f).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& content, mode_t mode) {
    const std::string p = dir_ + "/s";
    ::unlink(p.c_str());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

TEST_F(SecretFileTest, ReadsTheOwnersFileWithoutTheLineEnd) {
  for (const char* content : {"s3cret words\n", "s3cret words\r\n", "s3cret words"}) {
    auto s = readSecretFile(write(content, 0600));
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->view(), "s3cret words");
  }
}

TEST_F(SecretFileTest, RefusesFilesOthersMayAccessAndOversizedFiles) {
  for (const mode_t mode : {0640, 0604, 0620, 0602}) {
    auto s = readSecretFile(write("x\n", mode));
    ASSERT_FALSE(s.ok()) << std::oct << mode;
    EXPECT_NE(s.error().message().find("too open"), std::string::npos);
    EXPECT_EQ(s.error().message().find("x\n"), std::string::npos);
  }
  EXPECT_FALSE(readSecretFile(write(std::string(4097, 'a'), 0600)).ok());
  EXPECT_FALSE(readSecretFile(dir_).ok());
}

}  // namespace
}  // namespace murl::server
