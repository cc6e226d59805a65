// The owning pointer holds exactly one reference: the object is finalized when the last
// owner goes, never before, and moving hands the reference on without touching the count.
#include "shell/gobject_ptr.h"

#include <gtest/gtest.h>

namespace veldra::shell {
namespace {

// A plain GObject that records when it is finalized.
struct Watched {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  bool finalized = false;
  Watched() {
    g_object_weak_ref(
        object, +[](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
  }
};

guint refcount(GObject* o) {
  return g_atomic_int_get(&o->ref_count);
}

TEST(GRef, AdoptTakesOverTheCallersReferenceAndReleasesIt) {
  Watched w;
  {
    auto ref = GRef<GObject>::adopt(w.object);
    EXPECT_EQ(refcount(w.object), 1u);
    EXPECT_FALSE(w.finalized);
  }
  EXPECT_TRUE(w.finalized);
}

TEST(GRef, ShareAddsAReferenceOfItsOwn) {
  Watched w;
  {
    auto shared = GRef<GObject>::share(w.object);
    EXPECT_EQ(refcount(w.object), 2u);
  }
  EXPECT_FALSE(w.finalized);
  EXPECT_EQ(refcount(w.object), 1u);
  g_object_unref(w.object);
  EXPECT_TRUE(w.finalized);
}

TEST(GRef, MovingHandsTheReferenceOnAndAssignmentReleasesTheOldOne) {
  Watched a, b;
  auto first = GRef<GObject>::adopt(a.object);
  GRef<GObject> second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), a.object);
  EXPECT_EQ(refcount(a.object), 1u);

  second = GRef<GObject>::adopt(b.object);
  EXPECT_TRUE(a.finalized);
  EXPECT_FALSE(b.finalized);
  second = std::move(second);  // self-move keeps the object
  EXPECT_FALSE(b.finalized);
  second.reset();
  EXPECT_TRUE(b.finalized);
  second.reset();  // empty: nothing to release
}

TEST(GRef, BoxedTypesUseTheirOwnReferenceFunctions) {
  GBytes* bytes = g_bytes_new("abc", 3);
  {
    auto shared = GRef<GBytes>::share(bytes);
    g_bytes_unref(bytes);  // the pointer's reference keeps the bytes readable
    gsize size = 0;
    EXPECT_EQ(std::string(static_cast<const char*>(g_bytes_get_data(shared.get(), &size)), 3),
              "abc");
  }
  EXPECT_FALSE(GRef<GMainLoop>::share(nullptr));
}

}  // namespace
}  // namespace veldra::shell
