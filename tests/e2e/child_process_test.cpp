// What a test may rely on in a child's output: the lines of a stream that has ended, or a wait
// for a line. On a loaded machine the thread that reads a child's standard error can store a
// line long after the child wrote it, and after lines the child wrote later to its standard
// output have been read. And every wait on what a child should bring ends when the child ends,
// saying which child ended, how, and all it wrote to its standard error.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <gmock/gmock.h>

#include <cerrno>
#include <chrono>
#include <csignal>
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

// A child that crashes after its last words.
const std::vector<std::string> kCrashing = {"sh", "-c",
                                            "echo boom >&2; echo 'at the end' >&2; kill -SEGV $$"};

// The failure says which child ended, how, and every line of its standard error.
void expect_says_the_crash(const Result<std::string>& waited, const ChildProcess& crashed) {
  ASSERT_FALSE(waited.ok());
  const std::string& message = waited.error().message;
  EXPECT_THAT(message, ::testing::HasSubstr("sh (pid " + std::to_string(crashed.pid()) + ")"));
  EXPECT_THAT(message, ::testing::HasSubstr("was killed by signal 11 (Segmentation fault)"));
  EXPECT_THAT(message, ::testing::HasSubstr("| boom\n"));
  EXPECT_THAT(message, ::testing::HasSubstr("| at the end\n"));
}

// Each wait for what never comes while the child it depends on crashes: the wait ends with that
// child's end, not at the limit.
TEST(ChildProcessWait, EndsWhenTheProgramItDependsOnEnds) {
  using Wait = std::function<Result<std::string>(ChildProcess & crashing, ChildProcess & silent)>;
  const std::pair<const char*, Wait> waits[] = {
      {"a line of its own",
       [](ChildProcess& crashing, ChildProcess&) { return next_line(crashing); }},
      {"a line of another program",
       [](ChildProcess& crashing, ChildProcess& silent) { return next_line(silent, {&crashing}); }},
      {"a condition that never holds",
       [](ChildProcess& crashing, ChildProcess& silent) {
         return wait_for("nothing", {&silent, &crashing},
                         []() -> std::optional<std::string> { return std::nullopt; });
       }},
  };
  for (const auto& [what, wait] : waits) {
    SCOPED_TRACE(what);
    auto silent = ChildProcess::start({"cat"});
    ASSERT_TRUE(silent.ok());
    auto crashing = ChildProcess::start(kCrashing);
    ASSERT_TRUE(crashing.ok());
    expect_says_the_crash(wait(**crashing, **silent), **crashing);
    (*silent)->close_stdin();
    EXPECT_EQ((*silent)->wait(), 0);
  }
}

// A line the child wrote before it ended is still what the wait gets.
TEST(ChildProcessWait, WhatTheProgramBroughtBeforeItsEndCounts) {
  auto child = ChildProcess::start({"sh", "-c", "echo ready; exit 4"});
  ASSERT_TRUE(child.ok());
  EXPECT_EQ((*child)->wait(), 4);
  const auto line = next_line(**child);
  ASSERT_TRUE(line.ok()) << line.error().message;
  EXPECT_EQ(*line, "ready");
  const auto none = next_line(**child);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message, ::testing::HasSubstr("ended with status 4"));
  EXPECT_THAT(none.error().message, ::testing::HasSubstr("wrote nothing to its standard error"));
}

// A program the child started keeps the child's pipes open after the child ended: the streams
// still end with the child, with all it wrote, and its status comes.
TEST(ChildProcessWait, TheStreamsEndWithTheChildNotWithWhatItStarted) {
  auto child =
      ChildProcess::start({"sh", "-c", "sleep 1000 & echo $!; echo 'last words' >&2; exit 3"});
  ASSERT_TRUE(child.ok());
  const auto started = (*child)->read_line();
  ASSERT_TRUE(started);
  const pid_t sleeper = std::stoi(*started);
  EXPECT_EQ((*child)->read_line(), std::nullopt);
  EXPECT_EQ((*child)->wait(), 3);
  EXPECT_EQ((*child)->error_lines(), std::vector<std::string>{"last words"});
  ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace tavrinel::test
