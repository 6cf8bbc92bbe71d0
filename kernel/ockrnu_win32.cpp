// The kernel's operating-system calls on Windows (ockrnu_os.h): files
// through the C runtime's descriptors (msvcrt, a system DLL), threads, locks
// and condition variables through the system's own calls.

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <winternl.h>

#include <cerrno>
#include <cstdio>  // SEEK_SET

#include "ockrnu_os.h"

namespace ockrnu {

// The callers' flags and permission bits are this runtime's own numbers and
// pass through as they are; binary mode (no newline translation) and no
// inheritance by child processes are added.
static_assert(FLT_OPEN_READONLY == _O_RDONLY && FLT_OPEN_READWRITE == _O_RDWR &&
              FLT_OPEN_CREATE == _O_CREAT && FLT_OPEN_TRUNCATE == _O_TRUNC);
static_assert(FLT_MODE_READ == _S_IREAD && FLT_MODE_WRITE == _S_IWRITE);

int OsOpen(const FltPathChar* name, int32_t flags, int32_t mode) {
  return _wopen(name, flags | _O_BINARY | _O_NOINHERIT, mode);
}

int32_t OsRead(int fd, void* buffer, int32_t count) {
  return _read(fd, buffer, static_cast<unsigned int>(count));
}

int32_t OsWrite(int fd, const void* buffer, int32_t count) {
  return _write(fd, buffer, static_cast<unsigned int>(count));
}

int64_t OsSeek(int fd, int64_t offset, int whence) { return _lseeki64(fd, offset, whence); }

// The system's transfers at an offset on the descriptor's handle: a seek
// and a transfer would race with any other handle on the same open file
// (a host's descriptor and the duplicates the kernel serves it under share
// one position). The kernel opens every file in binary mode, so the
// runtime's own transfer adds nothing here; on a synchronous handle the
// transfer also moves the position, as the runtime's would.
namespace {

HANDLE SystemHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

OVERLAPPED At(int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return at;
}

int32_t Failed(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
      errno = EBADF;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    default:
      errno = EIO;
  }
  return -1;
}

}  // namespace

int32_t OsReadAt(int fd, void* buffer, int32_t count, int64_t offset) {
  const HANDLE handle = SystemHandle(fd);
  if (handle == INVALID_HANDLE_VALUE) return errno = EBADF, -1;
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  if (!ReadFile(handle, buffer, static_cast<DWORD>(count), &done, &at)) {
    const DWORD error = GetLastError();
    return error == ERROR_HANDLE_EOF ? 0 : Failed(error);
  }
  return static_cast<int32_t>(done);
}

int32_t OsWriteAt(int fd, const void* buffer, int32_t count, int64_t offset) {
  const HANDLE handle = SystemHandle(fd);
  if (handle == INVALID_HANDLE_VALUE) return errno = EBADF, -1;
  OVERLAPPED at = At(offset);
  DWORD done = 0;
  if (!WriteFile(handle, buffer, static_cast<DWORD>(count), &done, &at)) {
    return Failed(GetLastError());
  }
  return static_cast<int32_t>(done);
}

bool IsRegularFile(int fd) {
  struct _stat64 st;
  return _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFREG) != 0;
}

int OsClose(int fd) { return _close(fd); }

void Lock::Acquire() { AcquireSRWLockExclusive(&lock_); }
void Lock::Release() { ReleaseSRWLockExclusive(&lock_); }

void Signal::Wait(Lock& lock) { SleepConditionVariableSRW(&cv_, &lock.lock_, INFINITE, 0); }
void Signal::WakeAll() { WakeAllConditionVariable(&cv_); }

ThreadId CurrentThread() { return GetCurrentThreadId(); }
bool SameThread(ThreadId a, ThreadId b) { return a == b; }

bool Thread::Start(void (*run)(void*), void* arg) {
  run_ = run;
  arg_ = arg;
  thread_ = CreateThread(nullptr, 0, Trampoline, this, 0, nullptr);
  return thread_ != nullptr;
}

void Thread::Join() {
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
}

DWORD WINAPI Thread::Trampoline(LPVOID self) {
  Run(static_cast<Thread*>(self));
  return 0;
}

}  // namespace ockrnu
