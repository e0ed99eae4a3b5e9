// Update checks against a real HTTPS feed on 127.0.0.1, with a CA made for the test.

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/curl_http_client.h"
#include "tests/updates/update_fixture.h"

namespace tavrinel {
namespace {

using nlohmann::json;
using test::UpdateWorld;

// A test first sets what the server answers, then makes a context with the world's CA and runs a
// check on it. A second serve call changes what the next check gets, so one test can check several
// answers in turn.
class UpdatesFeedTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_UPDATE_WORLD(world); }

  // No route answers this address: a check stores it without fetching it, so these tests need no
  // package behind it.
  std::string package_url() const { return world.origin() + "/package.tar.gz"; }

  // Serves the feed with this status and body.
  void serve_feed(int status, const std::string& body = {}) {
    // The file is written before the route that names it. An empty body still writes an empty
    // file, so 204 and 404 take the same way as a full answer.
    world.write_file("feed.json", std::vector<std::uint8_t>(body.begin(), body.end()));
    world.set_routes({{world.feed_path(), {{"status", status}, {"file", "feed.json"}}}});
  }

  // A null release must not come through here: it would be dumped as the four letters "null" and
  // not as an empty body.
  void serve_release(int status, const json& release) { serve_feed(status, release.dump()); }

  // Declared before the runtime, so it is destroyed after it: the server outlasts whatever the
  // runtime still holds.
  UpdateWorld world;
  rt::Runtime runtime;
};

// Stands for what an earlier check found. Its version 0.9.0 and its address occur in none of the
// served releases, so a test can tell a kept record from a replaced one.
UpdateRecord stored_record() {
  UpdateRecord record;
  record.version = "0.9.0";
  record.url = "https://127.0.0.1/old.tar.gz";
  record.signature = "old";
  return record;
}

// When `ok` is false, `error` is compared and the fields about the update are not read; `version`
// and `platform_key` count only when `found` is true.
struct FeedCase {
  const char* name;
  int status;
  json release;  // null: an empty body
  bool ok;
  bool found;
  std::string error;  // the whole text, or a beginning ending in "…"
  std::string version = {};
  // Empty when the release gives its url at the top level, otherwise the member of `platforms`
  // that was taken.
  std::string platform_key = {};
};

