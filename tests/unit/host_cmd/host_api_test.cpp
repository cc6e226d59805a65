/*
 * Checks the table of host entries that make_host_api builds for an extension id, then calls its
 * log entry and looks for the resulting lines in a LogCapture. Tables are compared in pairs, so
 * per-table data such as the id copy is told apart from the shared function pointers.
 */
#include "host_cmd/host_api.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "host_cmd/cmd_hub.h"
#include "native_support.h"

namespace veldra::host_cmd {
namespace {

using test_support::LogCapture;

TEST(HostApiTable, CarriesVersionEidAndTheSameEntriesForEveryTable) {
  const HostApi* a = make_host_api("acme.player");
  const HostApi* b = make_host_api("acme.player");
  ASSERT_NE(a, b);
  EXPECT_EQ(a->abi_version, 1u);
  EXPECT_STREQ(a->eid, "acme.player");
  EXPECT_STREQ(b->eid, "acme.player");
  EXPECT_NE(a->eid, b->eid);  // each table owns its copy
  // Every slot is filled, identically across tables.
  const size_t slots = (sizeof(HostApi) - offsetof(HostApi, log)) / sizeof(void*);
  // Counts pointer-sized slots from log to the end of the struct, so adding an entry there fails
  // here first.
  ASSERT_EQ(slots, 8u);
  for (size_t i = 0; i < slots; ++i) {
    void* pa;
    void* pb;
    // Copying bytes lets entries of different function types be compared as void*. The stride
    // assumes 8-byte pointers: slot 2 is read 16 bytes past log.
    std::memcpy(&pa, reinterpret_cast<const char*>(a) + offsetof(HostApi, log) + i * 8, 8);
    std::memcpy(&pb, reinterpret_cast<const char*>(b) + offsetof(HostApi, log) + i * 8, 8);
    EXPECT_NE(pa, nullptr) << "slot " << i;
    EXPECT_EQ(pa, pb) << "slot " << i;
  }
  // An id with an embedded NUL becomes empty, not cut to "bad".
  EXPECT_STREQ(make_host_api(std::string_view("bad\0eid", 7))->eid, "");
  // Tables outlive everything: still readable after more were made.
  for (int i = 0; i < 100; ++i) make_host_api("filler-" + std::to_string(i));
  EXPECT_STREQ(a->eid, "acme.player");
}

TEST(HostApiLog, PrefixesTheMessageAndMapsLevels) {
  LogCapture log;
  const HostApi* api = make_host_api("x");
  struct Case {
    uint8_t level;
    const char* message;
    char code;
    const char* written;
  };
  // Only 3 and 4 raise the severity; 200 falls back to 'I'.
  const Case cases[] = {
      {0, "zero", 'I', "[ext-native] zero"},    {1, "one", 'I', "[ext-native] one"},
      {2, "two", 'I', "[ext-native] two"},      {3, "three", 'W', "[ext-native] three"},
      {4, "four", 'E', "[ext-native] four"},    {200, "big", 'I', "[ext-native] big"},
      {4, nullptr, 'E', "[ext-native] <null>"}, {2, "bad\xFF", 'I', "[ext-native] bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) api->log(c.level, c.message);
  for (const auto& c : cases) EXPECT_TRUE(log.has(c.code, c.written)) << c.written;
}

}  // namespace
}  // namespace veldra::host_cmd
