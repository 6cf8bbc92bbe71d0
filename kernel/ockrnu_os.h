// What the kernel needs from the operating system: files by C runtime
// descriptor, locks, condition variables and threads. Each system has its
// own file (ockrnu_posix.cpp, ockrnu_win32.cpp; CMake builds the target's),
// so that the kernel's logic in ockrnu.cpp and its parts is written once.
//
// The threads, locks and condition variables are the system's own rather
// than std::thread, std::mutex and std::condition_variable, for two reasons.
// Those report a failure only by throwing, and no exception may leave this
// library's C boundary (it is built without them); the kernel instead writes
// on the caller's thread when no writer thread can be started. And
// they would tie the library to the C++ runtime: on Linux it needs only the
// C library today; a Windows host ships Ockrnu.dll alone, so the DLL may
// import nothing but system DLLs (cmake/check_pe_dll.cmake), and with the
// runtimes linked in statically, as the toolchain does, std::thread and
// std::mutex would bring winpthread and libstdc++'s thread support along,
// several times the kernel's own code.
#ifndef OCKRNU_OS_H
#define OCKRNU_OS_H

#include <cstdint>

#include "kernel.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace ockrnu {

// --- Files ----------------------------------------------------------------
//
// A file is a descriptor of the C runtime, which is also the handle that the
// kernel gives out. Failures return -1 with errno set; a count short of the
// one asked for is not retried here.

// Opens with the callers' flags and permission bits (kernel.h's numbering).
int OsOpen(const FltPathChar* name, int32_t flags, int32_t mode);
// At the descriptor's own position, which they move.
int32_t OsRead(int fd, void* buffer, int32_t count);
int32_t OsWrite(int fd, const void* buffer, int32_t count);
// whence is SEEK_SET or SEEK_CUR; the new position, or -1.
int64_t OsSeek(int fd, int64_t offset, int whence);
// At the given offset, whatever else reads or writes the same open file at
// once. They may move the descriptor's position (on Windows the system's
// transfer at an offset does), so only files that keep their position in the
// kernel use them.
int32_t OsReadAt(int fd, void* buffer, int32_t count, int64_t offset);
int32_t OsWriteAt(int fd, const void* buffer, int32_t count, int64_t offset);
bool IsRegularFile(int fd);
int OsClose(int fd);

// --- Threads ----------------------------------------------------------------

// A lock that is not recursive. Usable before any constructor has run.
class Lock {
 public:
  void Acquire();
  void Release();

 private:
  friend class Signal;
#if defined(_WIN32)
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// A condition variable. Wait may return without a wake, so callers wait in a
// loop on their condition.
class Signal {
 public:
  void Wait(Lock& lock);  // with the lock held; holds it again on return
  void WakeAll();

 private:
#if defined(_WIN32)
  CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
#else
  pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
#endif
};

#if defined(_WIN32)
using ThreadId = DWORD;
#else
using ThreadId = pthread_t;
#endif
ThreadId CurrentThread();
bool SameThread(ThreadId a, ThreadId b);

// A thread that runs run(arg) once and is joined.
class Thread {
 public:
  // False when the system cannot start one.
  bool Start(void (*run)(void*), void* arg);
  void Join();

 private:
  static void Run(Thread* self) { self->run_(self->arg_); }
#if defined(_WIN32)
  static DWORD WINAPI Trampoline(LPVOID self);
  HANDLE thread_ = nullptr;
#else
  static void* Trampoline(void* self);
  pthread_t thread_{};
#endif
  void (*run_)(void*) = nullptr;
  void* arg_ = nullptr;
};

// Holds a lock for the life of a scope.
class Held {
 public:
  explicit Held(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  ~Held() { lock_.Release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Lock& lock_;
};

}  // namespace ockrnu

#endif
