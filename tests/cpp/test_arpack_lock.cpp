// The process's eigen-iteration lock across fork: fork copies only the calling
// thread, so a lock another thread held at the fork must be free in the child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "src/arpack_lock.hpp"

namespace tessaline_core {
namespace {

// The child's verdict as its exit status: 0 when it could take and release the lock.
int child_takes_the_lock() {
  if (!arpack_lock_acquire()) return 1;
  if (!arpack_lock_held_by_this_thread()) return 2;
  arpack_lock_release(false);
  return 0;
}

TEST(ArpackLockFork, ALockHeldByAnotherThreadAtTheForkIsFreeInTheChild) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    ASSERT_TRUE(arpack_lock_acquire());
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    arpack_lock_release(false);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(arpack_lock_held_by_this_thread());

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(child_takes_the_lock());
  int status = 0;
  // The child either finishes at once or waits for ever on an inherited lock.
  pid_t done = 0;
  for (int waited = 0; waited < 20000 && done == 0; waited += 10) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  release = true;
  holder.join();
  ASSERT_NE(done, 0) << "the child waited for a lock no thread of it holds";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's lock is usable again once released.
  ASSERT_TRUE(arpack_lock_acquire());
  arpack_lock_release(false);
}

}  // namespace
}  // namespace tessaline_core
