// The harnesses' kernel: the shared in-memory test kernel, one per input.
#include <memory>

#include "harness_kernel.h"
#include "testkernel.h"

namespace {
std::unique_ptr<testkernel::TestKernel> kernel;
}

namespace fuzzkernel {

void Reset(size_t allocationCap) {
  kernel.reset();  // only one may be installed at a time
  kernel = std::make_unique<testkernel::TestKernel>();
  kernel->SetRecording(false);
  kernel->SetAllocationCap(allocationCap);
}

void AddFile(const char* name, const uint8_t* data, size_t size) {
  kernel->AddFile(name, std::vector<uint8_t>(data, data + size));
}

std::vector<uint8_t> FileBytes(const char* name) {
  if (!kernel->HasFile(name)) return {};
  return kernel->FileBytes(name);
}

std::string Problems() {
  std::string out;
  const auto live = kernel->LiveAllocations();
  if (!live.empty()) {
    out += std::to_string(live.size()) + " allocations live (first from line " +
           std::to_string(live.front().line) + "); ";
  }
  if (kernel->OpenHandles() != 0) out += std::to_string(kernel->OpenHandles()) + " handles open; ";
  for (const std::string& e : kernel->Errors()) out += e + "; ";
  return out;
}

}  // namespace fuzzkernel
