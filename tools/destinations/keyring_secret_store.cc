#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "destinations/secret_store.h"

namespace tessary {
namespace {

constexpr char kServiceName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kServiceInterface[] = "org.freedesktop.Secret.Service";
// One bound on each step: opening (the bus and the service together) and each call after it. The
// library's own calls wait as long as the service takes, a prompt without any limit, so every call
// runs here on a main context of its own with a timer that cancels it.
constexpr std::chrono::seconds kWait(3);

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.tessary.Upload",
      SECRET_SCHEMA_NONE,
      {{"destination", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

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
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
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

// Calls started while it lives deliver their callbacks to a main context of its own, pushed as this
// thread's default; its timer cancels whatever is still waiting when the bound has passed.
class BoundedCalls {
 public:
  BoundedCalls()
      : context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        deadline_(std::chrono::steady_clock::now() + kWait) {
    g_main_context_push_thread_default(context_.get());
    timer_.reset(g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kWait).count())));
    g_source_set_callback(
        timer_.get(),
        [](gpointer cancellable) {
          g_cancellable_cancel(G_CANCELLABLE(cancellable));
          return G_SOURCE_REMOVE;
        },
        cancellable_.get(), nullptr);
    g_source_attach(timer_.get(), context_.get());
  }
  ~BoundedCalls() {
    timer_.reset();
    g_main_context_pop_thread_default(context_.get());
  }
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }

  // The milliseconds left for one D-Bus call, at least one.
  int left() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
  }

  void await(const Pending& pending) {
    while (!pending.result) g_main_context_iteration(context_.get(), TRUE);
  }

 private:
  std::unique_ptr<GMainContext, ContextUnref> context_;
  std::unique_ptr<GCancellable, ObjectUnref> cancellable_;
  std::unique_ptr<GSource, SourceDestroy> timer_;
  std::chrono::steady_clock::time_point deadline_;
};

// The sentence for `error` after `what`; the timer's cancellation and a call's own time-out both
// read as the wait for `silent` that ran out.
Status refusal(std::string what, Error error, std::string_view silent = "the session bus") {
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
      g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return Status::ioError(std::string(silent) + " did not answer within " + std::to_string(kWait.count()) +
                           " seconds");
  }
  g_dbus_error_strip_remote_error(error.get());
  return Status::ioError(std::move(what) + ": " + error->message);
}

// Asks, on a connection of its own, whether the Secret Service answers and its default collection
// is open, before the library is given the bus: the library greets the bus and waits for the
// service without a bound, and unlocks by a prompt that may never be answered.
class ServiceProbe {
 public:
  Status run() {
    GError* failure = nullptr;
    std::unique_ptr<gchar, TextFree> address(
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, calls_.cancellable(), &failure));
    if (!address) return refusal("there is no session bus", Error(failure));
    Pending pending;
    g_dbus_connection_new_for_address(address.get(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                                      calls_.cancellable(), &Pending::done, &pending);
    calls_.await(pending);
    connection_.reset(g_dbus_connection_new_for_address_finish(pending.result, &failure));
    if (!connection_) return refusal("cannot reach the session bus", Error(failure));
    auto greeted = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr,
                        "(s)", "the session bus refused the connection");
    if (!greeted.ok()) return greeted.status();

