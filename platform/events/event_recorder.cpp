/*
 * Keeps posted events in memory, in order, in place of sending them to a system. Each source
 * forwards its events to the one recorder that made it, so events from several sources land in a
 * single list, with pauses between them. One mutex guards that list, the counters and the refusal
 * settings, so threads can post while another waits or reads copies.
 */
#include "platform/events/event_recorder.h"

namespace tavrinel::platform {

class EventRecorder::Source final : public EventSource {
 public:
  explicit Source(EventRecorder& recorder) : recorder_(recorder) {}

  bool post_mouse(const MouseEvent& event) override { return recorder_.record(event); }
  bool post_scroll(const ScrollEvent& event) override { return recorder_.record(event); }
  bool post_keyboard(const KeyboardEvent& event) override { return recorder_.record(event); }
  bool post_system_defined(const SystemDefinedEvent& event) override {
    return recorder_.record(event);
  }

 private:
  // A plain reference, so the recorder must outlive every source it hands out.
  EventRecorder& recorder_;
};

std::unique_ptr<EventSource> EventRecorder::create_source(EventSourceState state) {
  std::lock_guard lock(mutex_);
  // After refuse_sources(2) the next two calls return nullptr and the third succeeds; refused
  // calls leave no trace in sources_.
  if (refuse_sources_ > 0) {
    --refuse_sources_;
    return nullptr;
  }
  sources_.push_back(state);
  return std::make_unique<Source>(*this);
}

void EventRecorder::pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(RecordedPause{duration});
}

void EventRecorder::refuse_sources(std::size_t count) {
  std::lock_guard lock(mutex_);
  refuse_sources_ = count;
}

void EventRecorder::refuse_events(std::function<bool(const PostedEvent&)> refuse) {
  std::lock_guard lock(mutex_);
  refuse_events_ = std::move(refuse);
}

bool EventRecorder::record(PostedEvent event) {
  std::lock_guard lock(mutex_);
  // The predicate runs with mutex_ held, so it must not call back into the recorder.
  if (refuse_events_ && refuse_events_(event)) {
    return false;
  }
  // Unwraps the event's variant to store its alternative directly in the wider entry variant.
  std::visit([this](auto& e) { entries_.emplace_back(std::move(e)); }, event);
  ++event_count_;
  recorded_.notify_all();
  return true;
}

std::vector<RecordedEntry> EventRecorder::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<PostedEvent> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  std::vector<PostedEvent> events;
  for (const RecordedEntry& entry : entries_) {
    std::visit(
        [&events](const auto& e) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, RecordedPause>) {
            events.emplace_back(e);
          }
        },
        entry);
  }
  return events;
}

bool EventRecorder::wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Waiting releases the mutex, letting record() proceed; pauses don't count towards the total.
  return recorded_.wait_for(lock, limit, [&] { return event_count_ >= count; });
}

std::vector<EventSourceState> EventRecorder::sources_made() const {
  std::lock_guard lock(mutex_);
  return sources_;
}

// Refusal settings survive a clear.
void EventRecorder::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  event_count_ = 0;
  sources_.clear();
}

}  // namespace tavrinel::platform
