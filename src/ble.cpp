#include "src/ble.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <random>
#include <variant>

#include "src/pairing.h"
#include "src/runtime/panic.h"
#include "src/runtime/sleep.h"
#include "src/utf8_text.h"

namespace tavrinel {

void detail::report_failed_operation(std::exception_ptr error) {
  if (!error) {
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() != boost::asio::error::operation_aborted) {
      report_escaped_exception(error);
    }
  } catch (...) {
    report_escaped_exception(error);
  }
}

namespace {

using vesselink::BleEvent;
namespace cb = platform::cb;

constexpr std::size_t kEventQueueCapacity = 256;
constexpr std::size_t kLocalNameCharacters = 20;
constexpr std::chrono::milliseconds kNotifyAnswerMargin{250};

std::string_view on_off(bool on) {
  return on ? "on" : "off";
}

std::string_view true_false(bool value) {
  return value ? "true" : "false";
}

class BleServiceTask {
 public:
  BleServiceTask(std::shared_ptr<const SessionContext> ctx, rt::Receiver<bool> control,
                 BleServiceOptions options)
      : ctx_(std::move(ctx)),
        control_(std::move(control)),
        options_(std::move(options)),
        local_name_(ble_local_name(ctx_->name)),
        random_(std::random_device{}()) {}

  rt::Task<void> run() {
    const bool wanted = co_await start_gate();
    if (!wanted) {
      co_return;
    }
    const bool ready = co_await set_up();
    if (!ready) {
      co_return;
    }
    co_await main_loop();
  }

 private:
  // Nothing of Bluetooth LE is touched until the user allows it. False when every sender of
  // `BleControl` is gone first.
  rt::Task<bool> start_gate() {
    if (ctx_->app_state->ble_enabled()) {
      co_return true;
    }
    for (;;) {
      std::optional<bool> wanted = co_await control_.receive();
      if (!wanted) {
        co_return false;
      }
      if (*wanted) {
        ctx_->app_state->set_ble_enabled(true);
        co_return true;
      }
    }
  }

  // The process's own host is chosen here, after the start gate: choosing it connects to the
  // system bus and looks for BlueZ. It runs on the blocking pool, where the bounded wait for
  // the bus holds no task of the run time.
  rt::Task<vesselink::Host*> find_host() {
    if (options_.host) {
      co_return options_.host;
    }
    const auto process_host = [] { return &vesselink::Host::process(); };
    if (!ctx_->blocking) {
      co_return process_host();
    }
    const std::optional<vesselink::Host*> found = co_await ctx_->blocking->run(process_host);
    co_return found.value_or(nullptr);
  }

  rt::Task<bool> set_up() {
    host_ = co_await find_host();
    if (!host_) {
      const vesselink::VesselinkError unreachable(vesselink::VesselinkErrorKind::ChannelError,
                                                  std::string(vesselink::kChannelClosed));
      options_.log("bluetooth unavailable: " + unreachable.display());
      ctx_->app_state->set_ble_status(BleStatus::kUnavailable);
      co_return false;
    }
    auto [events_tx, events_rx] = rt::channel<BleEvent>(kEventQueueCapacity);
    events_.emplace(std::move(events_rx));
    auto made = vesselink::Peripheral::create(std::move(events_tx), *host_);
    if (!made.ok()) {
      options_.log("bluetooth unavailable: " + made.error().display());
      ctx_->app_state->set_ble_status(BleStatus::kUnavailable);
      co_return false;
    }
    peripheral_.emplace(std::move(made.value()));

    for (int attempt = 0; attempt < options_.timings.power_tries; ++attempt) {
      const std::optional<bool> answer = co_await check_power();
      if (answer.value_or(false)) {
        powered_ = true;
        break;
      }
      co_await rt::sleep_for(options_.timings.power_pause);
    }

    const vesselink::GattService service = ble_gatt_service();
    auto adding = peripheral_->add_service(service);
    auto added = co_await with_ble_timeout<void>("add service", std::move(adding),
                                                 options_.timings.operation_limit, options_.log);
    if (!added) {
      ctx_->app_state->set_ble_status(BleStatus::kUnavailable);
      co_return false;
    }
    if (!added->ok()) {
      options_.log("bluetooth service failed: " + added->error().display());
      ctx_->app_state->set_ble_status(BleStatus::kUnavailable);
      co_return false;
    }

    advertising_ = false;
    allowed_ = ctx_->app_state->ble_enabled();
    auto [notify_tx, notify_rx] = rt::channel<BleOutgoing>(kBleNotifyQueueCapacity);
    notify_.emplace(std::move(notify_rx));
    const auto executor = co_await boost::asio::this_coro::executor;
    links_.emplace(executor, ctx_, std::move(notify_tx), options_.run, options_.log);

    co_await apply_advertising();
    apply_status();
    options_.log(std::string("[ble] ready: powered=") + std::string(true_false(powered_)) +
                 " allowed=" + std::string(true_false(authorized())) +
                 " advertising=" + std::string(true_false(advertising_)));
    co_return true;
  }

