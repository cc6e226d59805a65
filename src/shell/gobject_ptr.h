#pragma once
// An owning pointer to one reference of a GLib reference-counted object (GObject and
// the few boxed types the shell keeps: GBytes, GMainLoop, WebKit's user scripts and
// script-message replies). The reference is released when the pointer goes; nothing in
// the shell calls g_object_ref/unref by hand.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace veldra::shell {

// How a type takes and drops a reference. GObject types use the default.
template <typename T>
struct GRefTraits {
  static void ref(T* p) { g_object_ref(p); }
  static void unref(T* p) { g_object_unref(p); }
};
template <>
struct GRefTraits<GBytes> {
  static void ref(GBytes* p) { g_bytes_ref(p); }
  static void unref(GBytes* p) { g_bytes_unref(p); }
};
template <>
struct GRefTraits<GMainLoop> {
  static void ref(GMainLoop* p) { g_main_loop_ref(p); }
  static void unref(GMainLoop* p) { g_main_loop_unref(p); }
};
template <>
struct GRefTraits<WebKitUserScript> {
  static void ref(WebKitUserScript* p) { webkit_user_script_ref(p); }
  static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};
template <>
struct GRefTraits<WebKitScriptMessageReply> {
  static void ref(WebKitScriptMessageReply* p) { webkit_script_message_reply_ref(p); }
  static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};

template <typename T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (what a *_new function answers).
  [[nodiscard]] static GRef adopt(T* p) {
    GRef r;
    r.p_ = p;
    return r;
  }
  // Takes a reference of its own to an object someone else owns.
  [[nodiscard]] static GRef share(T* p) {
    if (p) GRefTraits<T>::ref(p);
    return adopt(p);
  }

  GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) {
      reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) GRefTraits<T>::unref(p);
  }

 private:
  T* p_ = nullptr;
};

}  // namespace veldra::shell