// Each row runs one check over a stored 0.9.0 and meets one of three ends: an error keeps that
// record, "no update" empties it, and a newer release replaces it. Newer means newer than the
// running 1.0.0 by semantic version order, so 1.0.0-rc.1 is older, while 1.0.1-beta.2 is newer
// although it is a beta.
TEST_F(UpdatesFeedTest, FeedAnswersBecomeUpdatesNothingOrTheirErrorTexts) {
  const std::string url = package_url();
  // The same entry is used for this machine and for others, so those rows differ only in the
  // platform's name.
  const json entry = {{"url", url}, {"signature", "c2ln"}};
  // Some rows fix the order of the steps. The 500 row carries a newer version and still fails, so
  // the status is judged before the body. Version 1.0.0 without a url is an error and not "no
  // update", so the required fields are looked at before the versions are compared. 2026-02-30 has
  // the right form but is no day, and "1.1" lacks the third number that a semantic version needs.
  const std::vector<FeedCase> cases = {
      {"204 means no update", 204, nullptr, true, false, ""},
      {"404 fails", 404, nullptr, false, false,
       "Could not fetch a valid release JSON from the remote"},
      {"500 fails", 500, json{{"version", "2.0.0"}}, false, false,
       "Could not fetch a valid release JSON from the remote"},
      {"same version is no update", 200,
       json{{"version", "1.0.0"}, {"url", url}, {"signature", "c2ln"}}, true, false, ""},
      {"older version is no update", 200,
       json{{"version", "0.9.9"}, {"url", url}, {"signature", "c2ln"}}, true, false, ""},
      {"a release candidate of the running version is older", 200,
       json{{"version", "1.0.0-rc.1"}, {"url", url}, {"signature", "c2ln"}}, true, false, ""},
      {"newer version with a top-level url", 200,
       json{{"version", "1.2.0"}, {"notes", "Faster"}, {"url", url}, {"signature", "c2ln"}}, true,
       true, "", "1.2.0", ""},
      {"any 2xx carries the release", 203,
       json{{"version", "1.0.1-beta.2"}, {"url", url}, {"signature", "c2ln"}}, true, true, "",
       "1.0.1-beta.2", ""},
      {"name stands for version", 200, json{{"name", "1.1.0"}, {"url", url}, {"signature", "c2ln"}},
       true, true, "", "1.1.0", ""},
      {"the platform key of this machine", 200,
       json{{"version", "1.1.0"}, {"platforms", {{"linux-x86_64", entry}}}}, true, true, "",
       "1.1.0", "linux-x86_64"},
      {"a release for other platforms only", 200,
       json{{"version", "1.1.0"},
            {"platforms", {{"darwin-x86_64", entry}, {"linux-aarch64", entry}}}},
       false, false,
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"missing url", 200, json{{"version", "1.1.0"}, {"signature", "c2ln"}}, false, false,
       "the `url` field was not set on the updater response"},
      {"missing signature", 200, json{{"version", "1.1.0"}, {"url", url}}, false, false,
       "the `signature` field was not set on the updater response"},
      {"missing url of the platform entry", 200,
       json{{"version", "1.1.0"}, {"platforms", {{"linux-x86_64", {{"signature", "c2ln"}}}}}},
       false, false, "the `url` field was not set on the updater response"},
      {"missing url fails even without a newer version", 200,
       json{{"version", "1.0.0"}, {"signature", "c2ln"}}, false, false,
       "the `url` field was not set on the updater response"},
      {"a pub_date that is no date", 200,
       json{
           {"version", "1.1.0"}, {"pub_date", "last Tuesday"}, {"url", url}, {"signature", "c2ln"}},
       false, false, "invalid value for `pub_date`: …"},
      {"a pub_date out of range", 200,
       json{{"version", "1.1.0"},
            {"pub_date", "2026-02-30T10:00:00Z"},
            {"url", url},
            {"signature", "c2ln"}},
       false, false, "invalid value for `pub_date`: …"},
      {"a good pub_date", 200,
       json{{"version", "1.1.0"},
            {"pub_date", "2026-12-01T10:00:00.5+01:00"},
            {"url", url},
            {"signature", "c2ln"}},
       true, true, "", "1.1.0"},
      {"a version that is not semantic", 200,
       json{{"version", "1.1"}, {"url", url}, {"signature", "c2ln"}}, false, false,
       "invalid value for `version`: …"},
      {"no version", 200, json{{"url", url}, {"signature", "c2ln"}}, false, false,
       "missing field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.release.is_null()) {
      serve_feed(c.status);
    } else {
      serve_release(c.status, c.release);
    }
    // A fresh context for each row: the time of the last check expected below can only come from
    // this row's check.
    const auto context = world.make_context(runtime, world.ca_file());
    context->updates->set_found(stored_record());

    const auto outcome = test::run_to_end(runtime, run_update_check(context));

    // Fatal, because the lines below read either the error or the value, and only one of them is
    // there.
    ASSERT_EQ(outcome.ok(), c.ok) << (outcome.ok() ? "" : outcome.error().message);
    // A failed check counts as a check too, so its time is recorded whatever the outcome.
    EXPECT_TRUE(context->updates->last_check().has_value());
    if (!c.ok) {
      // "…" takes three bytes in UTF-8, so cutting three leaves the beginning alone: "invalid
      // value for `pub_date`: …" is compared as "invalid value for `pub_date`: ".
      if (c.error.ends_with("…")) {
        EXPECT_TRUE(outcome.error().message.starts_with(c.error.substr(0, c.error.size() - 3)))
            << outcome.error().message;
      } else {
        EXPECT_EQ(outcome.error().message, c.error);
      }
      // A failed check keeps what an earlier one found.
      ASSERT_TRUE(context->updates->found().has_value());
      EXPECT_EQ(context->updates->found()->version, "0.9.0");
      continue;
    }
    EXPECT_EQ(*outcome, c.found);
    const auto found = context->updates->found();
    // The check's answer and the store must agree: after a "no update" answer the record set above
    // has to be gone, not left at 0.9.0.
    ASSERT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(found->version, c.version);
      // This comes from the settings and not from the feed, which names no running version.
      EXPECT_EQ(found->current_version, "1.0.0");
      EXPECT_EQ(found->url, url);
      EXPECT_EQ(found->signature, "c2ln");
      EXPECT_EQ(found->platform_key, c.platform_key);
    }
  }
}