  // One pass per source that is ready; when several are, a random one goes first. The queues
  // poke one wake-up and the tick is an alarm on it, so waiting races nothing.
  rt::Task<void> main_loop() {
    next_tick_ = std::chrono::steady_clock::now();
    const auto wake = std::make_shared<rt::WakeUp>();
    events_->notify_on(wake);
    notify_->notify_on(wake);
    control_.notify_on(wake);
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    const std::unique_ptr<SessionAlarm> tick = system_session_clock()->alarm(executor, wake);
    for (;;) {
      if (co_await handle_one_ready()) {
        continue;
      }
      tick->set(next_tick_);
      if (!wake->try_take()) {
        co_await wake->wait();
      }
    }
  }

  // Looks at the four sources without waiting, from a randomly chosen one on; handles the first
  // that has something (a queue that closed counts once). False when none has.
  rt::Task<bool> handle_one_ready() {
    const int first = std::uniform_int_distribution<int>(0, 3)(random_);
    for (int i = 0; i < 4; ++i) {
      switch ((first + i) % 4) {
        case 0:
          if (!deferred_.empty()) {
            BleEvent event = std::move(deferred_.front());
            deferred_.pop_front();
            co_await handle_event(std::move(event));
            co_return true;
          }
          if (auto event = events_->try_receive()) {
            co_await handle_event(std::move(event));
            co_return true;
          }
          if (events_open_ && events_->is_closed()) {
            co_await handle_event(std::nullopt);
            co_return true;
          }
          break;
        case 1:
          if (auto item = notify_->try_receive()) {
            co_await handle_outgoing(std::move(item));
            co_return true;
          }
          break;
        case 2:
          if (auto wanted = control_.try_receive()) {
            co_await handle_control(wanted);
            co_return true;
          }
          if (control_open_ && control_.is_closed()) {
            co_await handle_control(std::nullopt);
            co_return true;
          }
          break;
        default:
          if (std::chrono::steady_clock::now() >= next_tick_) {
            co_await handle_tick();
            co_return true;
          }
          break;
      }
    }
    co_return false;
  }

  rt::Task<void> handle_event(std::optional<BleEvent> event) {
    if (!event) {
      events_open_ = false;
      co_return;
    }
    if (auto* state = std::get_if<BleEvent::StateUpdate>(&event->kind)) {
      options_.log("[ble] radio " + std::string(on_off(state->powered)));
      powered_ = state->powered;
      co_await apply_advertising();
      apply_status();
    } else if (auto* subscription = std::get_if<BleEvent::SubscriptionUpdate>(&event->kind)) {
      links_->on_subscription(*subscription);
    } else if (auto* read = std::get_if<BleEvent::ReadRequest>(&event->kind)) {
      links_->on_read(*read);
    } else if (auto* write = std::get_if<BleEvent::WriteRequest>(&event->kind)) {
      links_->on_write(*write, allowed_);
    } else {
      // The system dropped the advertisement: it runs no more, and the rule starts it again
      // when it should run.
      options_.log("[ble] advertising stopped");
      advertising_ = false;
      co_await apply_advertising();
      apply_status();
    }
  }

