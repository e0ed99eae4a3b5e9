// What a session does with one incoming message: the pairing exchange with the user's approval,
// the key agreement of every connection, and the commands that arrive in boxes.

#include <boost/asio/this_coro.hpp>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/input_command.h"
#include "src/session.h"

namespace tavrinel {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

enum class Approval { Allowed, Denied, LinkClosed };

// Waits for the user's answer to a pairing request. Only "allow" within the limit allows the
// phone; "deny", the request going without an answer and the limit passing all deny it. A link
// that closes meanwhile ends the wait at once: a phone that left can no longer be told it paired,
// so it must not be added, whatever the user answers later.
rt::Task<Approval> wait_for_approval(Session& session, rt::OneshotReceiver<bool>& answer) {
  const SessionContext& ctx = *session.ctx;
  SessionClock& clock = *ctx.clock;
  const auto wake = std::make_shared<rt::WakeUp>();
  answer.notify_on(wake);
  session.incoming.notify_on(wake);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const std::unique_ptr<SessionAlarm> alarm = clock.alarm(executor, wake);
  const SteadyTime deadline = clock.deadline_after(ctx.timings.approval_limit);
  alarm->set(deadline);
  for (;;) {
    if (session.incoming.senders_gone()) {
      co_return Approval::LinkClosed;
    }
    if (const std::optional<bool> value = answer.try_receive()) {
      co_return *value ? Approval::Allowed : Approval::Denied;
    }
    if (answer.is_closed() || clock.now() >= deadline) {
      co_return Approval::Denied;
    }
    co_await wake->wait();
  }
}

// Removes a pairing request from the shared state when it goes.
class PendingRemoval {
 public:
  PendingRemoval(AppState& state, std::string id) : state_(state), id_(std::move(id)) {}
  PendingRemoval(const PendingRemoval&) = delete;
  PendingRemoval& operator=(const PendingRemoval&) = delete;
  ~PendingRemoval() { state_.remove_pending(id_); }

 private:
  AppState& state_;
  std::string id_;
};

// Withdraws the notification of a pairing request when the request goes.
class NotificationWithdrawal {
 public:
  NotificationWithdrawal(AppHandle& app, std::string id) : app_(app), id_(std::move(id)) {}
  NotificationWithdrawal(const NotificationWithdrawal&) = delete;
  NotificationWithdrawal& operator=(const NotificationWithdrawal&) = delete;
  ~NotificationWithdrawal() { app_.withdraw_pair_request(id_); }

