// Refusal of work that cannot fit in the machine, before it is allocated.
#pragma once

#include <new>
#include <string>

namespace tessaline_core {

// Workspaces sized from a request (ARPACK's n x ncv basis and its 3 ncv^2 work
// array, the growing factors of the native LU) can exceed the machine while every
// single size is valid; with memory overcommit the allocation itself succeeds and
// the process is killed when it is touched. Throws std::bad_alloc once bytes pass
// three quarters of the physical memory, which the Python boundary reports as
// MemoryError.
void require_fits_in_memory(double bytes);

// A request refused because it would not fit in the memory available now; the
// message says how much it needs and how much there is.
class MemoryShortage : public std::bad_alloc {
 public:
  explicit MemoryShortage(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Bytes this process can still allocate without swapping or being killed: the
// smallest of the kernel's MemAvailable, the headroom below a cgroup memory
// limit and the headroom below an address-space limit. Infinity when none is known.
double available_memory_bytes();

// "12.3 GiB", "480 MiB": a byte count for messages.
std::string memory_text(double bytes);

// Throws MemoryShortage("<what> needs about X, but only Y of memory are
// available; <advice>") when bytes exceed what is available.
void require_available_memory(double bytes, const std::string& what, const std::string& advice);

}  // namespace tessaline_core
