// Pairing a phone through a session: the code exchange, the user's approval and every way the
// exchange can fail.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "testing/session_harness.h"

namespace tavrinel::test {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Sends "pake1" with the helper's code and checks "pake2", so the phone can go on.
void start_exchange(SessionHarness& harness, TestPhone& phone, PhoneLink& link) {
  // The code is read from the shared state at the moment of sending, so the phone works with the
  // code in force now and not with one kept from earlier.
  link.send(phone.pake1(harness.state->current_code()));
  auto pake2 = link.receive();
  ASSERT_TRUE(pake2);
  // Reading "pake2" has to come before pake3(): the phone's proof depends on the helper's half of
  // the exchange.
  ASSERT_TRUE(phone.read_pake2(*pake2));
}

// Goes through the exchange, sends "pake3" and checks "waiting": the phone's request now waits for
// the user.
void ask_to_pair(SessionHarness& harness, TestPhone& phone, PhoneLink& link) {
  // An ASSERT in a helper leaves only that helper. The wrapper passes the stop on to this
  // function, so "pake3" is not built by a phone that never read "pake2".
  ASSERT_NO_FATAL_FAILURE(start_exchange(harness, phone, link));
  link.send(phone.pake3());
  auto waiting = link.receive();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(phone.read_waiting(*waiting));
}

// One way the user's wait can end. The test runs the same steps for each row and uses allowed to
// choose which outcome it checks.
struct ApprovalCase {
  const char* name;
  // Runs once, while the request is pending, and gets the id of that request. It must end the wait
  // itself, because the test then blocks on the link for the reply.
  std::function<void(SessionHarness&, const std::string& request_id)> answer;
  bool allowed;
};

// Test names show the case's name, not its bytes.
void PrintTo(const ApprovalCase& row, std::ostream* out) {
  *out << row.name;
}

// The fixture holds no state, so each row builds its own harness. The plain TESTs below with the
// same suite name do not derive from this class and have no GetParam(); the instantiation's prefix
// keeps the two suites apart.
class SessionApproval : public testing::TestWithParam<ApprovalCase> {};

// Looks at the request at two moments, while it waits and after the row's answer, and takes a
// received message as the sign that the session has got that far. The name is the rule: of the
// four rows, only Allow leaves a device behind.
TEST_P(SessionApproval, OnlyAnAllowWithinTheLimitPairsThePhone) {
  SessionHarness harness;
  TestPhone phone("Ana's phone");
  auto link = harness.open_link(Transport::Wifi);
  ASSERT_NO_FATAL_FAILURE(ask_to_pair(harness, phone, link));

  // The request is in front of the user before the phone hears "waiting".
  EXPECT_EQ(harness.app->popovers_shown(), 1);
  EXPECT_EQ(harness.app->notified_names(), std::vector<std::string>{"Ana's phone"});
  // The id is kept here because the shared state no longer has it once the request is answered,
  // and the withdrawn notification is compared with it later.
  const auto request_id = harness.pending_id();
  ASSERT_TRUE(request_id);
  EXPECT_EQ(harness.app->notified_ids(), std::vector<std::string>{*request_id});
  EXPECT_TRUE(harness.app->withdrawn_ids().empty()) << "withdrawn while the request waits";

  GetParam().answer(harness, *request_id);
  // Receiving the reply is what orders the checks below. The session must remove the request and
  // withdraw the notification before it sends, or these checks could run too early.
  auto reply = link.receive();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(harness.pending_id()) << "the request stays after the answer";
  // However it ended, its notification went with it, before the phone heard.
  EXPECT_EQ(harness.app->withdrawn_ids(), std::vector<std::string>{*request_id});

  if (GetParam().allowed) {
    auto paired = phone.read_paired(*reply);
    ASSERT_TRUE(paired) << paired.error().message;
    EXPECT_EQ(paired->name, "Mac");
    EXPECT_EQ(paired->os, "macos");
    EXPECT_EQ(paired->public_key, harness.ctx->identity_public);
    // Looked up by the id the phone was told, which shows that the reply and the stored device
    // agree on it.
    const auto device = harness.state->find_device(paired->device_id);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, "Ana's phone");
    EXPECT_EQ(device->pk, phone.public_key_text());
    // Paired but without keys: the session goes on and the phone says hello on the same link.
    auto connected = harness.connect(phone, link);
    EXPECT_TRUE(connected) << connected.error().message;
  } else {
    // Deny, silence and removal look the same to the phone: one "error" message with the code
    // "denied", after which the link ends.
    auto error = read_helper_message(*reply, "error");
    ASSERT_TRUE(error) << *reply;
    EXPECT_EQ((*error)["code"], "denied");
    EXPECT_EQ((*error)["msg"], phone_error_text(PhoneError::Denied).msg);
    // Nothing follows the error, and the session itself finishes, unlike the allowed case where
    // the same link goes on to the hello.
    EXPECT_FALSE(link.receive());
    EXPECT_TRUE(link.wait_ended());
    EXPECT_TRUE(harness.state->devices().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, SessionApproval,
                         testing::Values(ApprovalCase{"Allow",
                                                      [](SessionHarness& h, const std::string& id) {
                                                        h.state->answer_pending(id, true);
                                                      },
                                                      true},
                                         ApprovalCase{"Deny",
                                                      [](SessionHarness& h, const std::string& id) {
                                                        h.state->answer_pending(id, false);
                                                      },
                                                      false},
                                         ApprovalCase{"Silence",
                                                      [](SessionHarness& h, const std::string&) {
                                                        // The clock moves only when told to, so the session
                                                        // must already be asleep on it. If the clock moved
                                                        // first, the session would count its 90 s from the
                                                        // later time and the wait would not run out.
                                                        h.clock->wait_for_sleepers(90s);
                                                        h.clock->advance(90s);
                                                      },
                                                      false},
                                         ApprovalCase{"RequestRemoved",
                                                      [](SessionHarness& h, const std::string& id) {
                                                        // The request disappears without a yes or a no. The
                                                        // session still has to wake up and treat this as a
                                                        // refusal.
                                                        h.state->remove_pending(id);
                                                      },
                                                      false}),
                         [](const testing::TestParamInfo<ApprovalCase>& info) {
                           // The name becomes part of the test's name, so each row needs its own,
                           // made of letters, digits or underscores.
                           return info.param.name;
                         });

// A session whose task is cancelled by the oneshot, as a transport's race would.
rt::Task<void> run_until_cancelled(SessionLink link, rt::OneshotReceiver<bool> cancel,
                                   rt::OneshotSender<bool> ended) {
  // The || operator resumes when one side completes and cancels the other, waiting for that one to
  // unwind as well. The receive has the longest possible limit, so in practice only the test's
  // message or the session's own end decides the race.
  co_await (run_session(std::move(link)) || cancel.receive(std::chrono::milliseconds::max()));
  // Sent after the race is over, so whoever waits for it knows that the session's cleanup has
  // already run.
  ended.send(true);
}

// However the wait for the user ends, the request leaves the shared state: here the session is
// cancelled while it waits.
TEST(SessionApproval, TheRequestGoesWhenTheWaitIsCancelled) {
  // The link is put together by hand instead of with open_link, because the test needs the sending
  // half of the oneshot that cancels the session.
  SessionHarness harness;
  TestPhone phone("Ana's phone");
  // One channel for each direction. The session gets the receiving end of the first and the
  // sending end of the second, and the PhoneLink gets the opposite ends.
  auto [to_session, incoming] = rt::channel<std::string>(kLinkQueueCapacity);
  auto [outgoing, from_session] = rt::channel<std::string>(kLinkQueueCapacity);
  auto [cancel, cancelled] = rt::oneshot<bool>();
  auto [ended_sender, ended] = rt::oneshot<bool>();
  harness.runtime.spawn(run_until_cancelled(
      SessionLink{harness.ctx, Transport::Wifi, std::move(incoming), std::move(outgoing)},
      std::move(cancelled), std::move(ended_sender)));
  PhoneLink link(harness.runtime, std::move(to_session), std::move(from_session), std::move(ended));

  ASSERT_NO_FATAL_FAILURE(ask_to_pair(harness, phone, link));
  const auto request_id = harness.pending_id();
  ASSERT_TRUE(request_id);

  cancel.send(true);
  // The cancellation takes effect on the session's side, so the state is checked only after the
  // session has reported its end.
  ASSERT_TRUE(link.wait_ended());
  EXPECT_FALSE(harness.pending_id()) << "the request stays after its session was cancelled";
  // The withdrawal cannot hang on an answer arriving or on time running out: here neither happens,
  // and the notification must still go.
  EXPECT_EQ(harness.app->withdrawn_ids(), std::vector<std::string>{*request_id});
  EXPECT_TRUE(harness.state->devices().empty());
}

// A phone that leaves while its request waits for the user: the wait ends with the link, the
// request is withdrawn as when the wait runs out, nothing is sent, and an answer that comes
// later pairs nothing. Texts the phone sent before it left change none of that.
TEST(SessionApproval, APhoneThatLeavesWithdrawsItsRequest) {
  // Each pass has its own harness, so the second starts with no request, notification or device
  // from the first.
  for (const bool sends_more : {false, true}) {
    SCOPED_TRACE(sends_more ? "the phone sent another text before it left" : "it just left");
    SessionHarness harness;
    TestPhone phone("Ana's phone");
    auto link = harness.open_link(Transport::Wifi);
    ASSERT_NO_FATAL_FAILURE(ask_to_pair(harness, phone, link));
    const auto request_id = harness.pending_id();
    ASSERT_TRUE(request_id);

    if (sends_more) {
      // This reaches the session while it waits for the user. A valid "pake1" would normally earn
      // a "pake2", and the check below that nothing is received shows that it does not here.
      link.send(phone.pake1(harness.state->current_code()));
    }
    link.close();
    // The session clock stands still: only the link closing can end the wait.
    ASSERT_TRUE(link.wait_ended()) << "the session still waits for the user";
    EXPECT_FALSE(harness.pending_id()) << "the request stays after its phone left";
    EXPECT_TRUE(harness.state->status().pending.empty());
    EXPECT_EQ(harness.app->withdrawn_ids(), std::vector<std::string>{*request_id})
        << "the notification outlived the request";
    EXPECT_FALSE(link.receive()) << "a reply to a phone that left";

    // The id is that of a request already gone. The answer must find nothing to act on and must
    // not bring the phone back as a device.
    harness.state->answer_pending(*request_id, true);
    EXPECT_TRUE(harness.state->devices().empty()) << "a phone that left was paired";
  }
}

// Tests the near side of the limit: the clock stands at 89.999 s when the answer comes, 1 ms
// before the wait would run out, and the phone is still paired.
TEST(SessionApproval, AnAnswerJustBeforeTheLimitStillCounts) {
  SessionHarness harness;
  TestPhone phone;
  auto link = harness.open_link(Transport::Bluetooth);
  start_exchange(harness, phone, link);
  link.send(phone.pake3());
  ASSERT_TRUE(link.receive());
  // The session's wait must have started before the clock moves. Otherwise the full 90 s would
  // still lie ahead and the test would say nothing about the limit.
  harness.clock->wait_for_sleepers(90s);
  harness.clock->advance(90s - 1ms);
  harness.state->answer_pending(*harness.pending_id(), true);
  auto paired = link.receive();
  ASSERT_TRUE(paired);
  EXPECT_TRUE(phone.read_paired(*paired));
}

TEST(SessionApproval, TheUserSeesAndKeepsTheNameAsStoredNotAsSent) {
  SessionHarness harness;
  // The name carries a right-to-left override, a line break and a long tail. The stored form loses
  // the first two, keeps one space before "phone", and is cut to 60 characters: 12 for "Ana's
  // phone " and 48 of the 70 x's.
  TestPhone phone("Ana\u202E's\n phone " + std::string(70, 'x'));
  const std::string stored = "Ana's phone " + std::string(48, 'x');
  auto link = harness.open_link(Transport::Wifi);
  start_exchange(harness, phone, link);
  link.send(phone.pake3());
  ASSERT_TRUE(link.receive());
  // The cleaned name already stands in the notification, so what the user approves is what is
  // stored afterwards.
  EXPECT_EQ(harness.app->notified_names(), std::vector<std::string>{stored});
  harness.state->answer_pending(*harness.pending_id(), true);
  auto paired = link.receive();
  ASSERT_TRUE(paired);
  auto result = phone.read_paired(*paired);
  ASSERT_TRUE(result);
  EXPECT_EQ(harness.state->find_device(result->device_id)->name, stored);
}

// One way the exchange goes wrong: what the phone sends, and the error it gets (none: the link
// just ends).
struct PairingFailure {
  const char* name;
  // Sends everything up to and including the message that breaks the exchange. An ASSERT inside it
  // leaves only the lambda, and the test's own checks still run.
  std::function<void(SessionHarness&, TestPhone&, PhoneLink&)> drive;
  std::optional<std::string> error;
};

// Test names show the case's name, not its bytes.
void PrintTo(const PairingFailure& row, std::ostream* out) {
  *out << row.name;
}

// Builds "pake3" from raw texts, so a row can send a mac or box that is wrong or not even base64,
// which phone.pake3() would not produce.
std::string pake3_text(std::string mac, std::string box) {
  return write_message({{"t", "pake3"}, {"mac", std::move(mac)}, {"box", std::move(box)}});
}

class SessionPairingFailure : public testing::TestWithParam<PairingFailure> {};

// After the row has run, the session must say at most the one expected error, then close the link
// and finish, with no request left for the user.
TEST_P(SessionPairingFailure, EndsTheSessionAndPairsNothing) {
  SessionHarness harness;
  TestPhone phone;
  auto link = harness.open_link(Transport::Wifi);
  GetParam().drive(harness, phone, link);
  if (GetParam().error) {
    auto error = harness.read_next(link, "error");
    ASSERT_TRUE(error) << error.error().message;
    EXPECT_EQ((*error)["code"], *GetParam().error);
  }
  // For rows without an error this is the main check: the phone gets no message at all, only the
  // end of the link.
  EXPECT_FALSE(link.receive()) << "a message after the end";
  EXPECT_TRUE(link.wait_ended());
  EXPECT_FALSE(harness.pending_id());
}

// It has the right length of 32 bytes, so the length check passes and only the check for group
// membership can turn it down.
const Key32 kNotAnElement = [] {
  Key32 bytes;
  bytes.fill(0xff);
  return bytes;
}();

INSTANTIATE_TEST_SUITE_P(
    Rows, SessionPairingFailure,
    testing::Values(
        PairingFailure{
            "ElementNot32Bytes",
            [](SessionHarness&, TestPhone&, PhoneLink& link) {
              // One byte short but valid base64, so the decoding succeeds and the length is what
              // fails.
              link.send(write_message({{"t", "pake1"}, {"T", base64_encode(Bytes(31, 1))}}));
            },
            std::nullopt},
        PairingFailure{
            "ElementNotInTheGroup",
            [](SessionHarness&, TestPhone&, PhoneLink& link) {
              link.send(write_message({{"t", "pake1"}, {"T", base64_encode(kNotAnElement)}}));
            },
            std::nullopt},
        PairingFailure{"Pake3WithoutPake1",
                       [](SessionHarness&, TestPhone&, PhoneLink& link) {
                         // The mac has a plausible length, but no exchange has begun on this link,
                         // so there is nothing to compare it with. The phone gets no "bad_code",
                         // since no code was tried.
                         link.send(pake3_text(base64_encode(Bytes(32, 0)), ""));
                       },
                       std::nullopt},
        PairingFailure{"SecondPake3",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         // pair() carries the exchange through to a paired phone, which uses it
                         // up. A further "pake3" is then out of order, just like one without
                         // "pake1".
                         ASSERT_TRUE(h.pair(phone, link));
                         link.send(phone.pake3());
                       },
                       std::nullopt},
        PairingFailure{"WrongMac",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         // The box is empty too, yet the phone hears "bad_code", while a bad box
                         // alone ends the link silently. So the mac is checked before the box is
                         // looked at.
                         link.send(pake3_text(base64_encode(Bytes(32, 0)), ""));
                       },
                       "bad_code"},
        PairingFailure{"MacNotBase64",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         // A mac that cannot be decoded counts as a wrong mac and gets the same
                         // error, unlike a box that cannot be decoded.
                         link.send(pake3_text("not base64!", ""));
                       },
                       "bad_code"},
        PairingFailure{"CodeOfAnotherExchange",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         // Taken before the second "pake1", so it proves the first exchange. That
                         // second "pake1" replaces the exchange on the session's side, and the old
                         // mac no longer fits although the code was right both times.
                         const std::string pake3 = phone.pake3();
                         link.send(phone.pake1(h.state->current_code()));
                         ASSERT_TRUE(link.receive());
                         link.send(pake3);
                       },
                       "bad_code"},
        PairingFailure{"BoxDoesNotOpen",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         // The mac is the real one, so the session gets past the code check and
                         // fails on the box alone.
                         auto pake3 = nlohmann::json::parse(phone.pake3());
                         link.send(pake3_text(pake3["mac"], base64_encode(Bytes(40, 7))));
                       },
                       std::nullopt},
        PairingFailure{"BoxNotBase64",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         auto pake3 = nlohmann::json::parse(phone.pake3());
                         link.send(pake3_text(pake3["mac"], "%%%%"));
                       },
                       std::nullopt},
        PairingFailure{"BoxHoldsNoPhoneHello",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         // The phone seals this text itself, so the mac is right and the box
                         // opens. What fails is the content, which has a name but no "pk".
                         link.send(phone.pake3(R"({"name":"Ana"})"));
                       },
                       std::nullopt},
        PairingFailure{"KeyNot32Bytes",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         // "AAAA" is valid base64 for three bytes, so the member is present and
                         // decodes, but is too short for a key.
                         link.send(phone.pake3(R"({"name":"Ana","pk":"AAAA"})"));
                       },
                       std::nullopt},
        PairingFailure{"LowOrderKey",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         // The key has the full 32 bytes, so the length check of the row above
                         // does not catch it and the key itself has to be refused.
                         const std::string hello =
                             write_message({{"name", "Ana"}, {"pk", base64_encode(Bytes(32, 0))}});
                         link.send(phone.pake3(hello));
                       },
                       std::nullopt},
        PairingFailure{"WaitingCannotBeQueued",
                       [](SessionHarness& h, TestPhone& phone, PhoneLink& link) {
                         start_exchange(h, phone, link);
                         // Dropped before "pake3" is sent: the session can still read the message
                         // and make the request, but its "waiting" has nowhere to go.
                         link.drop_outgoing();
                         link.send(phone.pake3());
                         ASSERT_TRUE(link.wait_ended());
                         // The request was made, shown, and taken back.
                         EXPECT_EQ(h.app->popovers_shown(), 1);
                       },
                       std::nullopt}),
    [](const testing::TestParamInfo<PairingFailure>& info) { return info.param.name; });

