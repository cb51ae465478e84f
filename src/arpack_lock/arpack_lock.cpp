#include "src/arpack_lock.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace tessaline_core {

namespace {

void run_directly(void (*block)(void*), void* context) { block(context); }

std::atomic<ArpackLockWaiter> WAITER{&run_directly};

class PoisonableMutex {
 public:
  bool lock() {
    if (owner_.load() == std::this_thread::get_id()) return false;
    if (!mutex_.try_lock()) {
      WAITER.load()([](void* mutex) { static_cast<std::mutex*>(mutex)->lock(); }, &mutex_);
    }
    if (!poisoned_) {
      owner_.store(std::this_thread::get_id());
      return true;
    }
    mutex_.unlock();
    return false;
  }
  void unlock(bool poison) {
    if (poison) poisoned_ = true;
    owner_.store(std::thread::id{});
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  bool poisoned_ = false;  // guarded by mutex_
};

PoisonableMutex ARPACK_MUTEX;

}  // namespace

bool arpack_lock_acquire() { return ARPACK_MUTEX.lock(); }

void arpack_lock_release(bool poison) { ARPACK_MUTEX.unlock(poison); }

void arpack_lock_set_waiter(ArpackLockWaiter waiter) { WAITER.store(waiter != nullptr ? waiter : &run_directly); }

}  // namespace tessaline_core
