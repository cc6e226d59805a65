/*
 * Serves a tray icon on the session bus as two exports built from one stored spec, the item object
 * and a dbusmenu tree, and follows separately whether a host is there to show it. Host calls
 * arrive in on_method and clicks on exported entries in on_menu_item; both end in the spec's
 * callbacks. A ContextMenu call builds a GTK menu from the same entries instead. Creation exports
 * item and menu first and announces them last, and the heap address of Impl is the user data of
 * those registrations, so it must stay put while they live.
 */
#include "shell/tray.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <map>

#include "log/log.h"
#include "shell/gobject_ptr.h"
#include "platform/result.h"

namespace veldra::shell {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// GDBus checks incoming calls and property reads against this description before the handlers run,
// so a new property has to be listed here and answered in Impl::property().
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
  GRef<GDBusConnection> bus;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint owner_id = 0;
  guint watch_id = 0;
  GRef<DbusmenuServer> menu_server;
  GRef<DbusmenuMenuitem> menu_root;
  GtkWidget* popup = nullptr;
  // Holds leaf entries only, keyed by borrowed pointers that menu_root keeps alive. Separators and
  // submenu parents are absent, and two entries may share an id.
  std::map<DbusmenuMenuitem*, std::string> item_ids;

  std::string item_path = kItemPath;
  std::string menu_path = kMenuPath;

