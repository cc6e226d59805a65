#include "platform/files.h"

#include <mutex>
#include <optional>
#include <utility>

namespace veldra::platform {
namespace fs = std::filesystem;
namespace {

std::mutex g_fault_mutex;
std::optional<WriteFault> g_fault;

}  // namespace

WriteFaultInjection::WriteFaultInjection(WriteFault fault) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(fault);
}

WriteFaultInjection::~WriteFaultInjection() {
  std::lock_guard lock(g_fault_mutex);
  g_fault.reset();
}

int injected_write_fault(const fs::path& path) {
  std::lock_guard lock(g_fault_mutex);
  return g_fault ? (*g_fault)(path) : 0;
}

}  // namespace veldra::platform