 private:
  AppHandle& app_;
  std::string id_;
};

rt::Task<bool> on_pake1(Session& session, const Plain::Pake1& message) {
  const auto T = decode_key32(message.T);
  if (!T) {
    co_return false;
  }
  // Every answered or refused element counts as one attempt at the current code.
  const std::string code = session.ctx->app_state->code_for_attempt();
  auto pake = pake_respond(code, *T);
  if (!pake) {
    co_return false;
  }
  session.pake = std::move(pake);
  co_return co_await send_plain(session,
                                outgoing::pake2(session.pake->S, helper_mac(*session.pake)));
}

rt::Task<bool> on_pake3(Session& session, const Plain::Pake3& message) {
  // The exchange is used once, whatever follows.
  std::optional<PakeResult> pake = std::exchange(session.pake, std::nullopt);
  if (!pake) {
    co_return false;
  }
  const Bytes mac = base64_decode(message.mac).value_or(Bytes{});
  if (!verify_phone_mac(*pake, mac)) {
    co_await send_error(session, PhoneError::BadCode);
    co_return false;
  }
  const auto hello =
      check_phone_key(read_phone_hello(open_box_first(base64_decode(message.box), *pake)));
  if (!hello) {
    co_return false;
  }

  const SessionContext& ctx = *session.ctx;
  AppState& state = *ctx.app_state;
  auto [request_id, answer] = state.add_pending(hello->name);
  Approval approval = Approval::Denied;
  {
    // The request leaves the shared state on every way out of the wait: an answer, the limit,
    // the link closing, a failed send, an exception or the cancellation of the session.
    const PendingRemoval removal(state, request_id);
    // Its notification goes with it, however the request ends.
    const NotificationWithdrawal withdrawal(*ctx.app, request_id);
    ctx.app->show_popover();
    ctx.app->notify_pair_request(request_id,
                                 state.pending_name(request_id).value_or(std::string{}));
    if (!co_await send_plain(session, outgoing::waiting())) {
      co_return false;
    }
    approval = co_await wait_for_approval(session, answer);
  }
  if (approval == Approval::LinkClosed) {
    co_return false;
  }
  if (approval == Approval::Denied) {
    co_await send_error(session, PhoneError::Denied);
    co_return false;
  }

  const Device device = state.add_device(hello->name, hello->pk);
  const std::string result =
      write_message(outgoing::pairing_result(device.id, ctx.name, ctx.identity_public));
  co_return co_await send_plain(session, outgoing::paired(seal_pairing_box(*pake, result)));
}

rt::Task<bool> on_hello(Session& session, const Plain::Hello& message) {
  if (message.v < kProtocolVersion) {
    co_await send_error(session, PhoneError::UpdateApp);
    co_return false;
  }
  const SessionContext& ctx = *session.ctx;
  AppState& state = *ctx.app_state;
  const auto device = state.find_device(message.id);
  const auto stored = device ? decode_key32(device->pk) : std::nullopt;
  const auto ephemeral = decode_key32(message.e);
  // A key agreement with an all-zero DH result is refused like an unknown phone.
  auto keys = stored && ephemeral
                  ? derive_session_keys(message.id, ctx.identity_secret, *stored, *ephemeral)
                  : std::nullopt;
  if (!keys) {
    co_await send_error(session, PhoneError::UnpairedHello);
    co_return false;
  }

  const Key32 helper_ephemeral = keys->helper_ephemeral_public;
  session.keys = std::move(keys);
  if (!co_await send_plain(session, outgoing::hello_ack(helper_ephemeral))) {
    co_return false;
  }
  if (!co_await send_boxed(session, outgoing::welcome(ctx.name, ctx.app->version()))) {
    co_return false;
  }
  // A link that spoke for another phone before no longer does: its record would otherwise
  // show that phone connected until it connects again. A record another link made is left.
  if (session.device_id && *session.device_id != message.id) {
    state.clear_connection(*session.device_id, session.link);
  }
  state.set_connection(message.id, transport_name(session.transport), session.link);
  state.touch_device(message.id);
  session.device_id = message.id;
  ctx.media_refresh->notify();
  co_return co_await push_now_playing(session);
}

// Runs a blocking job of the catalogue on the pool. Nothing when it does not complete in time
// (or ends abnormally). The job holds the catalogue, since it may outlive the wait.
template <class Job>
auto run_app_job(const SessionContext& ctx, Job job)
    -> rt::Task<std::optional<std::invoke_result_t<Job&, AppCatalogue&>>> {
  auto bound = [apps = ctx.apps, job = std::move(job)]() mutable { return job(*apps); };
  auto outcome = co_await ctx.blocking->run(std::move(bound), ctx.timings.job_limit);
  co_return outcome;
}

// The gates shared by "open" and "url", then the job: the reason, or nothing when it opened.
template <class Job>
rt::Task<std::optional<OpenReason>> run_open_job(Session& session, Job job) {
  const SessionContext& ctx = *session.ctx;
  if (!ctx.app_state->apps_enabled()) {
    co_return OpenReason::Disabled;
  }
  const SteadyTime now = ctx.clock->now();
  if (session.last_open && now - *session.last_open < ctx.timings.open_spacing) {
    co_return OpenReason::Busy;
  }
  session.last_open = now;
  auto outcome = co_await run_app_job(ctx, std::move(job));
  co_return outcome ? *outcome : OpenReason::Failed;
}

rt::Task<bool> on_apps(Session& session) {
  const SessionContext& ctx = *session.ctx;
  const bool enabled = ctx.app_state->apps_enabled();
  std::vector<AppEntry> entries;
  if (enabled) {
    auto list = [](AppCatalogue& apps) { return apps.list_apps_task(); };
    auto listed = co_await run_app_job(ctx, std::move(list));
    if (listed) {
      entries = std::move(*listed);
    }
  }
  std::vector<AppItem> items;
  items.reserve(entries.size());
  for (const AppEntry& entry : entries) {
    items.push_back(AppItem{entry.id, entry.name});
  }
  co_return co_await send_boxed(session, outgoing::apps(items, enabled));
}

rt::Task<bool> on_icon(Session& session, std::string id) {
  const SessionContext& ctx = *session.ctx;
  // Icons go only to Wi-Fi sessions, and only while opening applications is allowed.
  if (session.transport != Transport::Wifi || !ctx.app_state->apps_enabled()) {
    co_return true;
  }
  auto fetch = [id](AppCatalogue& apps) { return apps.fetch_app_icon(id); };
  auto icon = co_await run_app_job(ctx, std::move(fetch));
  const std::optional<std::string> png = icon ? std::move(*icon) : std::nullopt;
  co_return co_await send_boxed(session, outgoing::icon(id, png));
}

void queue_input(Session& session, Command command) {
  auto event = to_input_event(std::move(command), session.transport == Transport::Bluetooth);
  if (!event) {
    return;
  }
  session.pending_input.push_back(std::move(*event));
  if (session.pending_input.size() >= kInputBatch) {
    flush_input(session);
  }
}

bool goes_to_input_queue(CommandTag tag) {
  switch (tag) {
    case CommandTag::Move:
    case CommandTag::Scroll:
    case CommandTag::Click:
    case CommandTag::Button:
    case CommandTag::Key:
    case CommandTag::Text:
    case CommandTag::Action:
      return true;
    default:
      return false;
  }
}

rt::Task<bool> run_command(Session& session, Command command) {
  const SessionContext& ctx = *session.ctx;
  if (const auto* key = std::get_if<Command::Key>(&command.value);
      key != nullptr && is_media_key(key->k)) {
    ctx.media_refresh->notify();
  }
  const auto tag = static_cast<CommandTag>(command.value.index());
  if (goes_to_input_queue(tag)) {
    queue_input(session, std::move(command));
    co_return true;
  }
  // Input that came before this command takes effect before it.
  flush_input(session);
  switch (tag) {
    case CommandTag::Volume: {
      const std::uint8_t volume = std::get<Command::Volume>(command.value).v;
      ctx.volume_slot->set(*ctx.blocking, ctx.volume, volume);
      ctx.media_refresh->notify();
      co_return true;
    }
    case CommandTag::Ping:
      co_return co_await send_boxed_text(session, outgoing::pong());
    case CommandTag::Forget:
      ctx.app_state->remove_device(*session.device_id);
      session.device_id.reset();
      co_return false;
    case CommandTag::Apps:
      co_return co_await on_apps(session);
    case CommandTag::Open: {
      auto open = [id = std::get<Command::Open>(command.value).id](AppCatalogue& apps) {
        return apps.open_app(id);
      };
      const auto why = co_await run_open_job(session, std::move(open));
      co_return co_await send_boxed(session, outgoing::opened(why));
    }
    case CommandTag::Url: {
      auto open = [u = std::get<Command::Url>(command.value).u](AppCatalogue& apps) {
        return apps.open_url(u);
      };
      const auto why = co_await run_open_job(session, std::move(open));
      co_return co_await send_boxed(session, outgoing::opened(why));
    }
    case CommandTag::Icon:
      co_return co_await on_icon(session, std::get<Command::Icon>(command.value).id);
    default:  // the input commands, queued above
      break;
  }
  co_return true;
}

rt::Task<bool> on_x(Session& session, const Plain::X& message) {
  if (!session.device_id || !session.keys) {
    co_return false;
  }
  const auto plaintext = open_box_next(base64_decode(message.c), *session.keys);
  if (!plaintext) {
    co_return false;
  }
  if (!session.ctx->app_state->has_device(*session.device_id)) {
    co_await send_error(session, PhoneError::UnpairedRemoved);
    co_return false;
  }
  auto command = parse_command(*plaintext);
  if (!command) {
    // A box that opens but holds no known command is ignored.
    co_return true;
  }
  co_return co_await run_command(session, std::move(command).value());
}

}  // namespace

void flush_input(Session& session) {
  session.input_queue.send_all(session.pending_input);
}

rt::Task<bool> handle_message(Session& session, Plain message) {
  if (!std::holds_alternative<Plain::X>(message.value)) {
    flush_input(session);
  }
  if (auto* pake1 = std::get_if<Plain::Pake1>(&message.value)) {
    co_return co_await on_pake1(session, *pake1);
  }
  if (auto* pake3 = std::get_if<Plain::Pake3>(&message.value)) {
    co_return co_await on_pake3(session, *pake3);
  }
  if (auto* hello = std::get_if<Plain::Hello>(&message.value)) {
    co_return co_await on_hello(session, *hello);
  }
  co_return co_await on_x(session, std::get<Plain::X>(message.value));
}

}  // namespace tavrinel
