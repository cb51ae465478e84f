#include "src/arpack_lock.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace tessaline_core {

namespace {

void run_directly(void (*block)(void*), void* context) { block(context); }

std::atomic<ArpackLockWaiter> WAITER{&run_directly};

// A plain POSIX mutex rather than std::mutex, so that a forked child can
// initialise it afresh: fork copies only the calling thread, and a lock that
// another thread held at the fork would stay held for ever in the child.
class PoisonableMutex {
 public:
  PoisonableMutex() { pthread_atfork(nullptr, nullptr, &PoisonableMutex::reset_in_child); }

  bool lock() {
    if (owner_.load() == std::this_thread::get_id()) return false;
    if (pthread_mutex_trylock(&mutex_) != 0) {
      WAITER.load()([](void* mutex) { pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)); }, &mutex_);
    }
    if (!poisoned_) {
      owner_.store(std::this_thread::get_id());
      return true;
    }
    pthread_mutex_unlock(&mutex_);
    return false;
  }
  bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }
  void unlock(bool poison) {
    if (poison) poisoned_ = true;
    owner_.store(std::thread::id{});
    pthread_mutex_unlock(&mutex_);
  }

 private:
  // In the child after a fork: whoever held the lock does not exist there. The
  // iteration it left is not resumed (a new one starts ARPACK afresh), so the
  // lock is free again; a poisoned lock stays poisoned.
  static void reset_in_child();

  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<std::thread::id> owner_{};
  bool poisoned_ = false;  // guarded by mutex_
};

PoisonableMutex ARPACK_MUTEX;

void PoisonableMutex::reset_in_child() {
  pthread_mutex_init(&ARPACK_MUTEX.mutex_, nullptr);
  ARPACK_MUTEX.owner_.store(std::thread::id{});
}

}  // namespace

bool arpack_lock_acquire() { return ARPACK_MUTEX.lock(); }

void arpack_lock_release(bool poison) { ARPACK_MUTEX.unlock(poison); }

bool arpack_lock_held_by_this_thread() { return ARPACK_MUTEX.held_by_this_thread(); }

void arpack_lock_set_waiter(ArpackLockWaiter waiter) { WAITER.store(waiter != nullptr ? waiter : &run_directly); }

}  // namespace tessaline_core
