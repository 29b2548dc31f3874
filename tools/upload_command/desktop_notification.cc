/*
 * Posts one notification with two calls over a single session bus connection: the first asks what
 * the service can do, the second sends the text. The answer to the first decides whether the body
 * is escaped, so the order cannot be swapped. The first step that fails ends the function with its
 * status.
 */
#include "upload_command/desktop_notification.h"

#include <memory>
#include <string_view>

#include "session_bus/session_bus.h"

namespace tessary {
namespace {

using session_bus::ServiceConnection;
using session_bus::Text;

constexpr char kServiceName[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kApplicationName[] = "tessary-upload";
// The capability of a service that reads the body as markup, where & and < must be escaped.
constexpr std::string_view kBodyMarkup = "body-markup";

bool readsMarkup(GVariant* capabilities) {
  GVariantIter* names = nullptr;
  g_variant_get(capabilities, "(as)", &names);
  bool found = false;
  // The &s format lends a pointer into the variant, so the name is not freed here; only the
  // iterator is.
  const gchar* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) found = found || kBodyMarkup == name;
  g_variant_iter_free(names);
  return found;
}

}  // namespace

Status postDesktopNotification(const DesktopNotification& notification, std::chrono::milliseconds wait) {
  ServiceConnection session(wait, kServiceName, "notification service");
  if (Status connected = session.connect(); !connected.ok()) return connected;
  auto capabilities = session.call(kServiceName, kObjectPath, kServiceName, "GetCapabilities", nullptr, "(as)",
                                   "the notification service refused it");
  if (!capabilities.ok()) return capabilities.status();
  // The bus takes UTF-8 alone; a reason may quote a file name that is not.
  Text summary(g_utf8_make_valid(notification.summary.data(), static_cast<gssize>(notification.summary.size())));
  Text body(g_utf8_make_valid(notification.body.data(), static_cast<gssize>(notification.body.size())));
  // Comes after the UTF-8 repair because escaping expects valid text. The new string is made
  // before reset frees the old one: "a < b" becomes "a &lt; b". The summary is left as it is.
  if (readsMarkup(capabilities->get())) body.reset(g_markup_escape_text(body.get(), -1));
  GVariantBuilder actions;
  // Both lists stay empty, but the call's signature requires them. g_variant_new consumes the
  // builders, so they need no clearing.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Floating, so the call takes it.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", kApplicationName, 0u, "", summary.get(), body.get(), &actions, &hints, -1);
  auto posted = session.call(kServiceName, kObjectPath, kServiceName, "Notify", parameters, "(u)",
                             "the notification service refused it");
  if (!posted.ok()) return posted.status();
  return {};
}

}  // namespace tessary
