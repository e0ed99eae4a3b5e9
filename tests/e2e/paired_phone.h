#pragma once

// The test phone in the client namespace, and its pairing with the phone-link core in a helper's
// data folder before the helper runs, as the whole-program tests use them.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"
#include "tests/e2e/harness_fixture.h"
#include "tests/e2e/net_namespace.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {

// The test phone with `words`, speaking to `server`; it keeps its phone file in the home folder.
inline std::unique_ptr<ChildProcess> start_phone(const NamespacePair& namespaces,
                                                 const std::string& server, const TempHome& home,
                                                 const std::vector<std::string>& words) {
  std::vector<std::string> line = {test_phone_program(), "--host", server, "--phone",
                                   (home.path() / "phone.json").string()};
  line.insert(line.end(), words.begin(), words.end());
  auto started = ChildProcess::start(namespaces.in_client(line), home.environment());
  EXPECT_TRUE(started.ok());
  return std::move(started.value());
}

// Pairs the test phone with the phone-link core in `data`, so that a helper started on that
// folder afterwards finds the phone paired.
inline void pair_beforehand(const NamespacePair& namespaces, const std::string& server,
                            const std::filesystem::path& data, const TempHome& home) {
  Harness harness(namespaces.in_server({harness_program(), "--port", "47821", "--data",
                                        data.string(), "--name", "Desk"}),
                  home);
  ASSERT_TRUE(harness.wait_ready());
  auto pairing = start_phone(namespaces, server, home, {"pair", harness.code()});
  const auto request = harness.next_event("pair_request");
  ASSERT_TRUE(request);
  harness.command({{"cmd", "answer"}, {"id", (*request)["id"]}, {"allow", true}});
  while (pairing->read_line()) {
  }
  ASSERT_EQ(pairing->wait(), 0);
  harness.command({{"cmd", "quit"}});
  ASSERT_EQ(harness.process().wait(), 0);
}

}  // namespace tavrinel::test
