/*
 * Turns GIO's asynchronous D-Bus calls into blocking ones that share one time limit. A call starts
 * with a Pending as its callback data, await runs the private main context until the callback
 * fills it, and the matching finish function then yields the answer or an error, which refusal
 * words as a Status. The limit is counted from construction, so the steps of connect and later
 * uses of call draw on the same budget. connect must succeed before call is used for a service.
 */
#include "session_bus/session_bus.h"

#include <algorithm>
#include <utility>

namespace tessary::session_bus {

void Pending::done(GObject*, GAsyncResult* result, gpointer self) {
  // GIO drops its own reference once the callback returns, so one is taken here for the finish
  // call that follows await.
  static_cast<Pending*>(self)->result = G_ASYNC_RESULT(g_object_ref(result));
}

Pending::~Pending() {
  if (result) g_object_unref(result);
}

BoundedCalls::BoundedCalls(std::chrono::milliseconds wait)
    : context_(g_main_context_new()),
      cancellable_(g_cancellable_new()),
      deadline_(std::chrono::steady_clock::now() + wait),
      wait_(wait) {
  // Must come before any call starts: GIO delivers a callback to the context that was the thread's
  // default at the start of the call.
  g_main_context_push_thread_default(context_.get());
  timer_.reset(g_timeout_source_new(static_cast<guint>(wait.count())));
  g_source_set_callback(
      timer_.get(),
      [](gpointer cancellable) {
        g_cancellable_cancel(G_CANCELLABLE(cancellable));
        return G_SOURCE_REMOVE;
      },
      cancellable_.get(), nullptr);
  g_source_attach(timer_.get(), context_.get());
}

BoundedCalls::~BoundedCalls() {
  timer_.reset();
  // The push and this pop must happen on the same thread, nested in order with any other pushed
  // context.
  g_main_context_pop_thread_default(context_.get());
}

int BoundedCalls::left() const {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // Rounded up and kept at 1 or more: 0.4 ms left gives 1, and so does a deadline 5 ms past, where
  // a plain -1 would ask GDBus for its default time-out.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
}

// Loops because one iteration may dispatch another source, such as the timer, before the result
// arrives.
void BoundedCalls::await(const Pending& pending) {
  while (!pending.result) g_main_context_iteration(context_.get(), TRUE);
}

Status BoundedCalls::refusal(std::string what, Error error, std::string_view silent) const {
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    // Rounded up to whole seconds, so a wait of 1500 ms reads as 2.
    return Status::ioError(std::string(silent) + " did not answer within " +
                           std::to_string(std::chrono::ceil<std::chrono::seconds>(wait_).count()) + " seconds");
  }
  // Drops the "GDBus.Error:NAME:" prefix that GDBus puts before a remote message.
  g_dbus_error_strip_remote_error(error.get());
  return Status::ioError(std::move(what) + ": " + error->message);
}

ServiceConnection::ServiceConnection(std::chrono::milliseconds wait, std::string service, std::string serviceWords)
    : calls_(wait), service_(std::move(service)), serviceWords_(std::move(serviceWords)) {}

ServiceConnection::~ServiceConnection() { connection_.reset(); }

Status ServiceConnection::connect() {
  GError* failure = nullptr;
  Text address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, calls_.cancellable(), &failure));
  if (!address) return calls_.refusal("there is no session bus", Error(failure));
  Pending pending;
  // The library's own greeting of the bus waits for its answer without a bound, so the connection
  // is greeted here, by a call that has one.
  g_dbus_connection_new_for_address(address.get(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                    calls_.cancellable(), &Pending::done, &pending);
  calls_.await(pending);
  connection_.reset(g_dbus_connection_new_for_address_finish(pending.result, &failure));
  if (!connection_) return calls_.refusal("cannot reach the session bus", Error(failure));
  // The bus requires Hello before any other message; its reply, the connection's unique name, is
  // not needed.
  auto greeted = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr, "(s)",
                      "the session bus refused the connection");
  if (!greeted.ok()) return greeted.status();
  return {};
}

Result<Variant> ServiceConnection::call(const char* destination, const char* path, const char* interface,
                                        const char* method, GVariant* parameters, const char* replyType,
                                        const char* refused, std::string_view silentWords) {
  Pending pending;
  g_dbus_connection_call(connection_.get(), destination, path, interface, method, parameters, G_VARIANT_TYPE(replyType),
                         G_DBUS_CALL_FLAGS_NONE, calls_.left(), calls_.cancellable(), &Pending::done, &pending);
  calls_.await(pending);
  GError* failure = nullptr;
  Variant reply(g_dbus_connection_call_finish(connection_.get(), pending.result, &failure));
  if (!reply) {
    Error error(failure);
    // Null for an error raised locally, such as a cancellation, which then goes to refusal.
    Text remote(g_dbus_error_get_remote_error(error.get()));
    if (remote && (std::string_view(remote.get()) == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                   std::string_view(remote.get()) == "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      return Status::ioError("there is no " + serviceWords_ + " (nothing on the session bus owns " + service_ + ")");
    }
    return calls_.refusal(refused, std::move(error), silentWords);
  }
  return reply;
}

}  // namespace tessary::session_bus