  // While a chunk waits for room in the system's transmit queue: reads and writes are answered
  // at once, since the system reports room only after the request it holds is answered; the
  // writes and every other event are kept, in order, for after the message.
  void take_events_meanwhile() {
    while (deferred_.size() < kEventQueueCapacity) {
      std::optional<BleEvent> event = events_->try_receive();
      if (!event) {
        return;
      }
      if (auto* read = std::get_if<BleEvent::ReadRequest>(&event->kind)) {
        links_->on_read(*read);
        continue;
      }
      if (auto* write = std::get_if<BleEvent::WriteRequest>(&event->kind)) {
        write->responder.send(vesselink::AttResult::Success);
      }
      deferred_.push_back(std::move(*event));
    }
  }

  // Notifies one message of a link, chunk by chunk; the first failure closes the link.
  rt::Task<void> handle_outgoing(std::optional<BleOutgoing> item) {
    if (!item || !links_->contains(item->link_id)) {
      co_return;
    }
    std::vector<BleBytes> chunks = notification_chunks(item->link_id, item->text);
    const std::chrono::milliseconds limit = options_.timings.operation_limit;
    // The package stops offering a chunk a little before this wait ends, so that its answer is
    // here in time: a chunk given up on here is never sent later.
    const std::chrono::milliseconds answer_margin = std::min(limit / 4, kNotifyAnswerMargin);
    for (BleBytes& chunk : chunks) {
      const auto give_up_at = std::chrono::steady_clock::now() + limit - answer_margin;
      auto update =
          peripheral_->update_characteristic(ble_notify_uuid(), std::move(chunk), give_up_at);
      const auto wake = std::make_shared<rt::WakeUp>();
      events_->notify_on(wake);
      std::function<void()> meanwhile = [this] { take_events_meanwhile(); };
      auto sent = co_await with_ble_timeout<void>("notify", std::move(update), limit, options_.log,
                                                  wake, std::move(meanwhile));
      if (sent && !sent->ok() && sent->error().message == vesselink::kTimeoutWaiting) {
        // The package gave up on the chunk at the limit it was given: a time-out like ours.
        options_.log("[ble] notify timed out");
      }
      if (!sent || !sent->ok()) {
        options_.log("[ble] link " + link_id_text(item->link_id) + ": notify failed, closing");
        links_->drop(item->link_id);
        co_return;
      }
      co_await rt::sleep_for(options_.timings.notify_pause);
    }
  }

  rt::Task<void> handle_control(std::optional<bool> wanted) {
    if (!wanted) {
      control_open_ = false;
      co_return;
    }
    allowed_ = *wanted;
    ctx_->app_state->set_ble_enabled(*wanted);
    co_await apply_advertising();
    apply_status();
  }

  rt::Task<void> handle_tick() {
    next_tick_ += options_.timings.tick;
    const std::optional<bool> answer = co_await check_power();
    if (!answer) {
      co_return;
    }
    if (*answer != powered_) {
      options_.log("[ble] radio " + std::string(on_off(*answer)));
      powered_ = *answer;
      co_await apply_advertising();
      apply_status();
    } else if (powered_ && allowed_ && !advertising_) {
      co_await apply_advertising();
      apply_status();
    }
  }

  // The radio's power; false after an error, nothing after a time-out.
  rt::Task<std::optional<bool>> check_power() {
    auto asking = peripheral_->is_powered();
    auto answer = co_await with_ble_timeout<bool>("power check", std::move(asking),
                                                  options_.timings.operation_limit, options_.log);
    if (!answer) {
      co_return std::nullopt;
    }
    co_return answer->ok() && answer->value();
  }

