/*
 * Runs the input thread's loop on the fake platform and checks which events it applies itself and
 * which it hands to the main thread. Most tests fill and close the queue first and run the loop on
 * the test's own thread, so it ends by itself and the record is complete on return. The two that
 * need the loop running alongside the test start a real thread. The mode of the fake main thread
 * decides whether a hand-off runs, fails or stalls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/input_fixture.h"

namespace tavrinel {
namespace {

using platform::FakeMainThread;
using platform::KeyboardEvent;
using platform::MouseEvent;
using platform::PostedEvent;
using Kind = InputKey::Kind;
using std::chrono::hours;
using std::chrono::milliseconds;

// How long a test waits for another thread's event: a safety limit that only a hang reaches.
constexpr std::chrono::seconds kEventWait{60};

InputEvent move(std::int32_t dx) {
  return {InputEvent::Move{dx, 0}};
}
InputEvent character_key(char32_t c) {
  return {InputEvent::Key{InputKey::character(c)}};
}

// Short names for what the recorder saw: "move N", "down N", "up N", "media".
std::vector<std::string> seen(const std::vector<PostedEvent>& events) {
  std::vector<std::string> out;
  for (const PostedEvent& event : events) {
    if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
      out.push_back("move " + std::to_string(mouse->delta_x));
    } else if (const auto* key = std::get_if<KeyboardEvent>(&event)) {
      out.push_back((key->down ? "down " : "up ") + std::to_string(key->key_code));
    } else {
      out.push_back("other");
    }
  }
  return out;
}

class InputThreadTest : public InputFixture {
 protected:
  // Queues the events, closes the queue and runs the input thread's loop until it ends.
  void run(std::vector<InputEvent> events, InputPlatform platform) {
    // Closing the only sender is what ends the loop: the queued events are still delivered, then
    // run_input_thread returns.
    auto [sender, receiver] = input_queue();
    for (InputEvent& event : events) {
      ASSERT_TRUE(sender.send(std::move(event)));
    }
    { auto closed = std::move(sender); }
    run_input_thread(std::move(receiver), std::move(platform));
  }
  void run(std::vector<InputEvent> events) { run(std::move(events), make_platform()); }
};

TEST_F(InputThreadTest, CharacterKeysGoToTheMainThreadWithAFreshInjector) {
  run({move(1),
       character_key(U'c'),
       {InputEvent::Key{InputKey::named(Kind::Return)}},
       {InputEvent::Combo{{InputKey::named(Kind::Meta)}, InputKey::character(U'v')}},
       {InputEvent::Combo{{InputKey::character(U'a')}, InputKey::named(Kind::Tab)}},
       move(2)});
  // A character anywhere in the event, even as a modifier, sends it to the main thread, so c, Meta
  // with v, and a with Tab make three hand-offs, while Return stays on the input thread. The order
  // holds because the thread waits for each hand-off before it takes the next event.
  const std::vector<std::string> expected{"move 1",  "down 8", "up 8", "down 36", "up 36",
                                          "down 55", "down 9", "up 9", "up 55",   "down 0",
                                          "down 48", "up 48",  "up 0", "move 2"};
  EXPECT_EQ(seen(recorder->events()), expected);
  EXPECT_EQ(main_thread->offered(), 3u);
  // The input thread's injector, then one fresh injector per hand-off.
  EXPECT_EQ(recorder->sources_made().size(), 4u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(InputThreadTest, FailingDispatchDropsTheEventWithoutWaiting) {
  main_thread->set_mode(FakeMainThread::Mode::Fail);
  InputPlatform platform = make_platform();
  platform.hand_off_limit = hours(24);  // a wait would hang the test
  run({character_key(U'c'), move(5)}, platform);
  EXPECT_EQ(seen(recorder->events()), std::vector<std::string>{"move 5"});
  EXPECT_EQ(main_thread->offered(), 1u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(InputThreadTest, StalledHandOffLetsTheThreadGoOnAfterTheLimit) {
  main_thread->set_mode(FakeMainThread::Mode::Stall);
  InputPlatform platform = make_platform();
  // The main thread never runs the work by itself here, so only this limit lets the loop reach the
  // move.
  platform.hand_off_limit = milliseconds(5);
  run({character_key(U'c'), move(5)}, platform);
  EXPECT_EQ(seen(recorder->events()), std::vector<std::string>{"move 5"});
  // The handed-off event may still run later.
  main_thread->run_stalled();
  // The loop has already returned when the stalled work runs, so a hand-off must own everything it
  // uses, including its event and platform.
  EXPECT_EQ(seen(recorder->events()), (std::vector<std::string>{"move 5", "down 8", "up 8"}));
}

TEST_F(InputThreadTest, HandOffDroppedUnrunEndsTheWaitAtOnce) {
  main_thread->set_mode(FakeMainThread::Mode::Stall);
  InputPlatform platform = make_platform();
  platform.hand_off_limit = hours(24);
  auto [sender, receiver] = input_queue();
  // The loop needs its own thread, because the test has to act while the loop is waiting for the
  // hand-off.
  std::thread thread(run_input_thread, std::move(receiver), platform);
  ASSERT_TRUE(sender.send(character_key(U'c')));
  // Without this wait the drop could come before the hand-off was offered, and the loop would then
  // wait out the 24 hours.
  ASSERT_TRUE(main_thread->wait_offered(1, kEventWait));
  main_thread->drop_stalled();
  ASSERT_TRUE(sender.send(move(3)));
  { auto closed = std::move(sender); }
  thread.join();
  EXPECT_EQ(seen(recorder->events()), std::vector<std::string>{"move 3"});
}

TEST_F(InputThreadTest, FailedEventsWriteOneLineAndTheLoopGoesOn) {
  // The move fails on the input thread and the c key, code 8, on the main thread, so the two lines
  // show that both paths report their errors.
  recorder->refuse_events([](const PostedEvent& event) {
    const auto* mouse = std::get_if<MouseEvent>(&event);
    const auto* key = std::get_if<KeyboardEvent>(&event);
    return (mouse != nullptr && mouse->delta_x == 1) || (key != nullptr && key->key_code == 8);
  });
  run({move(1), character_key(U'c'), move(2)});
  EXPECT_EQ(seen(recorder->events()), std::vector<std::string>{"move 2"});
  const std::vector<std::string> expected{
      "input error: Simulate(\"failed creating event to move the mouse\")",
      "input error: Simulate(\"failed creating event to press the key\")"};
  EXPECT_EQ(lines(), expected);
}

TEST_F(InputThreadTest, InjectorThatCannotBeMadeDropsTheEventSilentlyAndIsTriedAgain) {
  recorder->refuse_sources(2);  // the input thread's first try, then the first hand-off's
  // The first move and c use up the two refusals and are lost. The second move makes the input
  // thread try again, and v gets a new injector anyway, so both go through.
  run({move(1), character_key(U'c'), move(2), character_key(U'v')});
  EXPECT_EQ(seen(recorder->events()), (std::vector<std::string>{"move 2", "down 9", "up 9"}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(InputThreadTest, ClosingTheQueueReleasesKeysTheInjectorStillHolds) {
  bool refused_once = false;
  recorder->refuse_events([&refused_once](const PostedEvent& event) {
    const auto* key = std::get_if<KeyboardEvent>(&event);
    // Only the first release of Escape, code 53, is refused. The injector goes on counting the key
    // as held and releases it when the loop ends, which is why "up 53" comes after the move. A
    // lasting refusal would block that release too.
    if (key != nullptr && !key->down && key->key_code == 53 && !refused_once) {
      refused_once = true;
      return true;
    }
    return false;
  });
  run({{InputEvent::Key{InputKey::named(Kind::Escape)}}, move(1)});
  EXPECT_EQ(seen(recorder->events()), (std::vector<std::string>{"down 53", "move 1", "up 53"}));
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "input error: Simulate(\"failed creating event to release the key\")"});
}

TEST_F(InputThreadTest, StartsDetachedAndRunsUntilTheQueueCloses) {
  auto [sender, receiver] = input_queue();
  ASSERT_TRUE(start_input_thread(std::move(receiver), make_platform()));
  ASSERT_TRUE(sender.send(move(4)));
  { auto closed = std::move(sender); }
  // A detached thread can't be joined, so the recorder is the only sign that the event was
  // handled.
  ASSERT_TRUE(recorder->wait_for_events(1, kEventWait));
  EXPECT_EQ(seen(recorder->events()), std::vector<std::string>{"move 4"});
}

}  // namespace
}  // namespace tavrinel
