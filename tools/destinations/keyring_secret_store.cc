#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <tessary/base/status.h>
#include "destinations/secret_store.h"
#include "session_bus/session_bus.h"

namespace tessary {
namespace {

using session_bus::BoundedCalls;
using session_bus::Connection;
using session_bus::Error;
using session_bus::Pending;
using session_bus::Variant;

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

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Asks, on a connection of its own, whether the Secret Service answers and its default collection
// is open, before the library is given the bus: the library greets the bus and waits for the
// service without a bound, and unlocks by a prompt that may never be answered.
class ServiceProbe {
 public:
  Status run() {
    if (Status connected = bus_.connect(); !connected.ok()) return connected;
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

  // A call to the service not answered in time names the keyring; one to the bus, the bus.
  Result<Variant> call(const char* destination, const char* path, const char* interface, const char* method,
                       GVariant* parameters, const char* replyType, const char* refused) {
    return bus_.call(destination, path, interface, method, parameters, replyType, refused,
                     std::string_view(destination) == kServiceName ? "the keyring" : "the session bus");
  }

  session_bus::ServiceConnection bus_{kWait, kServiceName, "keyring"};
};

std::string label(std::string_view destination, std::string_view setting) {
  return "tessary-upload: " + std::string(destination) + " " + std::string(setting);
}

class KeyringVault final : public SecretVault {
 public:
  explicit KeyringVault(Connection bus) : bus_(std::move(bus)) {}
  // The library's service is dropped with the store, so that a later one starts afresh.
  ~KeyringVault() override { secret_service_disconnect(); }

  std::string where() const override { return "the keyring"; }

  Status store(std::string_view destination, std::string_view setting, std::string_view value) override {
    const std::string destinationName(destination);
    const std::string settingName(setting);
    // Kept as bytes, whatever they hold.
    std::unique_ptr<SecretValue, ValueUnref> secret(
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    BoundedCalls calls(kWait);
    Pending pending;
    secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label(destination, setting).c_str(), secret.get(),
                                 calls.cancellable(), &Pending::done, &pending, "destination", destinationName.c_str(),
                                 "setting", settingName.c_str(), nullptr);
    calls.await(pending);
    GError* failure = nullptr;
    if (!secret_password_store_finish(pending.result, &failure)) {
      return calls.refusal("the keyring did not keep the secret", Error(failure), "the keyring");
    }
    return {};
  }

  Result<std::optional<std::string>> lookup(std::string_view destination, std::string_view setting) override {
    const std::string destinationName(destination);
    const std::string settingName(setting);
    BoundedCalls calls(kWait);
    Pending pending;
    secret_password_lookup(schema(), calls.cancellable(), &Pending::done, &pending, "destination",
                           destinationName.c_str(), "setting", settingName.c_str(), nullptr);
    calls.await(pending);
    GError* failure = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> secret(secret_password_lookup_binary_finish(pending.result, &failure));
    if (failure) return calls.refusal("the keyring did not give the secret", Error(failure), "the keyring");
    if (!secret) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Status removeAll(std::string_view destination) override {
    const std::string destinationName(destination);
    BoundedCalls calls(kWait);
    Pending pending;
    secret_password_clear(schema(), calls.cancellable(), &Pending::done, &pending, "destination",
                          destinationName.c_str(), nullptr);
    calls.await(pending);
    GError* failure = nullptr;
    // False without an error when there was nothing to remove.
    if (!secret_password_clear_finish(pending.result, &failure) && failure) {
      return calls.refusal("the keyring did not remove the secrets", Error(failure), "the keyring");
    }
    return {};
  }

 private:
  Connection bus_;  // the session bus the library uses, held so that its closing ends nothing
};

}  // namespace

Result<std::unique_ptr<SecretVault>> openKeyringVault() {
  if (Status answered = ServiceProbe().run(); !answered.ok()) return answered;
  // The probe has just been answered on this bus, so the library's greeting is answered too.
  GError* failure = nullptr;
  Connection bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure));
  if (!bus) return BoundedCalls(kWait).refusal("cannot reach the session bus", Error(failure));
  // A closed bus would otherwise end the process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  return std::unique_ptr<SecretVault>(std::make_unique<KeyringVault>(std::move(bus)));
}

}  // namespace tessary
