#include "src/pairing.h"

#include "src/runtime/clock.h"
#include "tests/pairing_test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace tavrinel {
namespace {

using namespace std::chrono_literals;
using testing::TestDir;

// Every call draws bytes the previous calls did not, so each new code differs from the last.
class CountingRandom {
 public:
  void operator()(std::span<std::uint8_t> out) {
    for (auto& b : out) {
      b = static_cast<std::uint8_t>(next_++);
    }
  }

 private:
  unsigned next_ = 0;
};

class AppStateTest : public ::testing::Test {
 protected:
  AppStateTest() : clock_(std::chrono::steady_clock::time_point{} + 1000h) {}

  std::unique_ptr<AppState> make_state(std::vector<Device> devices = {}, DeviceSaver save = {}) {
    return std::make_unique<AppState>(file(), std::move(devices),
                                      options(CountingRandom(), std::move(save)));
  }
  AppStateOptions options(RandomSource random = {}, DeviceSaver save = {}, SaveRetry retry = {}) {
    AppStateOptions options;
    options.clock = &clock_;
    options.random = std::move(random);
    options.save = std::move(save);
    options.save_retry = retry;
    return options;
  }
  std::filesystem::path file() const { return dir_.path() / "data" / "devices.v2.json"; }
  // A file where the data folder should be: no save can write the device file.
  void block_data_folder() {
    std::filesystem::create_directories(dir_.path());
    std::ofstream blocker(dir_.path() / "data");
    blocker << "a file where a folder should be";
  }

