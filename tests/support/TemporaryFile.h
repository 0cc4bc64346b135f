// A file name in a fresh directory of its own, for tests that have the phone
// write a record: the file and the directory are removed with the object.
// Used from one thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// The whole text of the file at `path`; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class TemporaryFile {
 public:
  // `name` is the file's name inside the new directory.
  explicit TemporaryFile(const std::string& name) {
    char pattern[] = "/tmp/ravelwick-test-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) directory_ = pattern;
    path_ = directory_ + "/" + name;
  }
  ~TemporaryFile() {
    std::remove(path_.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string directory_;
  std::string path_;
};