  // Stops the sources of callbacks before releasing what those callbacks use. Every id is tested
  // because create() can fail halfway and destroy an Impl in which some are still zero.
  ~Impl() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (owner_id) g_bus_unown_name(owner_id);
    if (object_id) g_dbus_connection_unregister_object(bus.get(), object_id);
    if (popup) gtk_widget_destroy(popup);
    menu_root.reset();
    menu_server.reset();
    if (node) g_dbus_node_info_unref(node);
  }

  // The icon as ARGB32 in network byte order, the item protocol's pixmap format.
  GVariant* pixmaps() const {
    // A size of zero or less yields an empty array, which still has the type the property
    // declares.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (spec.icon_size > 0) {
      std::vector<uint8_t> argb(spec.icon_rgba.size());
      // Moves alpha to the front of each pixel: RGBA 11 22 33 FF becomes FF 11 22 33. The bound
      // skips an incomplete last pixel; with 6 bytes only i = 0 runs, and bytes 4 and 5 stay zero.
      for (size_t i = 0; i + 3 < spec.icon_rgba.size(); i += 4) {
        argb[i] = spec.icon_rgba[i + 3];
        argb[i + 1] = spec.icon_rgba[i];
        argb[i + 2] = spec.icon_rgba[i + 1];
        argb[i + 3] = spec.icon_rgba[i + 2];
      }
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      // The @ inserts the finished byte array as it is, and the builder takes over its floating
      // reference.
      g_variant_builder_add(&b, "(ii@ay)", spec.icon_size, spec.icon_size, bytes);
    }
    return g_variant_builder_end(&b);
  }

  // Returns a new floating value for GDBus to take, or null for a name it does not know, which
  // on_get_property turns into a D-Bus error.
  GVariant* property(const char* name) const {
    const std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(spec.id.c_str());
    if (p == "Title") return g_variant_new_string((spec.title.empty() ? spec.tooltip : spec.title).c_str());
    if (p == "Status") return g_variant_new_string(spec.visible ? "Active" : "Passive");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName" || p == "AttentionIconName") return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps();
    // Tells hosts that a left click should call Activate rather than open the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Must be the path the dbusmenu server was created with, or hosts look for the menu in the
    // wrong place.
    if (p == "Menu") return g_variant_new_object_path(menu_path.c_str());
    if (p == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      // g_variant_new ends the builder passed for the array, so it needs no g_variant_builder_end
      // of its own. The tooltip carries text only, hence no pixmaps.
      return g_variant_new("(sa(iiay)ss)", "", &none, spec.tooltip.c_str(), "");
    }
    return nullptr;
  }

  // Keeps at most one popup per item. The menu stays in `popup` after it closes, until the next
  // call or the destructor destroys it, because its entries call back through this object. The
  // icon lookup returns null, so entries show without images.
  void show_popup(int x, int y) {
    if (popup) gtk_widget_destroy(popup);
    popup = build_popup_menu(
        spec.menu, [this](const std::string& id) { if (spec.on_menu) spec.on_menu(id); },
        [](uint64_t) -> GdkPixbuf* { return nullptr; });
    // Hosts pass the pointer's screen position; (0, 0) means they do not know it.
    popup_menu(popup, x || y ? std::optional{std::pair{x, y}} : std::nullopt);
  }

  // Builds the complete tree before handing it to the server, so hosts are not shown a half-filled
  // menu. Needs menu_server to exist already.
  void build_menu() {
    auto root = GRef<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    item_ids.clear();
    add_entries(root.get(), spec.menu);
    dbusmenu_server_set_root(menu_server.get(), root.get());
    // The previous root is released only here, after item_ids has been filled, so a new item
    // cannot have received the address of an item from the old tree.
    menu_root = std::move(root);
  }

  void add_entries(DbusmenuMenuitem* parent, const std::vector<MenuItem>& entries);

  void register_with_watcher() {
    // The program's own item registers by its well-known name, others by object path
    // (the watcher takes the caller's bus name with it).
    const std::string& service = spec.path_index ? item_path : name;
    // Sent without waiting for an answer, and a failure goes unreported; the next appearance of
    // the watcher sends it again. Index 0 in process 4242 sends
    // "org.kde.StatusNotifierItem-4242-1", index 3 sends "/org/veldra/tray/3".
    g_dbus_connection_call(bus.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", service.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  }
};

namespace {

// Handles all four declared methods. SecondaryActivate and Scroll match no branch and just get the
// empty reply, so hosts see them succeed without effect.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
  auto* impl = static_cast<Tray::Impl*>(self);
  const std::string_view m = method;
  // Hosts call Activate when the left button is released on the icon.
  if (m == "Activate" && impl->spec.on_left_click) impl->spec.on_left_click();
  if (m == "ContextMenu") {
    gint32 x = 0, y = 0;
    // The arguments are known to be two int32 values here, since GDBus rejects a call whose
    // signature differs from the declared one.
    g_variant_get(parameters, "(ii)", &x, &y);
    impl->show_popup(x, y);
  }
  // Answers every call exactly once and gives up the invocation. The reply is queued after the
  // callback has run, so a slow callback delays the host's answer.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError** error, gpointer self) {
  GVariant* v = static_cast<Tray::Impl*>(self)->property(name);
  // GDBus expects either a value or a set error. This branch is reached when the XML lists a
  // property that property() leaves out.
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

// The third slot is the property setter, left null because all declared properties are read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

// Translates the activated item to its entry id. An item of a tree that update() has replaced is
// no longer in the map, so a late click on it is dropped.
void on_menu_item(DbusmenuMenuitem* item, guint, gpointer self) {
  auto* impl = static_cast<Tray::Impl*>(self);
  auto it = impl->item_ids.find(item);
  if (it != impl->item_ids.end() && impl->spec.on_menu) impl->spec.on_menu(it->second);
}

}  // namespace

// Each failure returns its message at once, and the partly built tray cleans up through ~Impl.
// `err` is cleared on those paths and is still null when the next call receives it.
Result<std::unique_ptr<Tray>> Tray::create(TraySpec spec) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.spec = std::move(spec);

  GError* err = nullptr;
  impl.bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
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
  // Has to precede both exports, which read these paths. Index 3 gives "/org/veldra/tray/3" and
  // "/org/veldra/tray/3/menu"; index 0 keeps the default paths.
  if (impl.spec.path_index) {
    impl.item_path = fmt::format("/org/veldra/tray/{}", impl.spec.path_index);
    impl.menu_path = impl.item_path + "/menu";
  }
  // Exported before the name is requested and the watcher is told, so a host that reacts
  // immediately finds the object and its properties.
  impl.object_id = g_dbus_connection_register_object(impl.bus.get(), impl.item_path.c_str(),
                                                     impl.node->interfaces[0], &kVTable, &impl,
                                                     nullptr, &err);
  if (!impl.object_id) {
    std::string msg = fmt::format("tray: {}", err ? err->message : "cannot export the item");
    g_clear_error(&err);
    return std::unexpected(msg);
  }

  impl.menu_server = GRef<DbusmenuServer>::adopt(dbusmenu_server_new(impl.menu_path.c_str()));
  impl.build_menu();

  // Filled in for every item, but only the one with index 0 requests the name on the bus. For the
  // others bus_name() still returns this text.
  impl.name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  if (!impl.spec.path_index) {
    impl.owner_id = g_bus_own_name_on_connection(impl.bus.get(), impl.name.c_str(),
                                                 G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                 nullptr, nullptr);
  }
  // Register now and whenever a tray host (re)appears; without one nobody shows the item.
  impl.watch_id = g_bus_watch_name_on_connection(
      impl.bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        // GDBus also calls this from the main loop when the watcher was already running at
        // creation, so create() makes no registration call itself.
        static_cast<Impl*>(self)->register_with_watcher();
      },
      nullptr, &impl, nullptr);
  return tray;
}

// Defined here because destroying the unique_ptr needs the complete Impl type, which the header
// only declares.
Tray::~Tray() = default;

const std::string& Tray::bus_name() const {
  return impl_->name;
}