    auto alias = call(kServiceName, kServicePath, kServiceInterface, "ReadAlias", g_variant_new("(s)", "default"),
                      "(o)", "the keyring refused to name its default collection");
    if (!alias.ok()) return alias.status();
    const gchar* collection = nullptr;
    g_variant_get(alias->get(), "(&o)", &collection);
    // The library would make one, asking for its password at a prompt.
    if (std::string_view(collection) == "/") return Status::ioError("the keyring has no default collection");
    auto locked = call(kServiceName, collection, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), "(v)",
                       "the keyring refused to say whether it is locked");
    if (!locked.ok()) return locked.status();
    Variant value;
    {
      GVariant* inner = nullptr;
      g_variant_get(locked->get(), "(v)", &inner);
      value.reset(inner);
    }
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(value.get())) return {};
    return unlock(collection);
  }

 private:
  // A service may open a collection without asking anyone; one that wants a prompt is told to
  // forget it, so that nothing is shown.
  Status unlock(const gchar* collection) {
    const gchar* paths[] = {collection, nullptr};
    auto unlocked = call(kServiceName, kServicePath, kServiceInterface, "Unlock", g_variant_new("(^ao)", paths),
                         "(aoo)", "the keyring refused to unlock");
    if (!unlocked.ok()) return unlocked.status();
    GVariantIter* opened = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(unlocked->get(), "(ao&o)", &opened, &prompt);
    const bool open = g_variant_iter_n_children(opened) > 0;
    g_variant_iter_free(opened);
    if (open) return {};
    if (std::string_view(prompt) != "/") {
      (void)call(kServiceName, prompt, "org.freedesktop.Secret.Prompt", "Dismiss", nullptr, "()", "");
    }
    return Status::ioError("the keyring is locked and cannot be unlocked without a prompt");
  }

  Result<Variant> call(const char* destination, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* replyType, const char* refused) {
    Pending pending;
    g_dbus_connection_call(connection_.get(), destination, path, interface, method, parameters,
                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, calls_.left(), calls_.cancellable(),
                           &Pending::done, &pending);
    calls_.await(pending);
    GError* failure = nullptr;
    Variant reply(g_dbus_connection_call_finish(connection_.get(), pending.result, &failure));
    if (!reply) {
      Error error(failure);
      std::unique_ptr<gchar, TextFree> remote(g_dbus_error_get_remote_error(error.get()));
      if (remote && (std::string_view(remote.get()) == "org.freedesktop.DBus.Error.ServiceUnknown" ||
                     std::string_view(remote.get()) == "org.freedesktop.DBus.Error.NameHasNoOwner")) {
        return Status::ioError(std::string("there is no keyring (nothing on the session bus owns ") + kServiceName +
                               ")");
      }
      return refusal(refused, std::move(error),
                     std::string_view(destination) == kServiceName ? "the keyring" : "the session bus");
    }
    return reply;
  }

  // Declared first, so that the connection goes before the context its callbacks belong to.
  BoundedCalls calls_;
  Connection connection_;
};

std::string label(std::string_view destination, std::string_view setting) {
  return "tessary-upload: " + std::string(destination) + " " + std::string(setting);
}

class KeyringSecretStore final : public SecretStore {
 public:
  explicit KeyringSecretStore(Connection bus) : bus_(std::move(bus)) {}
  // The library's service is dropped with the store, so that a later one starts afresh.
  ~KeyringSecretStore() override { secret_service_disconnect(); }

  std::string where() const override { return "the keyring"; }

  Status store(std::string_view destination, std::string_view setting, std::string_view value) override {
    const std::string destinationName(destination);
    const std::string settingName(setting);
    // Kept as bytes, whatever they hold.
    std::unique_ptr<SecretValue, ValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    BoundedCalls calls;
    Pending pending;
    secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label(destination, setting).c_str(), secret.get(),
                                 calls.cancellable(), &Pending::done, &pending, "destination", destinationName.c_str(),
                                 "setting", settingName.c_str(), nullptr);
    calls.await(pending);
    GError* failure = nullptr;
    if (!secret_password_store_finish(pending.result, &failure)) {
      return refusal("the keyring did not keep the secret", Error(failure), "the keyring");
    }
    return {};
  }

  Result<std::optional<std::string>> lookup(std::string_view destination, std::string_view setting) override {
    const std::string destinationName(destination);
    const std::string settingName(setting);
    BoundedCalls calls;
    Pending pending;
    secret_password_lookup(schema(), calls.cancellable(), &Pending::done, &pending, "destination",
                           destinationName.c_str(), "setting", settingName.c_str(), nullptr);
    calls.await(pending);
    GError* failure = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> secret(secret_password_lookup_binary_finish(pending.result, &failure));
    if (failure) return refusal("the keyring did not give the secret", Error(failure), "the keyring");
    if (!secret) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Status removeAll(std::string_view destination) override {
    const std::string destinationName(destination);
    BoundedCalls calls;
    Pending pending;
    secret_password_clear(schema(), calls.cancellable(), &Pending::done, &pending, "destination",
                          destinationName.c_str(), nullptr);
    calls.await(pending);
    GError* failure = nullptr;
    // False without an error when there was nothing to remove.
    if (!secret_password_clear_finish(pending.result, &failure) && failure) {
      return refusal("the keyring did not remove the secrets", Error(failure), "the keyring");
    }
    return {};
  }

 private:
  Connection bus_;  // the session bus the library uses, held so that its closing ends nothing
};

}  // namespace

Result<std::unique_ptr<SecretStore>> openKeyringSecretStore() {
  if (Status answered = ServiceProbe().run(); !answered.ok()) return answered;
  // The probe has just been answered on this bus, so the library's greeting is answered too.
  GError* failure = nullptr;
  Connection bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
  if (!bus) return refusal("cannot reach the session bus", Error(failure));
  // A closed bus would otherwise end the process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return std::unique_ptr<SecretStore>(std::make_unique<KeyringSecretStore>(std::move(bus)));
}

}  // namespace tessary
