// The document on disk: whole after every write, private, refused at start
// when the file does not take writes, and left as the last good write made
// it when a later one fails.
#include "phone/record/DurableDocument.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using testing::HasSubstr;

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class DurableDocumentTest : public testing::Test {
 protected:
  DurableDocumentTest() {
    char pattern[] = "/tmp/durable-document-test-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    path_ = directory_ + "/document";
  }
  ~DurableDocumentTest() override {
    std::remove(path_.c_str());
    ::rmdir(directory_.c_str());
  }
  std::string directory_;
  std::string path_;
};

TEST_F(DurableDocumentTest, IsWholeAfterEveryWrite) {
  std::string error;
  std::unique_ptr<DurableDocument> document = DurableDocument::create(path_, "[0]{", "}", error);
  ASSERT_TRUE(document) << error;
  EXPECT_EQ(readFile(path_), "[0]{}");
  ASSERT_TRUE(document->append("a"));
  EXPECT_EQ(readFile(path_), "[0]{a}");
  ASSERT_TRUE(document->append(",bb"));
  EXPECT_EQ(readFile(path_), "[0]{a,bb}");
  ASSERT_TRUE(document->replaceHead("[2]{"));
  EXPECT_EQ(readFile(path_), "[2]{a,bb}");
  // A head of another length would move the entries: refused, nothing written.
  EXPECT_FALSE(document->replaceHead("[10]{"));
  EXPECT_FALSE(document->failed());
  ASSERT_TRUE(document->append(""));
  EXPECT_EQ(readFile(path_), "[2]{a,bb}");
}

TEST_F(DurableDocumentTest, ReplacesWhatThePathHeldAndMakesItPrivate) {
  std::ofstream(path_) << std::string(100, 'x');
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  std::string error;
  std::unique_ptr<DurableDocument> document = DurableDocument::create(path_, "(", ")", error);
  ASSERT_TRUE(document) << error;
  EXPECT_EQ(readFile(path_), "()");
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  std::remove(path_.c_str());
  document = DurableDocument::create(path_, "(", ")", error);
  ASSERT_TRUE(document) << error;
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(DurableDocumentTest, RefusesAFileThatDoesNotTakeWrites) {
  const std::string fifo = directory_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* reason;
  } rows[] = {
      {"/dev/full", "No space left on device"},
      {directory_, "Is a directory"},
      {directory_ + "/none/document", "No such file or directory"},
      // A FIFO nobody reads: refused at once rather than waited on.
      {fifo, "No such device or address"},
  };
  for (const auto& row : rows) {
    std::string error;
    EXPECT_FALSE(DurableDocument::create(row.path, "(", ")", error)) << row.path;
    EXPECT_THAT(error, HasSubstr(row.reason)) << row.path;
  }
  std::remove(fifo.c_str());
}

TEST_F(DurableDocumentTest, RefusesAFileItMayNotWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  std::ofstream(path_) << "x";
  ASSERT_EQ(::chmod(path_.c_str(), 0400), 0);
  std::string error;
  EXPECT_FALSE(DurableDocument::create(path_, "(", ")", error));
  EXPECT_THAT(error, HasSubstr("Permission denied"));
  EXPECT_EQ(readFile(path_), "x");
}

// A file size limit stands for a disk that fills up: the write that passes
// it fails, the document keeps the last whole state, and nothing more is
// written after it.
TEST_F(DurableDocumentTest, AFailedWriteLeavesTheLastWholeDocument) {
  std::string error;
  std::unique_ptr<DurableDocument> document = DurableDocument::create(path_, "(", ")", error);
  ASSERT_TRUE(document) << error;
  ASSERT_TRUE(document->append("a"));
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
  rlimit small = original;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool tooLarge = document->append(std::string(100, 'b'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
  EXPECT_FALSE(tooLarge);
  EXPECT_TRUE(document->failed());
  EXPECT_THAT(document->error(), HasSubstr("File too large"));
  // The part of the entry that fitted is taken back.
  EXPECT_EQ(readFile(path_), "(a)");
  EXPECT_FALSE(document->append("c"));
  EXPECT_FALSE(document->replaceHead("["));
  EXPECT_EQ(readFile(path_), "(a)");
}

}  // namespace