// Blocks until the connection's outgoing queue is written. Errors are ignored.
void Tray::flush() {
  g_dbus_connection_flush_sync(impl_->bus.get(), nullptr, nullptr);
}

std::string Tray::item_path() const {
  return impl_->item_path;
}

void Tray::update(const TraySpec& next) {
  Impl& d = *impl_;
  // The assignment below replaces the whole spec, so callbacks and index are set aside first.
  // Those in `next` are ignored; the index in particular must stay, as the object is already
  // registered under its path.
  auto on_menu = std::move(d.spec.on_menu);
  auto on_left = std::move(d.spec.on_left_click);
  const uint64_t index = d.spec.path_index;
  d.spec = next;
  d.spec.on_menu = std::move(on_menu);
  d.spec.on_left_click = std::move(on_left);
  d.spec.path_index = index;
  d.build_menu();
  // These signals carry no values: hosts answer them by reading the properties again, so the spec
  // has to be replaced before they go out. The null destination broadcasts to every listener.
  for (const char* signal : {"NewIcon", "NewTitle", "NewToolTip"}) {
    g_dbus_connection_emit_signal(d.bus.get(), nullptr, d.item_path.c_str(), kItemInterface, signal,
                                  nullptr, nullptr);
  }
  // Sent apart from the others because this signal carries the new status itself.
  g_dbus_connection_emit_signal(d.bus.get(), nullptr, d.item_path.c_str(), kItemInterface, "NewStatus",
                                g_variant_new("(s)", d.spec.visible ? "Active" : "Passive"),
                                nullptr);
}

// Adds the entries below `parent` in order, descending into submenus. Only leaves get an
// activation handler and a place in item_ids, so the id of an entry with children is not reported.
void Tray::Impl::add_entries(DbusmenuMenuitem* parent, const std::vector<MenuItem>& entries) {
  for (const auto& entry : entries) {
    // The parent takes a reference of its own when the item is appended.
    const auto owned = GRef<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    DbusmenuMenuitem* item = owned.get();
    if (entry.separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      // `checked` has three states: unset makes a plain entry, while false and true both make a
      // check box, empty or ticked.
      if (entry.checked) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                       DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           *entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                          : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      if (!entry.items.empty()) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        add_entries(item, entry.items);
      } else {
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item),
                         this);
        item_ids[item] = entry.id;
      }
    }
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
    dbusmenu_menuitem_child_append(parent, item);
  }
}

// Builds one menu level and calls itself for submenus. The caller gets the top menu and has to
// destroy it, as show_popup does; a submenu belongs to the item it is attached to.
GtkWidget* build_popup_menu(const std::vector<MenuItem>& items,
                            std::function<void(const std::string& id)> on_activate,
                            const std::function<GdkPixbuf*(uint64_t)>& icon) {
  using Activate = std::function<void(const std::string&)>;
  // Shared by the leaf entries of this level, which may outlive this call; each submenu receives
  // its own copy of the function.
  auto shared = std::make_shared<Activate>(std::move(on_activate));
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : items) {
    if (entry.separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = entry.checked ? gtk_check_menu_item_new() : gtk_menu_item_new();
    // GTK emits "activate" when this changes the state, so it has to run before the handler is
    // connected below. Otherwise building a ticked entry would count as choosing it.
    if (entry.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *entry.checked);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // The lookup runs only for entries with an icon and may return null. Its pixbuf is borrowed;
    // the scaled copy is released here once the image holds its own reference. Scaling ignores
    // proportions, so 64 by 32 also becomes 16 by 16.
    if (GdkPixbuf* pb = entry.icon ? icon(*entry.icon) : nullptr) {
      auto small = GRef<GdkPixbuf>::adopt(gdk_pixbuf_scale_simple(pb, 16, 16, GDK_INTERP_BILINEAR));
      gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small.get()), FALSE, FALSE, 0);
    }
    GtkWidget* label = gtk_label_new(entry.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // The label takes the spare width, which pushes the accelerator text to the far edge.
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    if (!entry.accelerator.empty()) {
      GtkWidget* accel = gtk_label_new(entry.accelerator.c_str());
      gtk_style_context_add_class(gtk_widget_get_style_context(accel), "accelerator");
      gtk_box_pack_end(GTK_BOX(box), accel, FALSE, FALSE, 0);
    }
    gtk_container_add(GTK_CONTAINER(item), box);
    gtk_widget_set_sensitive(item, entry.enabled);
    if (!entry.items.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item),
                                build_popup_menu(entry.items, *shared, icon));
    } else {
      // Owns a copy of the id, so the handler does not depend on `items` after building. The
      // destroy function given with the signal frees it when the handler goes away with its item.
      struct Hit {
        std::shared_ptr<Activate> fn;
        std::string id;
      };
      g_signal_connect_data(
          item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
            auto* hit = static_cast<Hit*>(p);
            if (*hit->fn) (*hit->fn)(hit->id);
          }),
          std::make_unique<Hit>(Hit{shared, entry.id}).release(),
          +[](gpointer p, GClosure*) { std::unique_ptr<Hit>(static_cast<Hit*>(p)); },
          GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  // Covers this level only; submenus were shown by their own recursive calls.
  gtk_widget_show_all(menu);
  return menu;
}

