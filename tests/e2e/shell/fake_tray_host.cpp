// A tray host for the window tests: owns org.kde.StatusNotifierWatcher on the session bus,
// says a host is registered, and prints every item that registers with it:
//   ready
//   item <service> <sender>
// It runs until it is killed.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Answers the watcher interface described by this XML from a GLib main loop. A registration call
// appends to g_items, is printed and is re-emitted as a signal, while property reads build their
// reply from the same list. Those callbacks run on the loop's thread, so the list needs no lock.
constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

// Grows only: a service that registers twice is listed twice, and one that goes away stays listed.
std::vector<std::string> g_items;

void on_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const gchar* service = nullptr;
  // "&s" borrows the string from `params`, so it is not freed here; g_items keeps its own copy.
  g_variant_get(params, "(&s)", &service);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    g_items.push_back(service);
    std::printf("item %s %s\n", service, sender);
    // Stdout is block-buffered on a pipe, so without the flush a waiting test would not see the
    // line.
    std::fflush(stdout);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  // Reached for RegisterStatusNotifierHost too, which gets just this empty reply.
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* name, GError**, gpointer) {
  const std::string p = name;
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // Only RegisteredStatusNotifierItems is left here. The explicit "as" type lets an empty list
  // still end as a valid array.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

const GDBusInterfaceVTable kVTable = {on_method, on_property, nullptr, {}};

}  // namespace

int main() {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The bus-acquired callback runs before the name-acquired one, so the object already answers
  // when "ready" is printed.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, gpointer node) {
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                          static_cast<GDBusNodeInfo*>(node)->interfaces[0],
                                          &kVTable, nullptr, nullptr, nullptr);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        // Also reached when no bus connection can be made; the loop keeps running either way.
        std::printf("name lost\n");
        std::fflush(stdout);
      },
      node, nullptr);
  g_main_loop_run(loop);
  return 0;
}
