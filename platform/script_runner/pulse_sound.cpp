/*
 * Reads and sets the default sink by driving libpulse's asynchronous calls to completion on the
 * calling thread. Both public functions follow one path: a PulseConnection with a single deadline
 * for all its steps, then the default sink's name, then that sink's details, and for a change the
 * volume and the mute. Each request goes through finish(), which runs the loop until the request
 * ends, while a callback fills a local variable of the waiting function. A step that fails ends
 * the whole call.
 */
#include "platform/script_runner/pulse_sound.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tavrinel::platform {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

// One connection to the server on a main loop of its own, driven by the calling thread.
class PulseConnection {
 public:
  explicit PulseConnection(Deadline deadline) : deadline_(deadline) {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) {
      return;
    }
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Tavrinel Helper");
    if (context_ == nullptr ||
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return;
    }
    // The wait also ends when the connection fails, hence the second look at the state. ready_ is
    // still false meanwhile, so run_until() leaves a broken connection to this condition.
    ready_ = run_until([this] {
               const pa_context_state_t state = pa_context_get_state(context_);
               return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
             }) &&
             pa_context_get_state(context_) == PA_CONTEXT_READY;
  }
  ~PulseConnection() {
    // The context works through the loop's API, so it must go before the loop is freed.
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) {
      pa_mainloop_free(loop_);
    }
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() { return context_; }

  // Runs the loop until `done` holds; false when the deadline passed or the connection broke
  // first.
  template <class Done>
  bool run_until(Done done) {
    while (!done()) {
      if (context_ != nullptr && ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
        return false;
      }
      const auto left = deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return false;
      }
      // The wait is in microseconds and capped at one second, which keeps it within an int: with
      // 2.5 s left, one pass waits at most 1 s and the deadline is checked again.
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<long long>(micros, 1'000'000))) <
              0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

  // Waits for an operation to finish; false when it did not in time.
  bool finish(pa_operation* operation) {
    // libpulse gives no operation when the request could not be made.
    if (operation == nullptr) {
      return false;
    }
    // A cancelled operation ends this wait as well as a completed one, so true does not mean
    // success; callers also check what their callback recorded.
    const bool done = run_until(
        [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
    if (!done) {
      // After the cancel the callback is not called any more. It would otherwise write to a local
      // variable of a caller that has already returned.
      pa_operation_cancel(operation);
    }
    pa_operation_unref(operation);
    return done;
  }

 private:
  Deadline deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

struct SinkAnswer {
  bool found = false;
  pa_cvolume volume{};
  bool muted = false;
};

std::optional<std::string> default_sink_name(PulseConnection& connection) {
  std::optional<std::string> name;
  auto on_info = [](pa_context*, const pa_server_info* info, void* user) {
    auto* out = static_cast<std::optional<std::string>*>(user);
    if (info != nullptr && info->default_sink_name != nullptr) {
      *out = info->default_sink_name;
    }
  };
  if (!connection.finish(pa_context_get_server_info(connection.context(), on_info, &name))) {
    return std::nullopt;
  }
  return name;
}

std::optional<SinkAnswer> sink_info(PulseConnection& connection, const std::string& name) {
  SinkAnswer answer;
  auto on_sink = [](pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* out = static_cast<SinkAnswer*>(user);
    // The callback runs once for the sink and again with eol set and no sink to end the list; only
    // the first sink is kept.
    if (eol == 0 && info != nullptr && !out->found) {
      out->found = true;
      out->volume = info->volume;
      out->muted = info->mute != 0;
    }
  };
  if (!connection.finish(
          pa_context_get_sink_info_by_name(connection.context(), name.c_str(), on_sink, &answer)) ||
      !answer.found) {
    return std::nullopt;
  }
  return answer;
}

// success is a reference because the callback sets it during finish(); passed by value it would
// still be the 0 from before the wait.
bool operation_succeeded(PulseConnection& connection, pa_operation* operation, int& success) {
  return connection.finish(operation) && success != 0;
}

void record_success(pa_context*, int success, void* user) {
  *static_cast<int*>(user) = success;
}

}  // namespace

std::optional<SinkLevels> read_default_sink(std::chrono::milliseconds limit) {
  PulseConnection connection(std::chrono::steady_clock::now() + limit);
  if (!connection.ready()) {
    return std::nullopt;
  }
  const auto name = default_sink_name(connection);
  if (!name) {
    return std::nullopt;
  }
  const auto sink = sink_info(connection, *name);
  if (!sink) {
    return std::nullopt;
  }
  // Rounded to the nearest percent; a sink boosted above the normal volume reports 100.
  const unsigned long long loudest = pa_cvolume_max(&sink->volume);
  // Half the divisor is added before dividing: with PA_VOLUME_NORM at 65536, a loudest channel of
  // 49000 (74.8 percent) gives 4932768 / 65536 = 75.
  const unsigned long long percent = (loudest * 100 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM;
  return SinkLevels{static_cast<std::uint8_t>(std::min<unsigned long long>(percent, 100)),
                    sink->muted};
}

bool set_default_sink(std::uint8_t percent, std::chrono::milliseconds limit) {
  PulseConnection connection(std::chrono::steady_clock::now() + limit);
  if (!connection.ready()) {
    return false;
  }
  const auto name = default_sink_name(connection);
  if (!name) {
    return false;
  }
  const auto sink = sink_info(connection, *name);
  if (!sink) {
    return false;
  }
  const unsigned wanted = std::min<unsigned>(percent, 100);
  // Starts from the sink's own volume for its channel count; the levels are all replaced. For 33
  // percent each becomes (65536 * 33 + 50) / 100 = 21627, which reads back as 33.
  pa_cvolume volume = sink->volume;
  pa_cvolume_set(&volume, volume.channels,
                 static_cast<pa_volume_t>(
                     (static_cast<unsigned long long>(PA_VOLUME_NORM) * wanted + 50) / 100));
  int set_volume = 0;
  int unmuted = 0;
  // The volume is set first, so the sink is not unmuted at its old level. If that fails the mute
  // is left alone; if only the unmuting fails, the new volume stays although the result is false.
  return operation_succeeded(
             connection,
             pa_context_set_sink_volume_by_name(connection.context(), name->c_str(), &volume,
                                                record_success, &set_volume),
             set_volume) &&
         operation_succeeded(connection,
                             pa_context_set_sink_mute_by_name(connection.context(), name->c_str(),
                                                              0, record_success, &unmuted),
                             unmuted);
}

}  // namespace tavrinel::platform
