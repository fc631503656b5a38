#include "daemon/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/unique_fd.h"

namespace openvpn::engine::daemon {
namespace {

using Lines = std::vector<std::string>;

// A non-blocking pipe: the test writes, drain() reads.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = UniqueFd(fds[0]);
    write_ = UniqueFd(fds[1]);
  }
  int readFd() const { return read_.get(); }
  void write(const std::string& text) {
    ASSERT_EQ(::write(write_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close() { write_.reset(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

class LineReaderTest : public ::testing::Test {
 protected:
  ReadResult drainPipe() {
    return drain(pipe.readFd(), buffer, [this](std::string_view line) { lines.emplace_back(line); });
  }
  Pipe pipe;
  LineBuffer buffer;
  Lines lines;
};

TEST_F(LineReaderTest, CompleteLinesComeOutWithoutTheirLineFeed) {
  pipe.write("first\nsecond\r\n\nthird");
  EXPECT_EQ(drainPipe(), ReadResult::Open);
  // The carriage return and empty lines are the reader's business.
  EXPECT_EQ(lines, (Lines{"first", "second\r", ""}));
}

TEST_F(LineReaderTest, ALineSplitAcrossReadsComesOutOnce) {
  pipe.write("hal");
  EXPECT_EQ(drainPipe(), ReadResult::Open);
  EXPECT_TRUE(lines.empty());
  pipe.write("f a line\nnext");
  EXPECT_EQ(drainPipe(), ReadResult::Open);
  EXPECT_EQ(lines, (Lines{"half a line"}));
}

TEST_F(LineReaderTest, TheEndHandsOutTheUnfinishedLastLine) {
  pipe.write("done\nunfinished");
  pipe.close();
  EXPECT_EQ(drainPipe(), ReadResult::Closed);
  EXPECT_EQ(lines, (Lines{"done", "unfinished"}));
}

TEST_F(LineReaderTest, AnEmptyEndHandsOutNothing) {
  pipe.close();
  EXPECT_EQ(drainPipe(), ReadResult::Closed);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LineReaderTest, ALineLongerThanTheLimitComesOutInPieces) {
  std::string longLine(kMaxLine + 10, 'x');
  std::string rest = "tail";
  LineBuffer pieces;
  Lines out;
  auto collect = [&out](std::string_view line) { out.emplace_back(line); };
  pieces.feed(longLine.data(), longLine.size(), collect);
  ASSERT_EQ(out.size(), 1u) << "held beyond the limit";
  EXPECT_EQ(out[0], longLine);
  pieces.feed(rest.data(), rest.size(), collect);
  pieces.feed("\n", 1, collect);
  EXPECT_EQ(out, (Lines{longLine, rest}));

  // Up to the limit a line is still held whole.
  std::string atLimit(kMaxLine, 'y');
  out.clear();
  pieces.feed(atLimit.data(), atLimit.size(), collect);
  EXPECT_TRUE(out.empty());
  pieces.flush(collect);
  EXPECT_EQ(out, (Lines{atLimit}));
}

}  // namespace
}  // namespace openvpn::engine::daemon
