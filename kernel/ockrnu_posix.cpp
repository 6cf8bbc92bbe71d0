// The kernel's operating-system calls on POSIX systems (ockrnu_os.h).

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "ockrnu_os.h"

namespace ockrnu {

int OsOpen(const FltPathChar* name, int32_t flags, int32_t mode) {
  const bool writable = flags & FLT_OPEN_READWRITE;
  int osFlags = O_CLOEXEC | (writable ? O_RDWR : O_RDONLY);
  if (flags & FLT_OPEN_CREATE) osFlags |= O_CREAT;
  // A writable file is truncated after opening, and only when it holds
  // bytes: some file systems (ext4) take the truncation of a file as the
  // start of its replacement and flush all that is written to it when it is
  // closed, which would make every save into a fresh file wait for the disk.
  if ((flags & FLT_OPEN_TRUNCATE) && !writable) osFlags |= O_TRUNC;
  // In the callers' numbering the write bit means "not read-only": such a
  // file is readable and writable, never write-only. Without it the file is
  // read-only. Everyone gets the bits, as the umask then decides.
  const mode_t osMode = (mode & FLT_MODE_WRITE) ? 0666 : 0444;
  int fd;
  do {
    fd = open(name, osFlags, osMode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && (flags & FLT_OPEN_TRUNCATE) && writable) {
    // As with O_TRUNC, only regular files are truncated.
    struct stat st;
    int truncated = fstat(fd, &st);
    if (truncated == 0 && S_ISREG(st.st_mode) && st.st_size != 0) {
      do {
        truncated = ftruncate(fd, 0);
      } while (truncated != 0 && errno == EINTR);
    }
    if (truncated != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// The counts are at most INT32_MAX, so every result fits.
int32_t OsRead(int fd, void* buffer, int32_t count) {
  return static_cast<int32_t>(read(fd, buffer, static_cast<size_t>(count)));
}

int32_t OsWrite(int fd, const void* buffer, int32_t count) {
  return static_cast<int32_t>(write(fd, buffer, static_cast<size_t>(count)));
}

int64_t OsSeek(int fd, int64_t offset, int whence) {
  return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), whence));
}

int32_t OsReadAt(int fd, void* buffer, int32_t count, int64_t offset) {
  return static_cast<int32_t>(
      pread(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(offset)));
}

int32_t OsWriteAt(int fd, const void* buffer, int32_t count, int64_t offset) {
  return static_cast<int32_t>(
      pwrite(fd, buffer, static_cast<size_t>(count), static_cast<off_t>(offset)));
}

bool IsRegularFile(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int OsClose(int fd) {
  // Linux releases the descriptor even when close reports EINTR; retrying
  // could close a descriptor another thread has just been given.
  return (close(fd) == 0 || errno == EINTR) ? 0 : -1;
}

void Lock::Acquire() { pthread_mutex_lock(&lock_); }
void Lock::Release() { pthread_mutex_unlock(&lock_); }

void Signal::Wait(Lock& lock) { pthread_cond_wait(&cv_, &lock.lock_); }
void Signal::WakeAll() { pthread_cond_broadcast(&cv_); }

ThreadId CurrentThread() { return pthread_self(); }
bool SameThread(ThreadId a, ThreadId b) { return pthread_equal(a, b) != 0; }

bool Thread::Start(void (*run)(void*), void* arg) {
  run_ = run;
  arg_ = arg;
  return pthread_create(&thread_, nullptr, Trampoline, this) == 0;
}

void Thread::Join() { pthread_join(thread_, nullptr); }

void* Thread::Trampoline(void* self) {
  Run(static_cast<Thread*>(self));
  return nullptr;
}

}  // namespace ockrnu
