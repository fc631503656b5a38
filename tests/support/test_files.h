// Whole-file reads and writes for tests and their fixtures.
#ifndef QUORVEL_TESTS_SUPPORT_TEST_FILES_H_
#define QUORVEL_TESTS_SUPPORT_TEST_FILES_H_

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace quorvel::testing {

// The whole content of `path`; throws std::runtime_error when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` to `path` (mode 0600, private keys among them), throwing
// std::runtime_error on failure.
inline void writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_TEST_FILES_H_
