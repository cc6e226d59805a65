// The native bus and command hub on their hot paths, each measured against a baseline in the
// same run, with the ratios printed at the end:
//   - a native publish to one native subscriber vs. a direct call of the same callback
//     through a function pointer plus one reader-writer lock acquire and release;
//   - a native cmd_dispatch to a native handler vs. a native publish;
//   - publish throughput, 8 threads publishing to 4 subjects with 16 subscribers each;
//   - a subscribe and unsubscribe pair with 1,000 to 100,000 other subjects in use.
// Trace logging is off, as in a normal run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "host_bus/host_bus.h"
#include "host_cmd/cmd_hub.h"
#include "host_cmd/host_api.h"
#include "log/log.h"

namespace {

using namespace veldra;

constexpr const char* kPayload = R"({"track":12,"state":"playing"})";

std::atomic<uint64_t> g_sink{0};

void subscriber(const char* payload, void* user_data) {
  g_sink.fetch_add(static_cast<unsigned char>(payload[0]) + (user_data != nullptr),
                   std::memory_order_relaxed);
}

char* handler(const char* args, void*) {
  g_sink.fetch_add(static_cast<unsigned char>(args[0]), std::memory_order_relaxed);
  return ::strdup(R"({"ok":true})");
}

void release(char* s) {
  std::free(s);
}

// A fresh bus and hub with one subscriber on "one" and one handler on "cmd", published
// process-wide, reached through the HostApi table exactly as a library would.
const HostApi* single_setup() {
  static const HostApi* api = [] {
    log::open_stderr_only(log::Level::info);
    auto bus = std::make_shared<host_bus::HostBus>(nullptr);
    host_bus::set_process_bus(bus);
    auto hub = std::make_shared<host_cmd::CmdHub>(nullptr);
    host_cmd::set_process_hub(hub);
    const HostApi* table = host_cmd::make_host_api("bench");
    table->subscribe("one", subscriber, nullptr);
    host_cmd::BootContext boot(release);
    table->cmd_register("cmd", handler, nullptr);
    return table;
  }();
  return api;
}

void BM_DirectCallWithRwLock(benchmark::State& state) {
  std::shared_mutex mutex;
  QuarnBusCallback volatile callback = subscriber;
  for (auto _ : state) {
    mutex.lock_shared();
    mutex.unlock_shared();
    callback(kPayload, nullptr);
  }
}
BENCHMARK(BM_DirectCallWithRwLock);

void BM_NativePublishOneSubscriber(benchmark::State& state) {
  const HostApi* api = single_setup();
  for (auto _ : state) api->publish("one", kPayload);
}
BENCHMARK(BM_NativePublishOneSubscriber);

void BM_NativeDispatchNativeHandler(benchmark::State& state) {
  const HostApi* api = single_setup();
  for (auto _ : state) {
    char* reply = api->cmd_dispatch("cmd", kPayload);
    benchmark::DoNotOptimize(reply);
    api->free(reply);
  }
}
BENCHMARK(BM_NativeDispatchNativeHandler);

// 4 subjects x 16 subscribers on a bus of their own.
host_bus::HostBus& fanout_bus() {
  static host_bus::HostBus* bus = [] {
    single_setup();  // log level
    static host_bus::HostBus b(nullptr);
    for (int s = 0; s < 4; ++s)
      for (int i = 0; i < 16; ++i)
        b.subscribe_native("subject." + std::to_string(s), subscriber, nullptr);
    return &b;
  }();
  return *bus;
}

void BM_PublishThroughput_4x16(benchmark::State& state) {
  host_bus::HostBus& bus = fanout_bus();
  const std::string subjects[4] = {"subject.0", "subject.1", "subject.2", "subject.3"};
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) bus.publish(subjects[i++ % 4], kPayload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PublishThroughput_4x16)->Threads(8)->UseRealTime();

// One subscribe and unsubscribe pair on a bus where `range(0)` other subjects each hold a
// subscription: the removal finds its subject directly, so the cost stays flat as the
// table grows.
void BM_SubscribeUnsubscribePair(benchmark::State& state) {
  single_setup();  // log level
  const auto used = static_cast<int>(state.range(0));
  host_bus::HostBus bus(nullptr);
  for (int i = 0; i < used; ++i) bus.subscribe_native("used." + std::to_string(i), subscriber, nullptr);
  int k = 0;
  const std::string probe[4] = {"used.1", "fresh.subject", "used.7", "another.fresh"};
  for (auto _ : state) {
    const uint64_t id = bus.subscribe_native(probe[k++ & 3], subscriber, nullptr);
    bus.unsubscribe_native(id);
  }
}
BENCHMARK(BM_SubscribeUnsubscribePair)->Arg(1000)->Arg(10000)->Arg(100000);

// Keeps the per-iteration CPU times (steadier than wall time on a shared machine) and the
// throughput so that the ratios can be printed after
// the normal console report.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      ns_[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] =
          run.GetAdjustedCPUTime();
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) rate_[run.run_name.function_name] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    auto ns = [&](const char* name) {
      auto it = ns_.find(name);
      return it == ns_.end() ? 0.0 : it->second;
    };
    const double direct = ns("BM_DirectCallWithRwLock");
    const double publish = ns("BM_NativePublishOneSubscriber");
    const double dispatch = ns("BM_NativeDispatchNativeHandler");
    std::printf(
        "\nnative publish, 1 subscriber: %.1f ns = %.2fx direct call + rw lock (%.1f ns); aim <= "
        "10x\n",
        publish, direct > 0 ? publish / direct : 0.0, direct);
    std::printf("native dispatch, native handler: %.1f ns = %.2fx native publish; aim <= 2x\n",
                dispatch, publish > 0 ? dispatch / publish : 0.0);
    for (const char* used : {"1000", "10000", "100000"}) {
      std::printf("subscribe+unsubscribe pair with %s subjects in use: %.1f ns\n", used,
                  ns((std::string("BM_SubscribeUnsubscribePair/") + used).c_str()));
    }
    auto rate = rate_.find("BM_PublishThroughput_4x16");
    if (rate != rate_.end())
      std::printf("publish throughput, 8 threads, 4 subjects x 16 subscribers: %.0f messages/s\n",
                  rate->second);
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
