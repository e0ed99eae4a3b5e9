/*
 * Checks that write_error_line keeps lines whole when eight threads write at once. Standard error
 * goes into a pipe while the writers run; once they are joined, it is put back and the collected
 * bytes are split at newlines. Each line must match the next number expected from its thread, so a
 * mixed, lost or reordered line fails.
 */
#include "src/error_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tavrinel {
namespace {

// The standard error of this test process sent into a pipe, read on a thread of its own so that
// writers never wait for a full pipe; put back when the test ends.
class CapturedStandardError {
 public:
  CapturedStandardError() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    // Flushed before the switch, so that text already buffered goes to the old standard error and
    // not into the pipe.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    // The read end is copied into the closure because ends is gone once the constructor returns.
    reader_ = std::thread([this, read_end = ends[0]] {
      char block[4096];
      for (ssize_t got; (got = ::read(read_end, block, sizeof block)) > 0;) {
        text_.append(block, static_cast<std::size_t>(got));
      }
      ::close(read_end);
    });
  }

  // Everything written, once the last writer is done.
  std::string finish() {
    // Flush first, while the descriptor is still the pipe. The dup2 then closes its last write
    // end, so read() returns 0 and the join can finish.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    reader_.join();
    return text_;
  }

 private:
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

TEST(ErrorLineTest, LinesWrittenInPartsByManyThreadsAtOnceStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 2000;
  const std::string long_part(300, 'x');

  CapturedStandardError captured;
  {
    // The jthreads join at the end of this block, before finish() is called.
    std::vector<std::jthread> writers;
    for (int thread = 0; thread < kThreads; ++thread) {
      writers.emplace_back([&, thread] {
        const std::string name = "thread " + std::to_string(thread);
        for (int line = 0; line < kLinesEach; ++line) {
          write_error_line(name, ": the first part, ", long_part, ", the last part ",
                           std::to_string(line));
        }
      });
    }
  }
  const std::string text = captured.finish();

  std::map<std::string, int> next_line;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const std::size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string name = line.substr(0, colon);
    int& expected = next_line[name];
    ASSERT_EQ(line, name + ": the first part, " + long_part + ", the last part " +
                        std::to_string(expected));
    ++expected;
  }
  EXPECT_EQ(start, text.size()) << "an unfinished last line";
  ASSERT_EQ(next_line.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [name, count] : next_line) {
    EXPECT_EQ(count, kLinesEach) << name;
  }
}

}  // namespace
}  // namespace tavrinel
