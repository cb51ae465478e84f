#include "src/memory_budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace tessaline_core {

void require_fits_in_memory(double bytes) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return;  // unknown: leave it to the allocator
  // Three quarters of the physical memory: the rest is left to everything else
  // the process and the machine hold.
  if (bytes > 0.75 * static_cast<double>(pages) * static_cast<double>(page_size)) throw std::bad_alloc();
}

namespace {

constexpr double UNKNOWN = std::numeric_limits<double>::infinity();

// The value of a "Key:   123 kB" line of a /proc file, in bytes.
double proc_kib_field(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    double kib = 0.0;
    if (fields >> kib) return kib * 1024.0;
  }
  return UNKNOWN;
}

// A cgroup file holding one number ("max" means no limit).
double cgroup_number(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text == "max") return UNKNOWN;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  return end != text.c_str() ? value : UNKNOWN;
}

// Headroom below the memory limit of the process's cgroup (v2, then v1).
double cgroup_headroom() {
  const double limit_v2 = cgroup_number("/sys/fs/cgroup/memory.max");
  if (std::isfinite(limit_v2)) return limit_v2 - cgroup_number("/sys/fs/cgroup/memory.current");
  const double limit_v1 = cgroup_number("/sys/fs/cgroup/memory/memory.limit_in_bytes");
  // v1 reports "no limit" as a number near 2^63.
  if (std::isfinite(limit_v1) && limit_v1 < 1e18) {
    return limit_v1 - cgroup_number("/sys/fs/cgroup/memory/memory.usage_in_bytes");
  }
  return UNKNOWN;
}

// Headroom below RLIMIT_AS, measured against the address space already mapped.
double address_space_headroom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UNKNOWN;
  return static_cast<double>(limit.rlim_cur) - proc_kib_field("/proc/self/status", "VmSize:");
}

}  // namespace

double available_memory_bytes() {
  const double headrooms[] = {proc_kib_field("/proc/meminfo", "MemAvailable:"), cgroup_headroom(),
                              address_space_headroom()};
  double available = UNKNOWN;
  for (double h : headrooms) {
    if (!std::isnan(h)) available = std::min(available, std::max(h, 0.0));
  }
  return available;
}

std::string memory_text(double bytes) {
  char text[64];
  const double gib = bytes / (1024.0 * 1024.0 * 1024.0);
  if (gib >= 1.0) {
    std::snprintf(text, sizeof text, "%.1f GiB", gib);
  } else {
    std::snprintf(text, sizeof text, "%.0f MiB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

void require_available_memory(double bytes, const std::string& what, const std::string& advice) {
  const double available = available_memory_bytes();
  if (!(bytes > available)) return;
  throw MemoryShortage(what + " needs about " + memory_text(bytes) + ", but only " + memory_text(available) +
                       " of memory are available; " + advice);
}

}  // namespace tessaline_core