  TestDir dir_;
  rt::ManualClock clock_;
};

enum class Op { kAttempt, kNewCode, kCurrent, kStatus, kAddDevice };
enum class Code { kSame, kNew };

struct Step {
  std::chrono::milliseconds wait;  // clock advance before the step
  Op op;
  Code code;  // the code handed out (or shown) compared with the one before
  const char* why;
};

TEST_F(AppStateTest, PairingCodeRotation) {
  const std::vector<std::vector<Step>> scripts = {
      {
          {299'900ms, Op::kAttempt, Code::kSame, "299.9 s old: handed out unchanged"},
          {100ms, Op::kAttempt, Code::kNew, "300.0 s old: replaced before it is handed out"},
          {0ms, Op::kAttempt, Code::kSame, "attempts restarted at 0: second"},
          {0ms, Op::kAttempt, Code::kSame, "third"},
          {0ms, Op::kAttempt, Code::kSame, "fourth"},
          {0ms, Op::kAttempt, Code::kSame, "fifth attempt still gets it"},
          {0ms, Op::kAttempt, Code::kNew, "sixth gets a new one"},
      },
      {
          {0ms, Op::kAttempt, Code::kSame, "first"},
          {0ms, Op::kAttempt, Code::kSame, "second"},
          {0ms, Op::kAttempt, Code::kSame, "third"},
          {0ms, Op::kNewCode, Code::kNew, "new_code after three attempts"},
          {0ms, Op::kAttempt, Code::kSame, "attempts start at 0: first"},
          {0ms, Op::kAttempt, Code::kSame, "second"},
          {0ms, Op::kAttempt, Code::kSame, "third"},
          {0ms, Op::kAttempt, Code::kSame, "fourth"},
          {0ms, Op::kAttempt, Code::kSame, "fifth"},
          {0ms, Op::kAttempt, Code::kNew, "sixth"},
      },
      {
          {0ms, Op::kAttempt, Code::kSame, "first"},
          {0ms, Op::kAttempt, Code::kSame, "second"},
          {0ms, Op::kAddDevice, Code::kNew, "every added phone replaces the code"},
          {0ms, Op::kAttempt, Code::kSame, "attempts start at 0: first"},
          {0ms, Op::kAttempt, Code::kSame, "second"},
          {0ms, Op::kAttempt, Code::kSame, "third"},
          {0ms, Op::kAttempt, Code::kSame, "fourth"},
          {0ms, Op::kAttempt, Code::kSame, "fifth"},
          {0ms, Op::kAttempt, Code::kNew, "sixth"},
      },
      {
          {10'000'000ms, Op::kCurrent, Code::kNew, "an expired code is never handed out"},
          {299'999ms, Op::kStatus, Code::kSame, "not yet expired"},
          {1ms, Op::kStatus, Code::kNew, "the status replaces it at 300 s"},
          {0ms, Op::kAttempt, Code::kSame, "the replacement restarted the attempts"},
      },
  };
  for (const auto& script : scripts) {
    auto state = make_state();
    std::string last = state->current_code();
    for (const Step& step : script) {
      SCOPED_TRACE(step.why);
      clock_.advance(step.wait);
      std::string code;
      switch (step.op) {
        case Op::kAttempt:
          code = state->code_for_attempt();
          break;
        case Op::kNewCode:
          state->new_code();
          code = state->current_code();
          break;
        case Op::kCurrent:
          code = state->current_code();
          break;
        case Op::kStatus:
          code = state->status().code;
          break;
        case Op::kAddDevice:
          state->add_device("phone", "pk");
          code = state->current_code();
          break;
      }
      EXPECT_EQ(code.size(), kCodeLength);
      if (step.code == Code::kSame) {
        EXPECT_EQ(code, last);
      } else {
        EXPECT_NE(code, last);
      }
      last = code;
    }
  }
}

TEST_F(AppStateTest, SecondsLeftCountWholeSecondsOfTheCurrentCode) {
  auto state = make_state();
  const std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>> cases = {
      {0ms, 300}, {12'000ms, 288}, {400ms, 287}, {287'499ms, 0}, {101ms, 300}, {1'000ms, 299},
  };
  for (const auto& [advance, left] : cases) {
    clock_.advance(advance);
    EXPECT_EQ(state->status().secs_left, left) << "after advancing " << advance.count() << " ms";
  }
}

TEST(PairingCode, EveryByteValuePicksOneOfTheThirtyTwoCharactersUniformly) {
  std::map<char, int> counts;
  for (int start = 0; start < 256; start += static_cast<int>(kCodeLength)) {
    const std::string code = generate_code([&](std::span<std::uint8_t> out) {
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(std::min(start + static_cast<int>(i), 255));
      }
    });
    for (std::size_t i = 0; i < code.size() && start + static_cast<int>(i) < 256; ++i) {
      ++counts[code[i]];
    }
  }
  ASSERT_EQ(counts.size(), 32u);
  for (const auto& [c, n] : counts) {
    EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << c;
    EXPECT_EQ(n, 8) << c;
  }
  for (const char banned : std::string_view("ILOU")) {
    EXPECT_EQ(counts.count(banned), 0u);
  }
}

TEST(PairingIds, RandomHexWritesEachByteAsTwoLowercaseDigitsInOrder) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c, 0x01};
  const auto replay = [&](std::span<std::uint8_t> out) {
    std::copy_n(bytes.begin(), out.size(), out.begin());
  };
  EXPECT_EQ(random_hex(6, replay), "000fa0ff5c01");
  EXPECT_EQ(random_hex(2, replay), "000f");
  EXPECT_EQ(random_hex(8).size(), 16u);
}

TEST(PhoneNames, CleanedThenCutToSixtyCharactersWithoutSplittingOne) {
  const std::string ascii61(61, 'a');
  std::string three_bytes60;  // "€" is three bytes
  std::string four_bytes61;   // "📱" is four bytes
  for (int i = 0; i < 60; ++i) {
    three_bytes60 += "€";
  }
  for (int i = 0; i < 61; ++i) {
    four_bytes61 += "\xF0\x9F\x93\xB1";
  }
  std::string controls_between;  // 60 letters with controls between them: nothing is lost
  for (int i = 0; i < 60; ++i) {
    controls_between += "b\x01\xE2\x80\xAE";
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {ascii61, std::string(60, 'a')},
      {three_bytes60, three_bytes60},
      {four_bytes61, four_bytes61.substr(0, 240)},
      {controls_between, std::string(60, 'b')},
      {"Ana\tB\x7f\xC2\x85\xC2\x9F\xC2\xA0x", "AnaB\xC2\xA0x"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9ok\xE2\x80\x8D",
       "ok\xE2\x80\x8D"},
      {"bad\xC3(\xFF", "bad\xEF\xBF\xBD(\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(clean_phone_name(input), expected) << input;
  }
}

TEST_F(AppStateTest, AddingAPhoneReplacesEveryRecordOfItsKeyAndWritesTheWholeList) {
  const Device a{"aaaaaaaaaaaaaaaa", "A", "key-a", 1};
  const Device b{"bbbbbbbbbbbbbbbb", "B", "key-b", 2};
  auto state = make_state({a, b, a});
  const std::string code_before = state->current_code();

  const Device added = state->add_device("A again", "key-a");
  EXPECT_EQ(added.id.size(), 16u);
  EXPECT_EQ(added.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(added.id, a.id);
  EXPECT_EQ(added.name, "A again");
  EXPECT_EQ(added.pk, "key-a");
  EXPECT_EQ(added.last_seen, 1'700'000'000u);
  EXPECT_EQ(state->devices(), (std::vector<Device>{b, added}));
  EXPECT_NE(state->current_code(), code_before);
  EXPECT_FALSE(state->has_device(a.id));
  EXPECT_EQ(state->find_device(added.id), added);
  ASSERT_TRUE(state->flush_saves(60s));
  EXPECT_EQ(load_devices(file().parent_path()), (std::vector<Device>{b, added}));
}

TEST_F(AppStateTest, LastSeenIsZeroWhenTheWallClockIsBefore1970OrUnreadable) {
  auto state = make_state();
  clock_.set_unix_seconds(-5);
  const Device early = state->add_device("early", "k1");
  EXPECT_EQ(early.last_seen, 0u);
  clock_.set_unix_seconds(std::nullopt);
  EXPECT_EQ(state->add_device("unreadable", "k2").last_seen, 0u);
  clock_.set_unix_seconds(1'800'000'000);
  state->touch_device(early.id);
  EXPECT_EQ(state->find_device(early.id)->last_seen, 1'800'000'000u);
  clock_.set_unix_seconds(-1);
  state->touch_device(early.id);
  EXPECT_EQ(state->find_device(early.id)->last_seen, 0u);
}

TEST_F(AppStateTest, TouchAndRemoveWriteTheFileAlsoForAnUnknownId) {
  const Device a{"aaaaaaaaaaaaaaaa", "A", "key-a", 1};
  const Device twin{"aaaaaaaaaaaaaaaa", "A2", "key-a2", 1};
  std::vector<std::vector<Device>> saved;
  auto state = make_state({a, twin},
                          [&](const std::filesystem::path& path, std::span<const Device> devices) {
                            EXPECT_EQ(path, file());
                            saved.emplace_back(devices.begin(), devices.end());
                            return true;
                          });

  // Each save is awaited, so none of them is folded into the next.
  clock_.set_unix_seconds(1'750'000'000);
  state->touch_device(a.id);
  ASSERT_TRUE(state->flush_saves(60s));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0][0].last_seen, 1'750'000'000u) << "the first record with the id";
  EXPECT_EQ(saved[0][1].last_seen, 1u);

  state->touch_device("unknown");
  ASSERT_TRUE(state->flush_saves(60s));
  state->remove_device("unknown");
  ASSERT_TRUE(state->flush_saves(60s));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[2], saved[1]);

  state->remove_device(a.id);
  ASSERT_TRUE(state->flush_saves(60s));
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_TRUE(saved[3].empty()) << "every record with the id goes";
}

// Last contact is kept in whole seconds: a phone back within the same second leaves nothing new
// to write, so its touch writes nothing. The next second writes again, and so does a touch after
// a save that failed.
TEST_F(AppStateTest, ATouchWithinTheSameSecondWritesNothingUnlessTheLastSaveFailed) {
  const Device a{"aaaaaaaaaaaaaaaa", "A", "key-a", 1};
  std::vector<std::uint64_t> saved;  // a's last_seen in each save
  bool disk_full = false;
  // No timer retry in between: only touches write.
  auto state = std::make_unique<AppState>(
      file(), std::vector<Device>{a},
      options(
          CountingRandom(),
          [&](const std::filesystem::path&, std::span<const Device> devices) {
            saved.push_back(devices[0].last_seen);
            return !disk_full;
          },
          SaveRetry{1h, 1h}));
  // Each save is awaited, so none of them is folded into the next.
  const auto touch_at = [&](std::int64_t second) {
    clock_.set_unix_seconds(second);
    state->touch_device(a.id);
    EXPECT_EQ(state->flush_saves(60s), !disk_full);
  };
  touch_at(100);
  touch_at(100);
  touch_at(100);
  EXPECT_EQ(saved, (std::vector<std::uint64_t>{100}));
  touch_at(101);
  EXPECT_EQ(saved, (std::vector<std::uint64_t>{100, 101}));

  disk_full = true;
  touch_at(102);
  disk_full = false;
  touch_at(102);
  touch_at(102);
  EXPECT_EQ(saved, (std::vector<std::uint64_t>{100, 101, 102, 102}));
  EXPECT_EQ(state->find_device(a.id)->last_seen, 102u);
}

TEST_F(AppStateTest, RemovalWakesTheWatchOnlyAfterTheLockIsReleased) {
  const Device a{"aaaaaaaaaaaaaaaa", "A", "key-a", 1};
  auto state = make_state({a});
  AppState* self = state.get();
  std::optional<rt::ChangeReceiver> watcher = state->subscribe_changes();
  EXPECT_FALSE(watcher->has_changed());

  state->set_connection(a.id, kTransportWifi, state->new_link_token());
  state->remove_device(a.id);
  EXPECT_TRUE(watcher->has_changed());
  // A woken session asks at once; the lock is free and the phone is gone from memory, and then
  // from the file.
  std::thread asker([&] { EXPECT_FALSE(self->has_device(a.id)); });
  asker.join();
  ASSERT_TRUE(state->flush_saves(60s));
  EXPECT_TRUE(load_devices(file().parent_path()).empty());
  EXPECT_FALSE(state->status().devices.size());

  // A receiver made now counts the removal as seen; every later removal wakes both, known or not.
  auto later = state->subscribe_changes();
  EXPECT_FALSE(later.has_changed());
  (void)watcher->borrow_and_update();
  state->remove_device("never-paired");
  EXPECT_TRUE(watcher->has_changed());
  EXPECT_TRUE(later.has_changed());
}

// A save that takes its time (a slow disk) in the writer's hands: it stands in the gate until the
// test opens it, and notes what it saved and how many saves ran at once.
class GatedSaves {
 public:
  DeviceSaver saver() {
    return [this](const std::filesystem::path&, std::span<const Device> devices) {
      std::unique_lock lock(mutex_);
      if (std::this_thread::get_id() == caller_) {
        // The old way: the caller itself writes, under the state's lock. Not waited for, so
        // that the test fails instead of hanging.
        on_caller_ = true;
      }
      ++running_;
      most_at_once_ = std::max(most_at_once_, running_);
      changed_.notify_all();
      changed_.wait_for(lock, 60s, [&] { return open_ || on_caller_; });
      saved_.emplace_back(devices.begin(), devices.end());
      --running_;
      return true;
    };
  }
  // Waits until a save stands in the gate.
  bool wait_for_save() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return running_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool saved_on_caller() {
    std::lock_guard lock(mutex_);
    return on_caller_;
  }
  std::vector<std::vector<Device>> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_at_once_;
  }

 private:
  const std::thread::id caller_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool on_caller_ = false;
  int running_ = 0;
  int most_at_once_ = 0;
  std::vector<std::vector<Device>> saved_;
};

// The file is written by the state's own writer, off the caller's thread and the state's lock:
// while a save stands, the state answers at once. Changes made meanwhile fold into one save of
// the newest list, and only one save runs at a time. A quit's flush waits for what is pending.
TEST_F(AppStateTest, SavesRunOffTheLockOneAtATimeAndOnlyTheNewestListWaits) {
  const Device a{"aaaaaaaaaaaaaaaa", "A", "key-a", 1};
  const Device b{"bbbbbbbbbbbbbbbb", "B", "key-b", 2};
  GatedSaves saves;
  auto state = make_state({a, b}, saves.saver());

  clock_.set_unix_seconds(10);
  state->touch_device(a.id);
  ASSERT_FALSE(saves.saved_on_caller()) << "the caller wrote the file itself";
  ASSERT_TRUE(saves.wait_for_save());
  // The first save stands; the state goes on meanwhile.
  for (std::uint64_t t = 11; t < 20; ++t) {
    clock_.set_unix_seconds(static_cast<std::int64_t>(t));
    state->touch_device(b.id);
  }
  const Device c = state->add_device("C", "key-c");
  EXPECT_TRUE(state->has_device(c.id));
  EXPECT_EQ(state->status().devices.size(), 3u);
  EXPECT_FALSE(flush_device_saves(10ms)) << "a flush ended before the standing save";

  saves.open();
  ASSERT_TRUE(flush_device_saves(60s));
  EXPECT_FALSE(saves.saved_on_caller());
  const auto saved = saves.saved();
  ASSERT_EQ(saved.size(), 2u) << "the changes made during a save were not folded into one";
  EXPECT_EQ(saved[0][0].last_seen, 10u);
  EXPECT_EQ(saved[1], state->devices()) << "the newest list was not the one saved last";
  EXPECT_EQ(saves.most_at_once(), 1);
}

// A failed save says so in one line, its flush reports it, and the next change writes the whole
// list again.
TEST_F(AppStateTest, AFailedSaveIsOneLineAndTheNextSaveWritesTheWholeList) {
  block_data_folder();
  auto state = make_state();
  ::testing::internal::CaptureStderr();
  const Device added = state->add_device("A", "key-a");
  EXPECT_FALSE(state->flush_saves(60s)) << "a flush reported a failed save as written";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("cannot save the paired phones: ")) << err;
  EXPECT_TRUE(state->has_device(added.id));

  std::filesystem::remove(dir_.path() / "data");
  state->touch_device(added.id);
  ASSERT_TRUE(state->flush_saves(60s));
  EXPECT_EQ(load_devices(file().parent_path()), state->devices());
}

// A phone paired while the data folder cannot be written, then a quit once it can: the quit
// writes the list again, so the phone is known at the next start. While the folder still cannot
// be written, the quit's own try fails too, in one more line, and reports it.
TEST_F(AppStateTest, AFailedSaveThenAQuitWritesTheListAgain) {
  for (const bool writable_at_quit : {true, false}) {
    SCOPED_TRACE(writable_at_quit ? "writable again at quit" : "still not writable at quit");
    block_data_folder();
    // No timer retry in between: the quit alone has to write.
    auto state = std::make_unique<AppState>(file(), std::vector<Device>{},
                                            options({}, {}, SaveRetry{1h, 1h}));
    ::testing::internal::CaptureStderr();
    const Device added = state->add_device("Ana's phone", "key-a");
    EXPECT_FALSE(state->flush_saves(60s));
    if (writable_at_quit) {
      std::filesystem::remove(dir_.path() / "data");
    }
    EXPECT_EQ(flush_device_saves(60s), writable_at_quit);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), writable_at_quit ? 1 : 2) << err;
    if (writable_at_quit) {
      EXPECT_EQ(load_devices(file().parent_path()), std::vector<Device>{added});
    } else {
      EXPECT_TRUE(std::filesystem::is_regular_file(dir_.path() / "data"));
    }
    state.reset();
    std::filesystem::remove_all(dir_.path() / "data");
  }
}

// A save that keeps failing is tried again on its own, with no change to start it, until it
// writes; a success ends the retries.
TEST_F(AppStateTest, AFailedSaveIsTriedAgainOnATimerUntilItWrites) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<Device>> tries;
  int failures_left = 3;
  auto state = std::make_unique<AppState>(
      file(), std::vector<Device>{},
      options(
          {},
          [&](const std::filesystem::path&, std::span<const Device> devices) {
            std::lock_guard lock(mutex);
            tries.emplace_back(devices.begin(), devices.end());
            changed.notify_all();
            return failures_left-- <= 0;
          },
          SaveRetry{1ms, 4ms}));
  const Device added = state->add_device("A", "key-a");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return tries.size() >= 4; }));
  }
  EXPECT_TRUE(state->flush_saves(60s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(tries.size(), 4u) << "a save that wrote was tried again";
  for (const auto& list : tries) {
    EXPECT_EQ(list, std::vector<Device>{added});
  }
}

TEST_F(AppStateTest, ConnectionsAreHeldByTheLinkThatMadeThemLast) {
  const Device a{"aaaaaaaaaaaaaaaa", "A", "key-a", 11};
  const Device b{"bbbbbbbbbbbbbbbb", "B", "key-b", 22};
  auto state = make_state({a, b});
  const auto rows = [&] { return state->status().devices; };
  const LinkToken wifi = state->new_link_token();
  const LinkToken bluetooth = state->new_link_token();
  EXPECT_NE(wifi, bluetooth);

  EXPECT_EQ(rows(), (std::vector<DeviceRow>{{a.id, "A", false, std::nullopt, 11},
                                            {b.id, "B", false, std::nullopt, 22}}));
  state->set_connection(a.id, kTransportWifi, wifi);
  state->set_connection(a.id, kTransportBluetooth, bluetooth);
  EXPECT_EQ(rows()[0], (DeviceRow{a.id, "A", true, "bluetooth", 11}));
  // The Wi-Fi session of the same phone ends: the Bluetooth link's record stays.
  state->clear_connection(a.id, wifi);
  EXPECT_EQ(rows()[0], (DeviceRow{a.id, "A", true, "bluetooth", 11}));
  state->clear_connection(a.id, bluetooth);
  EXPECT_EQ(rows()[0], (DeviceRow{a.id, "A", false, std::nullopt, 11}));
  state->clear_connection("unknown", wifi);

  // A connection entry under an id that a re-pairing replaced stays until its session clears it.
  state->set_connection(b.id, kTransportWifi, wifi);
  state->add_device("B again", "key-b");
  state->clear_connection(b.id, wifi);
}

TEST_F(AppStateTest, PendingRequestsAreAnsweredOnceAndStayApart) {
  auto state = make_state();
  auto [first_id, first] = state->add_pending("Same name");
  auto [second_id, second] = state->add_pending("Same name");
  EXPECT_NE(first_id, second_id);
  EXPECT_EQ(first_id.size(), 12u);
  EXPECT_EQ(state->pending_name(first_id), "Same name");
  EXPECT_EQ(state->pending_name("unknown"), std::nullopt);
  EXPECT_EQ(state->status().pending,
            (std::vector<PendingRow>{{first_id, "Same name"}, {second_id, "Same name"}}));

  state->answer_pending(first_id, true);
  EXPECT_EQ(first.try_receive(), true);
  EXPECT_EQ(state->pending_name(first_id), std::nullopt);
  EXPECT_FALSE(second.is_closed()) << "the other request still waits";
  EXPECT_EQ(second.try_receive(), std::nullopt);

  state->answer_pending("unknown", true);
  state->answer_pending(first_id, false);
  EXPECT_EQ(state->status().pending.size(), 1u);

  state->remove_pending(second_id);
  EXPECT_TRUE(second.is_closed()) << "a removed request counts as a denial";
  EXPECT_TRUE(state->status().pending.empty());

  // An answer whose waiting side is gone is dropped without a fuss.
  auto [gone_id, gone] = state->add_pending(std::string(70, 'x'));
  EXPECT_EQ(state->pending_name(gone_id), std::string(60, 'x'));
  { auto dropped = std::move(gone); }
  state->answer_pending(gone_id, false);
  EXPECT_TRUE(state->status().pending.empty());
}

TEST_F(AppStateTest, AnsweringAnIdHeldByTwoRequestsAnswersTheFirstAndClosesTheOther) {
  // A random source that repeats makes two requests with one id.
  auto state = std::make_unique<AppState>(
      file(), std::vector<Device>{},
      options([](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0x42); }));
  auto [id1, r1] = state->add_pending("one");
  auto [id2, r2] = state->add_pending("two");
  ASSERT_EQ(id1, id2);
  EXPECT_EQ(state->pending_name(id1), "one");
  state->answer_pending(id1, false);
  EXPECT_EQ(r1.try_receive(), false);
  EXPECT_TRUE(r2.is_closed());
  EXPECT_TRUE(state->status().pending.empty());
}