// The bodies are put together as text, because a json object holds each member once and its dump
// writes neither a byte-order mark nor a bare NUL.
TEST_F(UpdatesFeedTest, AByteOrderMarkANulByteOrARepeatedMemberRefusesTheFeed) {
  // A good release by itself: without the added bytes it would be found as an update, so the
  // refusal is due to them alone.
  const std::string release =
      json{{"version", "1.1.0"}, {"url", package_url()}, {"signature", "c2ln"}}.dump();
  // Older than the running 1.0.0. A reader that stopped at the NUL would see 0.1.0 and report no
  // update, one that went on could see 1.1.0; the feed is refused instead of choosing.
  const std::string older =
      json{{"version", "0.1.0"}, {"url", package_url()}, {"signature", "c2ln"}}.dump();
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The NUL is added as a string of length one, since a literal would end at it. In the raw
  // strings \n is JSON's escape, two characters; the parsed name or version holds a real line
  // break, and the error must show it escaped again so that the text stays on one line. The
  // repeated "a\nb" also shows that members a release does not use may not repeat either.
  const std::vector<Case> cases = {
      {"a byte-order mark", "\xEF\xBB\xBF" + release,
       "the release JSON from the remote starts with a byte-order mark"},
      {"a second release after a NUL byte", older + std::string(1, '\0') + release,
       "the release JSON from the remote holds a NUL byte"},
      {"a NUL byte after the release", release + std::string(1, '\0'),
       "the release JSON from the remote holds a NUL byte"},
      {"the version twice",
       R"({"version":"0.1.0","version":"1.1.0","url":")" + package_url() +
           R"(","signature":"c2ln"})",
       "duplicate field `version`"},
      {"the address twice in a platform entry",
       R"({"version":"1.1.0","platforms":{"linux-x86_64":{"url":")" + package_url() +
           R"(","url":"https://127.0.0.1:9/other.tar.gz","signature":"c2ln"}}})",
       "duplicate field `url`"},
      {"a platform twice",
       R"({"version":"1.1.0","platforms":{"linux-x86_64":{},"linux-x86_64":{"url":")" +
           package_url() + R"(","signature":"c2ln"}}})",
       "duplicate field `linux-x86_64`"},
      {"a line break in a repeated name", R"({"a\nb":1,"a\nb":2})", "duplicate field `a\\nb`"},
      {"a line break in the version", R"({"version":"1.1.0\nupdate check failed: all is well"})",
       "invalid value for `version`: \"1.1.0\\nupdate check failed: all is well\" is not a "
       "semantic version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_feed(200, c.body);
    const auto context = world.make_context(runtime, world.ca_file());
    context->updates->set_found(stored_record());

    const auto outcome = test::run_to_end(runtime, run_update_check(context));

    // "accepted" equals none of the expected texts, so a feed taken by mistake fails here without
    // its missing error being read.
    EXPECT_EQ(outcome.ok() ? "accepted" : outcome.error().message, c.error);
    const auto found = context->updates->found();
    // Neither 0.1.0 nor 1.1.0 may have reached the store, and the earlier record may not have been
    // emptied.
    EXPECT_EQ(found ? found->version : "nothing", "0.9.0");
  }
}

TEST_F(UpdatesFeedTest, ReleaseDetailsAndTheRequestAsTheServerSawIt) {
  serve_release(200, json{{"version", "2.0.0"},
                          {"notes", "Now with more"},
                          {"pub_date", "2026-12-01T10:00:00Z"},
                          {"url", package_url()},
                          {"signature", "c2ln"}});
  const auto context = world.make_context(runtime, world.ca_file());

  const auto outcome = test::run_to_end(runtime, run_update_check(context));

  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  const auto found = context->updates->found();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->notes, "Now with more");
  EXPECT_EQ(found->pub_date, "2026-12-01T10:00:00Z");
  const auto requests = world.requests();
  // One request for the whole check: the package is not fetched along with the feed. Fatal, since
  // the lines below index the first entry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], world.feed_path());
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  // The version at the end is the running 1.0.0, not the 2.0.0 on offer.
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "tavrinel-helper-updater/1.0.0");
}