// Does nothing without a display or root window. Position comes from `at` if given, else from the
// pointer, and stays at (0, 0) if the seat has no pointer.
void popup_menu(GtkWidget* menu, std::optional<std::pair<int, int>> at) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* root = gdk_get_default_root_window();
  if (!display || !root) return;
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    rect.x = at->first;
    rect.y = at->second;
  } else if (GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display))) {
    gdk_device_get_position(pointer, nullptr, &rect.x, &rect.y);
  }
  // Connected before the popup call, which may map the menu right away.
  g_signal_connect(menu, "map", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     log::debug("menu: opened");
                   }),
                   nullptr);
  // No event asked for this menu (a D-Bus call or a page call did): place it by rectangle
  // on the root window instead of by the triggering event.
  gtk_menu_popup_at_rect(GTK_MENU(menu), root, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
}

// Caches the last known answer and refreshes it through asynchronous queries. `present` starts
// false, so the first on_change call can only report true.
struct TrayHostWatch::Impl {
  GRef<GDBusConnection> bus;
  guint watch_id = 0;
  guint signal_id = 0;
  GRef<GCancellable> cancel = GRef<GCancellable>::adopt(g_cancellable_new());
  std::string owner;
  bool present = false;
  std::function<void(bool)> on_change;

  ~Impl() {
    // A pending query still finishes after this object is gone. Cancelling makes it end with the
    // cancelled error, on which the callback returns without touching `self`.
    g_cancellable_cancel(cancel.get());
    if (signal_id) g_dbus_connection_signal_unsubscribe(bus.get(), signal_id);
    if (watch_id) g_bus_unwatch_name(watch_id);
  }

  // Reports changes only: answers true, true, false lead to two calls. The field is updated first,
  // so present() already agrees when the callback asks.
  void set(bool now) {
    if (now == present) return;
    present = now;
    log::info(now ? "tray: a tray host is present" : "tray: no tray host");
    if (on_change) on_change(now);
  }

  // Asks the watcher whether a host registered with it.
  void query() {
    g_dbus_connection_call(
        bus.get(), kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancel.get(),
        +[](GObject* source, GAsyncResult* res, gpointer self) {
          GError* err = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
          if (!reply) {
            const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_clear_error(&err);
            // Any other failure, such as a timeout or a watcher that lacks the property, counts as
            // no host.
            if (!cancelled) static_cast<Impl*>(self)->set(false);
            return;
          }
          GVariant* inner = nullptr;
          g_variant_get(reply, "(v)", &inner);
          // The type is tested first because g_variant_get_boolean requires a boolean; a value of
          // another type counts as not registered.
          const bool registered =
              g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
          g_variant_unref(inner);
          g_variant_unref(reply);
          static_cast<Impl*>(self)->set(registered);
        },
        this);
  }
};

// Returns before the state is known: present() is false until the main loop delivers the first
// answer. No query is needed here, since the name watch reports the current owner once it starts.
Result<std::unique_ptr<TrayHostWatch>> TrayHostWatch::create(
    std::function<void(bool)> on_change) {
  std::unique_ptr<TrayHostWatch> watch(new TrayHostWatch());
  watch->impl_ = std::make_unique<Impl>();
  Impl& d = *watch->impl_;
  d.on_change = std::move(on_change);
  GError* err = nullptr;
  d.bus = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  if (!d.bus) {
    std::string msg = fmt::format("tray: session bus unavailable: {}", err ? err->message : "");
    g_clear_error(&err);
    return std::unexpected(msg);
  }
  // Any signal of the watcher (host registered or gone, properties changed) asks again.
  d.signal_id = g_dbus_connection_signal_subscribe(
      d.bus.get(), kWatcherName, nullptr, nullptr, "/StatusNotifierWatcher", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          gpointer self) { static_cast<Impl*>(self)->query(); },
      &d, nullptr);
  d.watch_id = g_bus_watch_name_on_connection(
      d.bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->owner = owner ? owner : "";
        impl->query();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        impl->owner.clear();
        // No query here: with the watcher gone there is nobody to ask. At start without a watcher
        // this changes nothing, because `present` is already false.
        impl->set(false);
      },
      &d, nullptr);
  return watch;
}

TrayHostWatch::~TrayHostWatch() = default;

bool TrayHostWatch::present() const {
  return impl_->present;
}

}  // namespace veldra::shell
