#include "src/copy/signal_cleanup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace kestrel {

namespace {

struct cleanup_slot {
  // Written last on registering, first on forgetting: the handler looks at
  // nothing else in a slot whose flag is clear.
  volatile sig_atomic_t used;
  int dir_fd;
  const char *name;
  dev_t dev;
  ino_t ino;
  bool is_dir;
  int own_fd;         // the directory, open (private directories only)
  const char *inner;  // the file built in it
};

constexpr int handled_signals[] = {SIGHUP, SIGINT, SIGTERM};

constinit cleanup_slot slots[cleanup_slots] = {};
constinit volatile pid_t running_child = 0;
// The process that installed the handlers: a forked child has the same
// slots but must not remove its parent's names.
constinit volatile pid_t handling_process = 0;
constinit bool handlers_installed = false;

// The raw record getdents64 fills in; readdir is not async-signal-safe.
struct raw_dirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[];
};

bool is_dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void unlink_file_or_dir(int dir_fd, const char *name) {
  if (unlinkat(dir_fd, name, 0) != 0 && errno == EISDIR)
    unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// What an outside program left in the private directory, which only this
// process and the programs it ran can have written.
void empty_directory(int fd) {
  alignas(raw_dirent) char buffer[1024];
  if (lseek(fd, 0, SEEK_SET) != 0)
    return;
  long n;
  while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
    for (long at = 0; at < n;) {
      auto *entry = reinterpret_cast<raw_dirent *>(buffer + at);
      at += entry->reclen;
      if (!is_dot_or_dot_dot(entry->name))
        unlink_file_or_dir(fd, entry->name);
    }
  }
}

bool still_there(const cleanup_slot &s) {
  struct stat now;
  return fstatat(s.dir_fd, s.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == s.dev &&
         now.st_ino == s.ino;
}

void remove_slot(const cleanup_slot &s) {
  if (!s.is_dir) {
    if (still_there(s))
      unlinkat(s.dir_fd, s.name, 0);
    return;
  }
  unlink_file_or_dir(s.own_fd, s.inner);
  if (still_there(s) && unlinkat(s.dir_fd, s.name, AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
    empty_directory(s.own_fd);
    if (still_there(s))
      unlinkat(s.dir_fd, s.name, AT_REMOVEDIR);
  }
}

void end_by_signal(int signal_number) {
  int saved_errno = errno;
  if (getpid() == handling_process) {
    pid_t child = running_child;
    if (child > 0) {
      kill(child, signal_number);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    // The latest first: a file's temporary link before its directory.
    for (int i = cleanup_slots - 1; i >= 0; i--) {
      if (!slots[i].used)
        continue;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      remove_slot(slots[i]);
      slots[i].used = 0;
    }
  }
  signal(signal_number, SIG_DFL);
  raise(signal_number);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  errno = saved_errno;
}

void install_handlers() {
  handlers_installed = true;
  handling_process = getpid();
  struct sigaction action = {};
  action.sa_handler = end_by_signal;
  sigemptyset(&action.sa_mask);
  // One clean-up at a time: the others wait until it has ended the process.
  for (int signal_number : handled_signals)
    sigaddset(&action.sa_mask, signal_number);
  for (int signal_number : handled_signals) {
    struct sigaction old;
    if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      sigaction(signal_number, &action, nullptr);
  }
}

int take_slot(int dir_fd, const char *name, const struct stat &identity) {
  if (!handlers_installed || handling_process != getpid()) {
    // A forked child that makes names of its own starts with none: those
    // it inherited are its parent's to remove.
    for (cleanup_slot &inherited : slots)
      inherited.used = 0;
    install_handlers();
  }
  for (int i = 0; i < cleanup_slots; i++) {
    if (slots[i].used)
      continue;
    cleanup_slot &s = slots[i];
    s.dir_fd = dir_fd;
    s.name = name;
    s.dev = identity.st_dev;
    s.ino = identity.st_ino;
    s.is_dir = false;
    s.own_fd = -1;
    s.inner = nullptr;
    return i;
  }
  return -1;
}

void publish(int slot) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slots[slot].used = 1;
}

}

int register_temporary_name(int dir_fd, const char *name, const struct stat *identity) {
  struct stat st;
  if (!identity) {
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return -1;
    identity = &st;
  }
  int slot = take_slot(dir_fd, name, *identity);
  if (slot >= 0)
    publish(slot);
  return slot;
}

int register_private_dir(int dir_fd, const char *name, const struct stat &identity, int own_fd,
                         const char *inner) {
  int slot = take_slot(dir_fd, name, identity);
  if (slot < 0)
    return -1;
  slots[slot].is_dir = true;
  slots[slot].own_fd = own_fd;
  slots[slot].inner = inner;
  publish(slot);
  return slot;
}

void forget_temporary(int slot) {
  if (slot < 0)
    return;
  slots[slot].used = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

signals_deferred::signals_deferred(bool defer) {
  if (!defer)
    return;
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : handled_signals)
    sigaddset(&set, signal_number);
  deferred_ = sigprocmask(SIG_BLOCK, &set, &before_) == 0;
}

signals_deferred::~signals_deferred() {
  if (deferred_)
    sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void note_running_child(pid_t child) {
  running_child = child;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}
