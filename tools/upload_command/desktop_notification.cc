#include "upload_command/desktop_notification.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace tessary {
namespace {

constexpr char kServiceName[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kApplicationName[] = "tessary-upload";
// The capability of a service that reads the body as markup, where & and < must be escaped.
constexpr std::string_view kBodyMarkup = "body-markup";

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct SourceDestroy {
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TextFree {
  void operator()(gchar* text) const { g_free(text); }
};
using Cancellable = std::unique_ptr<GCancellable, ObjectUnref>;
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
using Error = std::unique_ptr<GError, ErrorFree>;

// One asynchronous call's outcome, filled by its callback on the private context.
struct Pending {
  GAsyncResult* result = nullptr;
  static void done(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<Pending*>(self)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
  ~Pending() {
    if (result) g_object_unref(result);
  }
};

// The steps run on a main context of their own, pushed as this thread's default so that the
// library's callbacks arrive there, with a timer that cancels whatever is still waiting.
class BoundedSession {
 public:
  explicit BoundedSession(std::chrono::milliseconds wait)
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(std::chrono::steady_clock::now() + wait),
        wait_(wait) {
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
  ~BoundedSession() {
    connection_.reset();
    timer_.reset();
    g_main_context_pop_thread_default(context_.get());
  }
  BoundedSession(const BoundedSession&) = delete;
  BoundedSession& operator=(const BoundedSession&) = delete;

  Status connect() {
    GError* failure = nullptr;
    std::unique_ptr<gchar, TextFree> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_.get(), &failure));
    if (!address) return refusal("there is no session bus", Error(failure));
    Pending pending;
    // The library's own greeting of the bus waits for its answer without a bound, so the
    // connection is greeted here, by a call that has one.
    g_dbus_connection_new_for_address(address.get(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                      cancellable_.get(), &Pending::done, &pending);
    awaitResult(pending);
    connection_.reset(g_dbus_connection_new_for_address_finish(pending.result, &failure));
    if (!connection_) return refusal("cannot reach the session bus", Error(failure));
    auto greeted = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr,
                        "(s)", "the session bus refused the connection");
    if (!greeted.ok()) return greeted.status();
    return {};
  }

  // The service's answer to `method`, of `replyType`.
  Result<Variant> call(const char* method, GVariant* parameters, const char* replyType) {
    return call(kServiceName, kObjectPath, kServiceName, method, parameters, replyType,
                "the notification service refused it");
  }

 private:
  Result<Variant> call(const char* destination, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* replyType, const char* refused) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    Pending pending;
    g_dbus_connection_call(connection_.get(), destination, path, interface, method, parameters,
                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1)),
                           cancellable_.get(), &Pending::done, &pending);
    awaitResult(pending);
    GError* failure = nullptr;
    Variant reply(g_dbus_connection_call_finish(connection_.get(), pending.result, &failure));
    if (!reply) {
      Error error(failure);
      std::unique_ptr<gchar, TextFree> remote(g_dbus_error_get_remote_error(error.get()));
      if (remote && (std::string_view(remote.get()) == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                     std::string_view(remote.get()) == "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        return Status::ioError(std::string("there is no notification service (nothing on the session bus owns ") +
                               kServiceName + ")");
      }
      return refusal(refused, std::move(error));
    }
    return reply;
  }

  void awaitResult(const Pending& pending) {
    while (!pending.result) g_main_context_iteration(context_.get(), TRUE);
  }

  // The sentence for `error` after `what`; the timer's cancellation and a call's own time-out both
  // read as the wait that ran out.
  Status refusal(std::string what, Error error) {
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      return Status::ioError("the session bus did not answer within " +
                             std::to_string(std::chrono::ceil<std::chrono::seconds>(wait_).count()) + " seconds");
    }
    g_dbus_error_strip_remote_error(error.get());
    return Status::ioError(std::move(what) + ": " + error->message);
  }

  std::unique_ptr<GMainContext, ContextUnref> context_;
  Cancellable cancellable_;
  std::unique_ptr<GSource, SourceDestroy> timer_;
  Connection connection_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds wait_;
};

bool readsMarkup(GVariant* capabilities) {
  GVariantIter* names = nullptr;
  g_variant_get(capabilities, "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) found = found || kBodyMarkup == name;
  g_variant_iter_free(names);
  return found;
}

}  // namespace

Status postDesktopNotification(const DesktopNotification& notification, std::chrono::milliseconds wait) {
  BoundedSession session(wait);
  if (Status connected = session.connect(); !connected.ok()) return connected;
  auto capabilities = session.call("GetCapabilities", nullptr, "(as)");
  if (!capabilities.ok()) return capabilities.status();
  // The bus takes UTF-8 alone; a reason may quote a file name that is not.
  std::unique_ptr<gchar, TextFree> summary(
      g_utf8_make_valid(notification.summary.data(), static_cast<gssize>(notification.summary.size())));
  std::unique_ptr<gchar, TextFree> body(
      g_utf8_make_valid(notification.body.data(), static_cast<gssize>(notification.body.size())));
  if (readsMarkup(capabilities->get())) body.reset(g_markup_escape_text(body.get(), -1));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Floating, so the call takes it.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", kApplicationName, 0u, "", summary.get(), body.get(), &actions, &hints, -1);
  auto posted = session.call("Notify", parameters, "(u)");
  if (!posted.ok()) return posted.status();
  return {};
}

}  // namespace tessary