// Five attempts count on one code. A refused one is placed between the fourth and the fifth, where
// counting it by mistake would change the code too early.
TEST(SessionPairingAttempts, EveryPake1CountsButNotWhileRemoteControlIsOff) {
  SessionHarness harness;
  const std::string code = harness.state->current_code();
  TestPhone phone;
  auto link = harness.open_link(Transport::Wifi);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // The same link may start over with a new "pake1". Each gets its own "pake2", and each uses up
    // one attempt even though none goes on to "pake3".
    link.send(phone.pake1(code));
    auto pake2 = link.receive();
    ASSERT_TRUE(pake2);
    EXPECT_TRUE(phone.read_pake2(*pake2)) << "attempt " << attempt;
  }

  harness.state->set_enabled(false);
  // The refusal is tested on a second link because it ends the session. The first link stays open
  // and makes the last attempt.
  auto refused = harness.open_link(Transport::Wifi);
  refused.send(phone.pake1(code));
  auto disabled = harness.read_next(refused, "error");
  ASSERT_TRUE(disabled);
  EXPECT_EQ((*disabled)["code"], "disabled");
  EXPECT_EQ((*disabled)["msg"], phone_error_text(PhoneError::Disabled).msg);
  EXPECT_TRUE(refused.wait_ended());
  harness.state->set_enabled(true);

  // The fifth counted attempt is the last one the code serves.
  EXPECT_EQ(harness.state->current_code(), code);
  link.send(phone.pake1(code));
  auto pake2 = link.receive();
  ASSERT_TRUE(pake2);
  EXPECT_TRUE(phone.read_pake2(*pake2));
  // Four attempts and this one make five, so the code has been replaced, although this last
  // exchange was still answered with the old one.
  EXPECT_NE(harness.state->current_code(), code);
}

}  // namespace
}  // namespace tavrinel::test