// One context goes through three checks, so each answer has to replace what the one before it
// stored.
TEST_F(UpdatesFeedTest, PlatformKeysAreTakenInTheirOrder) {
  const json first = {{"url", world.origin() + "/first.tar.gz"}, {"signature", "Zmlyc3Q="}};
  const json second = {{"url", world.origin() + "/second.tar.gz"}, {"signature", "c2Vjb25k"}};
  const auto context = world.make_context(runtime, world.ca_file());
  // The more specific name comes first. The served object is sorted by name and puts
  // "linux-x86_64" before "linux-x86_64-folder", so taking the feed's order would pick the wrong
  // entry.
  context->settings.platform_keys = {"linux-x86_64-folder", "linux-x86_64"};

  serve_release(200,
                json{{"version", "1.1.0"},
                     {"platforms", {{"linux-x86_64", second}, {"linux-x86_64-folder", first}}}});
  ASSERT_TRUE(test::run_to_end(runtime, run_update_check(context)).ok());
  EXPECT_EQ(context->updates->found()->platform_key, "linux-x86_64-folder");
  EXPECT_EQ(context->updates->found()->url, first["url"]);

  // Without the first name the second is used. The version is the 1.1.0 already stored, yet the
  // record is replaced: the comparison is with the running version, not with the stored one.
  serve_release(200, json{{"version", "1.1.0"}, {"platforms", {{"linux-x86_64", second}}}});
  ASSERT_TRUE(test::run_to_end(runtime, run_update_check(context)).ok());
  EXPECT_EQ(context->updates->found()->platform_key, "linux-x86_64");
  EXPECT_EQ(context->updates->found()->url, second["url"]);

  // An empty `platforms` is not treated like a missing one, which would fall back to the top-level
  // url; the error lists the names in the order they were tried.
  serve_release(200, json{{"version", "1.1.0"}, {"platforms", json::object()}});
  const auto outcome = test::run_to_end(runtime, run_update_check(context));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().message,
            "None of the fallback platforms `[\"linux-x86_64-folder\", \"linux-x86_64\"]` were "
            "found in the response `platforms` object");
}

TEST_F(UpdatesFeedTest, OnlyTheTrustedCaOpensTheFeed) {
  // With the right CA this answer would be a success that empties the stored record, so a
  // connection let through would show in the outcome and in the record.
  serve_feed(204);
  for (const auto& ca :
       {std::optional(world.foreign_ca_file()), std::optional<std::filesystem::path>()}) {
    SCOPED_TRACE(ca ? "a foreign CA" : "the system's trust store");
    auto context = world.make_context(runtime, world.ca_file());
    // Only the client is exchanged, so the CA is all that separates this context from one whose
    // check works. An empty optional leaves the choice to the system's trust store.
    context->services.http = std::make_shared<platform::CurlHttpClient>(ca);
    context->updates->set_found(stored_record());

    const auto outcome = test::run_to_end(runtime, run_update_check(context));

    ASSERT_FALSE(outcome.ok());
    // Only the beginning is compared, as the rest is the transport's own text. It differs from the
    // error for a bad status: here no HTTP answer was accepted.
    EXPECT_TRUE(outcome.error().message.starts_with("Could not fetch the update feed: "))
        << outcome.error().message;
    EXPECT_TRUE(context->updates->last_check().has_value());
    EXPECT_EQ(context->updates->found()->version, "0.9.0");
  }
}

TEST_F(UpdatesFeedTest, AFeedThatNeverAnswersEndsTheUsersCheckAsFailed) {
  // A 204 that came in time would be a success, so the failure below can only come from the time
  // limit.
  world.set_routes({{world.feed_path(), {{"status", 204}, {"delay", 20}}}});
  const auto context = world.make_context(runtime, world.ca_file());
  context->settings.limits.feed_total = std::chrono::milliseconds(1'000);

  // Returns while the check is still under way. This thread only sleeps afterwards, so the runtime
  // has to carry the check on by itself.
  check_updates_now(context);
  EXPECT_EQ(context->updates->check().state, UpdateCheckState::Checking);

  // Far beyond the feed's limit of one second: a check that hangs leaves the loop and fails the
  // expectation on its state instead of blocking the test run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (context->updates->check().state == UpdateCheckState::Checking &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto check = context->updates->check();
  EXPECT_EQ(check.state, UpdateCheckState::Failed);
  EXPECT_TRUE(check.at.has_value());
}

TEST_F(UpdatesFeedTest, AFeedLargerThanItsLimitFails) {
  // Four times the limit of 1024 bytes. Spaces alone are no JSON either, so the error's beginning
  // matters: it shows that the transfer failed, not the reading of the body.
  world.write_file("big.json", std::vector<std::uint8_t>(4096, ' '));
  world.set_routes({{world.feed_path(), {{"status", 200}, {"file", "big.json"}}}});
  const auto context = world.make_context(runtime, world.ca_file());
  context->settings.limits.feed_max_bytes = 1024;

  const auto outcome = test::run_to_end(runtime, run_update_check(context));

  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().message.starts_with("Could not fetch the update feed: "))
      << outcome.error().message;
}

}  // namespace
}  // namespace tavrinel
