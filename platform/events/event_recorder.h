#pragma once

// A test double of the event poster: it posts nothing and records every event, in order, with
// the pauses the caller reports through `pause`. It can be told to refuse sources or events.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/events/event_poster.h"

namespace tavrinel::platform {

struct RecordedPause {
  std::chrono::milliseconds duration{0};
  friend bool operator==(const RecordedPause&, const RecordedPause&) = default;
};

using PostedEvent = std::variant<MouseEvent, ScrollEvent, KeyboardEvent, SystemDefinedEvent>;
using RecordedEntry =
    std::variant<MouseEvent, ScrollEvent, KeyboardEvent, SystemDefinedEvent, RecordedPause>;

class EventRecorder final : public EventPoster {
 public:
  std::unique_ptr<EventSource> create_source(EventSourceState state) override;

  // A pause the code under test would have slept; recorded in line with the events.
  void pause(std::chrono::milliseconds duration);

  // The next `count` calls of `create_source` fail.
  void refuse_sources(std::size_t count);
  // Every later event for which `refuse` returns true is not created (its post returns false).
  void refuse_events(std::function<bool(const PostedEvent&)> refuse);

  std::vector<RecordedEntry> entries() const;
  // Only the events, without the pauses.
  std::vector<PostedEvent> events() const;
  // Waits until at least `count` events were recorded, or `limit` has passed; true when they were.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds limit) const;
  // The state table of every source made, in order.
  std::vector<EventSourceState> sources_made() const;
  void clear();

 private:
  class Source;
  bool record(PostedEvent event);

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<RecordedEntry> entries_;
  std::size_t event_count_ = 0;
  std::vector<EventSourceState> sources_;
  std::size_t refuse_sources_ = 0;
  std::function<bool(const PostedEvent&)> refuse_events_;
};

}  // namespace tavrinel::platform
