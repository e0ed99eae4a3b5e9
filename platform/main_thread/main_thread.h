#pragma once

// Running work on the main thread. `run_on_main` runs a job at once when called on the main
// thread and otherwise queues it, first in first out, for the main thread's loop. It fails only
// when the loop has ended; the job is then dropped unrun.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavrinel::platform {

// A job for the main thread: callable once, move-only, so it can own what it works on.
class MainJob {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, MainJob>>>
  MainJob(F job) : job_(std::make_unique<Holder<F>>(std::move(job))) {}

  void operator()() { job_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Holder final : Base {
    explicit Holder(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> job_;
};

class MainThread {
 public:
  virtual ~MainThread() = default;

  // Runs `job` at once on the main thread, else queues it for the main loop. False when the loop
  // has ended (the job is dropped).
  virtual bool run_on_main(MainJob job) = 0;
};

// The process's own main loop: whoever calls `run` becomes the main thread until `quit`.
class MainLoop final : public MainThread {
 public:
  bool run_on_main(MainJob job) override;

  // Runs queued jobs on the calling thread, in order, until `quit`. Called once; a second call
  // returns at once. Jobs must not throw: an exception that escapes one ends the loop and leaves
  // `run` with it.
  void run();
  // Ends the loop: `run` returns after the job it is running, jobs still queued are dropped and
  // every later `run_on_main` fails. Callable from any thread, also before `run`.
  void quit();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<MainJob> jobs_;
  std::thread::id main_thread_;
  bool running_ = false;
  bool ended_ = false;
};

}  // namespace tavrinel::platform
