#include "shell/tray.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <map>

namespace veldra::shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

struct Tray::Impl {
  TraySpec spec;
  std::string name;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GtkWidget* popup = nullptr;
  std::map<DbusmenuMenuitem*, std::string> item_ids;

  ~Impl() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (owner_id) g_bus_unown_name(owner_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (popup) gtk_widget_destroy(popup);
    if (menu_root) g_object_unref(menu_root);
    if (menu_server) g_object_unref(menu_server);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  // The icon as ARGB32 in network byte order, the item protocol's pixmap format.
  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (spec.icon_size > 0) {
      std::vector<uint8_t> argb(spec.icon_rgba.size());
      for (size_t i = 0; i + 3 < spec.icon_rgba.size(); i += 4) {
        argb[i] = spec.icon_rgba[i + 3];
        argb[i + 1] = spec.icon_rgba[i];
        argb[i + 2] = spec.icon_rgba[i + 1];
        argb[i + 3] = spec.icon_rgba[i + 2];
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", spec.icon_size, spec.icon_size, bytes);
    }
    return g_variant_builder_end(&b);
  }

  GVariant* property(const char* name) const {
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(spec.id.c_str());
    if (p == "Title") return g_variant_new_string(spec.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps();
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, spec.tooltip.c_str(), "");
    }
    return nullptr;
  }

  void show_popup() {
    if (!popup) {
      popup = gtk_menu_new();
      for (const auto& entry : spec.menu) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        g_object_set_data_full(G_OBJECT(item), "veldra-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* impl = static_cast<Impl*>(self);
                           const char* id = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(mi), "veldra-id"));
                           if (impl->spec.on_menu && id) impl->spec.on_menu(id);
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(popup), item);
      }
      gtk_widget_show_all(popup);
    }
    gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
  }

  void register_with_watcher() {
    g_dbus_connection_call(bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  }
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
  auto* impl = static_cast<Tray::Impl*>(self);
  const std::string_view m = method;
  // Hosts call Activate when the left button is released on the icon.
  if (m == "Activate" && impl->spec.on_left_click) impl->spec.on_left_click();
  if (m == "ContextMenu") impl->show_popup();
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError** error, gpointer self) {
  GVariant* v = static_cast<Tray::Impl*>(self)->property(name);
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

void on_menu_item(DbusmenuMenuitem* item, guint, gpointer self) {
  auto* impl = static_cast<Tray::Impl*>(self);
  auto it = impl->item_ids.find(item);
  if (it != impl->item_ids.end() && impl->spec.on_menu) impl->spec.on_menu(it->second);
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TraySpec spec) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.spec = std::move(spec);

  GError* err = nullptr;
  impl.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!impl.bus) {
    std::string msg = fmt::format("tray: session bus unavailable: {}", err ? err->message : "");
    g_clear_error(&err);
    return std::unexpected(msg);
  }
  impl.node = g_dbus_node_info_new_for_xml(kItemXml, &err);
  if (!impl.node) {
    std::string msg = fmt::format("tray: {}", err ? err->message : "bad interface");
    g_clear_error(&err);
    return std::unexpected(msg);
  }
  impl.object_id = g_dbus_connection_register_object(impl.bus, kItemPath, impl.node->interfaces[0],
                                                     &kVTable, &impl, nullptr, &err);
  if (!impl.object_id) {
    std::string msg = fmt::format("tray: {}", err ? err->message : "cannot export the item");
    g_clear_error(&err);
    return std::unexpected(msg);
  }

  impl.menu_server = dbusmenu_server_new(kMenuPath);
  impl.menu_root = dbusmenu_menuitem_new();
  for (const auto& entry : impl.spec.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item),
                     &impl);
    impl.item_ids[item] = entry.id;
    dbusmenu_menuitem_child_append(impl.menu_root, item);
    g_object_unref(item);
  }
  dbusmenu_server_set_root(impl.menu_server, impl.menu_root);

  impl.name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  impl.owner_id = g_bus_own_name_on_connection(
      impl.bus, impl.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  // Register now and whenever a tray host (re)appears; without one nobody shows the item.
  impl.watch_id = g_bus_watch_name_on_connection(
      impl.bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<Impl*>(self)->register_with_watcher();
      },
      nullptr, &impl, nullptr);
  return tray;
}

Tray::~Tray() = default;

const std::string& Tray::bus_name() const {
  return impl_->name;
}

void Tray::flush() {
  g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

}  // namespace veldra::shell
