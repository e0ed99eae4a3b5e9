// What a test may rely on in a child's output: the lines of a stream that has ended, or a wait
// for a line. On a loaded machine the thread that reads a child's standard error can store a
// line long after the child wrote it, and after lines the child wrote later to its standard
// output have been read.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/child_process.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;

// Holds the error reader back until the test has reaped the child: until then, what the child
// wrote to its standard error stays unread, as on a machine that gives the reader no time.
void hold_until_reaped(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
        errno == ECHILD) {
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

class SlowErrorReader : public ::testing::Test {
 protected:
  SlowErrorReader() { ChildProcess::before_storing_error_lines = hold_until_reaped; }
  ~SlowErrorReader() override { ChildProcess::before_storing_error_lines = nullptr; }
};

// A line written to standard error just before one to standard output: once the output line
// has been read, the error line is among the lines, and no other is.
TEST_F(SlowErrorReader, TheErrorLinesAreAllTheChildWrote) {
  auto child = ChildProcess::start({"sh", "-c", "echo 'went wrong' >&2; echo done"});
  ASSERT_TRUE(child.ok()) << child.error().message;
  EXPECT_EQ((*child)->read_line(), "done");
  EXPECT_EQ((*child)->error_lines(), std::vector<std::string>{"went wrong"});
  EXPECT_EQ((*child)->wait(), 0);
}

}  // namespace
}  // namespace tavrinel::test
