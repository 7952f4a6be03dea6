// The temporary names and private directories that exist right now, so that
// SIGINT, SIGTERM or SIGHUP ending a run leaves none of them behind: the
// handler removes what is registered, then ends the process by the same
// signal (default disposition, raised again), so that the parent sees it.
//
// The handlers are installed when the first name is registered, so a run
// that makes none pays nothing; a signal ignored when the process started
// stays ignored. The handler removes only with unlinkat, and only the entry
// whose device and inode are the ones registered: a name someone else has
// put in place since is left alone. A process forked after registering (a
// child not yet replaced by exec) removes nothing of its parent's: once it
// registers names of its own, only those.
//
// Registering and forgetting are plain writes into fixed slots, published
// with a flag the handler reads, so the handler can run between any two
// instructions of the code that makes and removes the names.
//
// Registering returns a slot, or -1 when the name is not covered; nothing
// here prints.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kestrel {

// The number of names that can be registered at once: a file's temporary
// link, its private directory and a backup's temporary name at most, with
// room to spare. register_* returns -1 when they are taken (the name is
// then only not removed on a signal).
inline constexpr int cleanup_slots = 8;

// Registers name, relative to dir_fd: a file (or symbolic link) this process
// just made, whose identity is *identity, or, with identity null, whatever
// is at name now (one fstatat). name is borrowed: it must stay as it is
// until forget_temporary. The slot, or -1 when none is free or the identity
// cannot be taken.
int register_temporary_name(int dir_fd, const char *name, const struct stat *identity);

// Registers the private directory name (relative to dir_fd) whose status is
// identity and which is open as own_fd, with the file this run builds in it
// as inner: on a signal, inner and anything else in the directory go first,
// then the directory. name, inner and own_fd are borrowed until
// forget_temporary. The slot, or -1.
int register_private_dir(int dir_fd, const char *name, const struct stat &identity, int own_fd,
                         const char *inner);

// The name in slot was removed (or has taken its final name): the handler
// no longer looks at it. -1 is ignored.
void forget_temporary(int slot);

// While one lives (and defer is set), the signals the handler takes wait:
// for steps that a clean-up between them would turn into a loss, such as
// an old file between the exchange that displaced it and its backup name.
// Two system calls, on taking and on giving back.
class signals_deferred {
public:
  explicit signals_deferred(bool defer);
  ~signals_deferred();
  signals_deferred(const signals_deferred &) = delete;
  signals_deferred &operator=(const signals_deferred &) = delete;

private:
  bool deferred_ = false;
  sigset_t before_;
};

// The child whose end the run is waiting for (the strip program, which
// works inside a private directory), or 0 once it has been waited for. The
// handler passes the signal on to it and waits for it before removing
// anything, so that nothing it writes there later is left.
void note_running_child(pid_t child);

}