  // Brings advertising in line with `allowed` and `powered`. After a start that failed or timed
  // out the system may still advertise, so that state counts as unknown: it is stopped before a
  // retry and whenever advertising should be off.
  rt::Task<void> apply_advertising() {
    if (allowed_ && powered_) {
      if (advertising_) {
        co_return;
      }
      if (advertising_unknown_) {
        co_await stop_advertising();
      }
      std::vector<vesselink::Uuid> uuids{ble_service_uuid()};
      auto starting = peripheral_->start_advertising(local_name_, std::move(uuids));
      auto started = co_await with_ble_timeout<void>(
          "start advertising", std::move(starting), options_.timings.operation_limit, options_.log);
      advertising_ = started && started->ok();
      advertising_unknown_ = !advertising_;
      co_return;
    }
    if (advertising_ || advertising_unknown_) {
      co_await stop_advertising();
    }
  }

  rt::Task<void> stop_advertising() {
    auto stopping = peripheral_->stop_advertising();
    auto stopped = co_await with_ble_timeout<void>("stop advertising", std::move(stopping),
                                                   options_.timings.operation_limit, options_.log);
    advertising_ = false;
    advertising_unknown_ = !(stopped && stopped->ok());
  }

  void apply_status() {
    BleStatus word;
    if (allowed_ && powered_) {
      word = advertising_ ? BleStatus::kOn : BleStatus::kUnavailable;
    } else {
      links_->drop_all();
      word = powered_ ? BleStatus::kOn : authorized() ? BleStatus::kOff : BleStatus::kDenied;
    }
    ctx_->app_state->set_ble_status(word);
  }

  bool authorized() const {
    return host_->system()->authorization() == cb::Authorization::AllowedAlways;
  }

  std::shared_ptr<const SessionContext> ctx_;
  rt::Receiver<bool> control_;
  BleServiceOptions options_;
  vesselink::Host* host_ = nullptr;
  std::string local_name_;
  std::minstd_rand random_;

  std::optional<rt::Receiver<BleEvent>> events_;
  // Events taken while a chunk waited for room, handled before the events queue.
  std::deque<BleEvent> deferred_;
  std::optional<vesselink::Peripheral> peripheral_;
  std::optional<rt::Receiver<BleOutgoing>> notify_;
  std::optional<BleLinks> links_;
  bool events_open_ = true;
  bool control_open_ = true;
  bool powered_ = false;
  bool advertising_ = false;
  bool advertising_unknown_ = false;
  bool allowed_ = false;
  std::chrono::steady_clock::time_point next_tick_{};
};

}  // namespace

vesselink::GattService ble_gatt_service() {
  using vesselink::AttrPermission;
  using vesselink::CharProperty;
  vesselink::GattCharacteristic write{ble_write_uuid(),
                                      {CharProperty::Write, CharProperty::WriteWithoutResponse},
                                      {AttrPermission::Writeable},
                                      std::nullopt,
                                      {}};
  vesselink::GattCharacteristic notify{
      ble_notify_uuid(), {CharProperty::Notify}, {AttrPermission::Readable}, std::nullopt, {}};
  vesselink::GattCharacteristic info{
      ble_info_uuid(), {CharProperty::Read}, {AttrPermission::Readable}, std::nullopt, {}};
  return vesselink::GattService{ble_service_uuid(), true, {write, notify, info}};
}

std::string ble_local_name(std::string_view computer_name) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < kLocalNameCharacters && end < computer_name.size(); ++count) {
    end += decode_utf8_scalar(computer_name.substr(end)).length;
  }
  return std::string(computer_name.substr(0, end));
}

rt::Task<void> run_ble_service(std::shared_ptr<const SessionContext> ctx,
                               rt::Receiver<bool> control, BleServiceOptions options) {
  BleServiceTask task(std::move(ctx), std::move(control), std::move(options));
  co_await task.run();
}

rt::Task<void> SystemBleService::run_ble_service(std::shared_ptr<const SessionContext> ctx,
                                                 rt::Receiver<bool> control) {
  return tavrinel::run_ble_service(std::move(ctx), std::move(control));
}

}  // namespace tavrinel
