// What the "where the program is" record costs on the hot paths, each with the record open
// (Arg 1) and without one (Arg 0) in the same run:
//   - the guard every invoke, halt, command handler and bus callback passes
//     (host_bus::LibraryCall: thread state plus the record's mark and restore);
//   - a native publish to one native subscriber whose code belongs to an extension.
// The difference of the two rows is the record's cost per invoke and per bus delivery.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "host_bus/host_bus.h"
#include "host_bus/native_context.h"
#include "host_cmd/cmd_hub.h"
#include "host_cmd/host_api.h"
#include "log/log.h"
#include "platform/crash_record.h"

namespace {

using namespace veldra;
namespace fs = std::filesystem;

constexpr const char* kPayload = R"({"track":12,"state":"playing"})";
std::atomic<uint64_t> g_sink{0};

void subscriber(const char* payload, void*) {
  g_sink.fetch_add(static_cast<unsigned char>(payload[0]), std::memory_order_relaxed);
}

fs::path bench_root() {
  static const fs::path root = [] {
    std::string templ = (fs::temp_directory_path() / "veldra-bench-record-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return fs::path(templ);
  }();
  return root;
}

// Opens or closes the record; the bench program's own image stands for an extension's
// library, so that its subscriber is "extension code".
void recording(bool on) {
  if (on == platform::crash::recording()) return;
  if (!on) {
    platform::crash::close_clean();
    return;
  }
  if (!platform::crash::open(bench_root(), "bench")) std::abort();
  const uint16_t ext = platform::crash::register_extension("bench.extension", "1.0.0");
  platform::crash::bind_image(ext, host_bus::host_image());
}

const HostApi* api() {
  static const HostApi* table = [] {
    log::open_stderr_only(log::Level::info);
    auto bus = std::make_shared<host_bus::HostBus>(nullptr);
    host_bus::set_process_bus(bus);
    auto hub = std::make_shared<host_cmd::CmdHub>(nullptr);
    host_cmd::set_process_hub(hub);
    const HostApi* t = host_cmd::make_host_api("bench.extension");
    t->subscribe("one", subscriber, nullptr);
    return t;
  }();
  return table;
}

void BM_LibraryCallGuard(benchmark::State& state) {
  recording(state.range(0) != 0);
  const void* image = host_bus::host_image();
  for (auto _ : state) {
    host_bus::LibraryCall call(image, nullptr, platform::crash::Step::invoke);
    benchmark::DoNotOptimize(&call);
  }
}
BENCHMARK(BM_LibraryCallGuard)->Arg(0)->Arg(1);

void BM_PublishOneSubscriber(benchmark::State& state) {
  const HostApi* table = api();
  recording(state.range(0) != 0);
  for (auto _ : state) table->publish("one", kPayload);
}
BENCHMARK(BM_PublishOneSubscriber)->Arg(0)->Arg(1);

void BM_RecordScopeOnly(benchmark::State& state) {
  recording(true);
  for (auto _ : state) {
    platform::crash::Scope scope(1, platform::crash::Step::bus_callback);
    benchmark::DoNotOptimize(&scope);
  }
}
BENCHMARK(BM_RecordScopeOnly);

}  // namespace