TEST_F(AppStateTest, SwitchesAndBluetoothStatus) {
  auto state = make_state();
  PairingStatus status = state->status();
  EXPECT_TRUE(status.enabled && status.wifi_enabled && status.ble_enabled && status.apps_enabled);
  EXPECT_EQ(ble_status_word(status.ble_status), "starting");

  state->set_enabled(false);
  state->set_wifi_enabled(false);
  state->set_apps_enabled(false);
  state->set_ble(false, BleStatus::kDenied);
  status = state->status();
  EXPECT_FALSE(status.enabled || status.wifi_enabled || status.ble_enabled || status.apps_enabled);
  EXPECT_FALSE(state->enabled() || state->wifi_enabled() || state->ble_enabled() ||
               state->apps_enabled());
  EXPECT_EQ(state->ble_status(), BleStatus::kDenied);

  const std::vector<std::pair<BleStatus, std::string_view>> words = {
      {BleStatus::kOn, "on"},
      {BleStatus::kOff, "off"},
      {BleStatus::kUnavailable, "unavailable"},
      {BleStatus::kDenied, "denied"},
  };
  for (const auto& [word, text] : words) {
    state->set_ble_status(word);
    EXPECT_EQ(ble_status_word(state->status().ble_status), text);
  }
  state->set_ble_enabled(true);
  EXPECT_TRUE(state->ble_enabled());
}

// Many threads at once: every operation stays whole and the file ends as the list in memory.
TEST_F(AppStateTest, ConcurrentUseKeepsTheListAndTheFileConsistent) {
  auto state = std::make_unique<AppState>(file(), std::vector<Device>{}, options());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const Device d = state->add_device("phone", "key-" + std::to_string(t * 100 + i % 5));
        state->set_connection(d.id, kTransportWifi, state->new_link_token());
        (void)state->code_for_attempt();
        auto [id, answer] = state->add_pending("phone");
        state->answer_pending(id, true);
        state->touch_device(d.id);
        if (i % 3 == 0) {
          state->remove_device(d.id);
        }
        (void)state->status();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(state->flush_saves(60s));
  const auto devices = state->devices();
  std::set<std::string> keys;
  for (const auto& d : devices) {
    EXPECT_TRUE(keys.insert(d.pk).second) << "one record per key";
  }
  EXPECT_EQ(load_devices(file().parent_path()), devices);
}

}  // namespace
}  // namespace tavrinel
