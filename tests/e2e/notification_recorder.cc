// A notification service for the tests: owns org.freedesktop.Notifications on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, prints "ready" once it does, then one line per Notify call, its
// arguments as a JSON array: [app_name, replaces_id, app_icon, summary, body, actions, expire_timeout]
// (the hints left out). The arguments name the capabilities GetCapabilities answers with. Ends
// when its standard input closes.

#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "protocol/json_writer.h"

namespace {

// Serves a two-method D-Bus interface from a single handler run by the main loop, turning each
// Notify call into a line on standard output. main fills the capabilities before it connects, and
// registers the object before it asks for the name, so a client that sees the name owned finds the
// object already there. The handler runs on the loop's own thread, so the capabilities and the id
// counter need no lock. The argument types in this XML must stay in step with the format strings
// in onCall.
constexpr char kInterface[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "</interface></node>";

std::vector<std::string> capabilities;
guint32 lastId = 0;

// GDBus itself rejects methods and argument types that the XML does not declare, so whatever is
// not GetCapabilities here is a Notify with the expected signature.
void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetCapabilities") == 0) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    for (const std::string& name : capabilities) g_variant_builder_add(&names, "s", name.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
    return;
  }
  const gchar *application, *icon, *summary, *body;
  guint32 replaces;
  GVariantIter* actions;
  GVariant* hints;
  gint32 expires;
  // The & strings are borrowed from `parameters` and must not be freed; the actions iterator and
  // the hints are owned here and released below.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &application, &replaces, &icon, &summary, &body, &actions, &hints,
                &expires);
  std::string line = "[" + tessary::jsonQuoted(application) + "," + std::to_string(replaces) + "," +
                     tessary::jsonQuoted(icon) + "," + tessary::jsonQuoted(summary) + "," + tessary::jsonQuoted(body) +
                     ",[";
  const gchar* action;
  // Two actions "default" and "Open" give ["default","Open"]; with none the array stays [].
  for (bool first = true; g_variant_iter_next(actions, "&s", &action); first = false) {
    line += (first ? "" : ",") + tessary::jsonQuoted(action);
  }
  line += "]," + std::to_string(expires) + "]\n";
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  std::fputs(line.c_str(), stdout);
  // A piped stdout is fully buffered; flushing before the reply means the line is out by the time
  // the caller has its answer.
  std::fflush(stdout);
  // Incremented first, so ids start at 1.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++lastId));
}

}  // namespace

int main(int argc, char** argv) {
  capabilities.assign(argv + 1, argv + argc);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "notification_recorder: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  const GDBusInterfaceVTable table = {onCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &table, nullptr,
                                    nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Without queueing, a name that already has an owner calls the second callback, which ends the
  // loop before "ready" is printed.
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
      nullptr);
  // End of file may show as readable or as a hang-up, so both are watched; input that arrives ends
  // the loop too.
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  return 0;
}
