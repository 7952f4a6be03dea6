#include "src/install/parallel_copies.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include "lib/fd_above_stdio.h"
#include "lib/final_component.h"
#include "lib/sha256.h"
#include "src/copy/announce_copy.h"
#include "src/copy/staged_file.h"
#include "src/install/entry_record.h"
#include "src/install/install_file.h"
#include "src/install/install_file_testing.h"

namespace kestrel {

namespace {

constexpr unsigned most_workers = 8;
// How many operands the workers may be ahead of the one being installed:
// each holds a descriptor until its turn.
constexpr size_t widest_window = 256;
constexpr size_t copy_buffer_size = 128 * 1024;
// How many operands the walk finishes before it wakes the workers that the
// window holds back: a wake costs a system call.
constexpr size_t window_batch = 32;

// A slot is waiting until a worker or the walk claims it (taken).
enum slot_state : int { waiting, taken, ready, handed_back };

// A worker's copy takes some tens of microseconds: waiting that long
// spinning costs less than sleeping and being woken.
constexpr int spins_before_sleep = 4000;

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The futex calls behind the waits (the library's own atomic waits bring
// its exception support into the program). Private to this process.
// Waits until word is no longer value: spinning a while, then asleep with
// *sleepers counting this thread, so that the one that changes word calls
// wake only when someone sleeps.
void wait_while(std::atomic<int> &word, int value, std::atomic<int> &sleepers,
                int spins = spins_before_sleep) {
  for (int spin = 0; spin < spins; spin++) {
    if (word.load(std::memory_order_acquire) != value)
      return;
    pause_briefly();
  }
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (word.load(std::memory_order_seq_cst) == value)
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
  sleepers.fetch_sub(1, std::memory_order_relaxed);
}

// Stores value in word and wakes whoever sleeps on it.
void set_and_wake(std::atomic<int> &word, int value, std::atomic<int> &sleepers) {
  word.store(value, std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst))
    syscall(SYS_futex, reinterpret_cast<int *>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
            nullptr, 0);
}

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// What the record says of a file copied ahead, read off it by the worker
// that made it, as the one-file code reads it before the file is named.
struct recorded_file {
  struct stat status;
  char digest[65];
};

// Zero-filled memory is a slot still waiting.
struct slot {
  std::atomic<int> state;
  int fd;  // the unnamed file, when ready
  // Whether the walk sleeps on state, so that a worker wakes it only then.
  std::atomic<int> sleeping;
};

// What the workers share: read-only but for the atomics.
struct ahead_work {
  char *const *sources;
  const size_t *operands;  // the indexes in sources of the operands copied ahead
  size_t count;            // of operands
  slot *slots;             // one per entry of operands
  recorded_file *records;  // one per entry of operands with a record, else null
  int target_fd;
  dev_t target_dev;  // the device new files in target_fd are on
  mode_t mode;
  bool may_clone;
  size_t window;
  std::atomic<size_t> next{0};      // the next entry a worker takes
  // The entries the walk has finished with, and how many workers sleep
  // until that grows (on steps, which counts the walk's steps and wraps).
  std::atomic<size_t> consumed{0};
  std::atomic<int> steps{0};
  std::atomic<int> sleepers{0};
};

// What one thread that copies keeps for itself from one file to the next.
struct copier {
  char *buffer = nullptr;  // for read and write, once needed
  // As the one-file copy's run keeps them: a file system that said it
  // cannot clone is not asked again.
  clone_refusals refused_clones;

  copier() = default;
  copier(const copier &) = delete;
  copier &operator=(const copier &) = delete;
  ~copier() { free(buffer); }
};

// The data of in (status st, with no holes) into out, as the one-file copy
// leaves it: shared blocks where the file system clones, else copied in the
// kernel up to the size the status gives, else read and written. False on
// anything else.
bool copy_ahead(const ahead_work &work, int in, const struct stat &st, int out, copier &c) {
  if (work.may_clone && !c.refused_clones.refused_before(st.st_dev, work.target_dev)) {
    if (ioctl(out, FICLONE, in) == 0)
      return true;
    if (errno == EIO || errno == ENOMEM || errno == ENOSPC || errno == EDQUOT)
      return false;
    if (errno == EOPNOTSUPP)
      c.refused_clones.record(st.st_dev, work.target_dev);
  }
  off_t size = st.st_size;
  off_t copied = 0;
  while (copied < size) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - copied), 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0)
      return false;  // shorter than its status said: the one-file copy decides
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return false;
    break;
  }
  if (copied == size)
    return true;
  if (!c.buffer && !(c.buffer = static_cast<char *>(malloc(copy_buffer_size))))
    return false;
  for (;;) {
    ssize_t n = read(in, c.buffer, copy_buffer_size);
    if (n == 0)
      return true;
    if (n < 0 || write(out, c.buffer, static_cast<size_t>(n)) != n)
      return false;
  }
}

// The unnamed copy of source in target_fd, or -1 when anything at all is not
// as for a plain new file (the one-file code then does it and says why).
// With a record, what its line says of the copy goes into *record.
int prepare_copy(const ahead_work &work, const char *source, copier &c, recorded_file *record) {
  // O_NOFOLLOW: a link's target may be a name this run makes later, which
  // the copy must not see early. O_NONBLOCK: a fifo put in the place of a
  // listed file must not hold the worker.
  unique_fd in(open_above_stdio(source, O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!in || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_blocks < st.st_size / 512)
    return -1;
  unique_fd out(openat_above_stdio(work.target_fd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, work.mode));
  if (!out || !copy_ahead(work, in.get(), st, out.get(), c))
    return -1;
  // A default ACL the directory was given meanwhile hands entries down that
  // the one-file code replaces with the mode's.
  if (fgetxattr(out.get(), "system.posix_acl_access", nullptr, 0) >= 0 || errno != ENODATA)
    return -1;
  if (record && (fstat(out.get(), &record->status) != 0 ||
                 file_sha256(out.get(), record->status.st_size, record->digest) != 0))
    return -1;
  return out.release();
}

void *copy_operands_ahead(void *arg) {
  ahead_work &work = *static_cast<ahead_work *>(arg);
  copier c;
  for (;;) {
    size_t i = work.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= work.count)
      break;
    // steps changes after consumed does: read before, it tells whether
    // consumed may have grown since.
    for (int step = work.steps.load(std::memory_order_seq_cst);
         i >= work.consumed.load(std::memory_order_seq_cst) + work.window;
         step = work.steps.load(std::memory_order_seq_cst))
      // Held back, a worker leaves its CPU to the walk at once.
      wait_while(work.steps, step, work.sleepers, 0);
    slot &s = work.slots[i];
    int expected = waiting;
    if (!s.state.compare_exchange_strong(expected, taken, std::memory_order_acq_rel))
      continue;  // the walk got there first and copies it itself
    s.fd = prepare_copy(work, work.sources[work.operands[i]], c,
                        work.records ? &work.records[i] : nullptr);
    set_and_wake(s.state, s.fd >= 0 ? ready : handed_back, s.sleeping);
  }
  return nullptr;
}

// Whether source is copied ahead: a regular file (as its directory listed
// it) whose destination name was surely absent and is no other source's.
bool copied_ahead(const install_run &install, const char *source) {
  const char *last = final_component(source);
  return *last && !strchr(last, '/') && install.listing.named_once(last) &&
         install.listing.kind_of(last) == listed_kind::absent &&
         install.source_names.kind_of_source(source) == listed_kind::regular_file;
}

// What became of a file copied ahead at its turn.
enum class placement {
  installed,
  failed,     // named, but its record line failed (reported)
  not_given,  // left to the one-file code
};

// The file a worker made for source takes its name, at its turn; -v then
// announces it, and its record line (from record) is appended. Not given
// when the name cannot be given, is outside the record's root, or the
// close fails (which no file system whose new files are alike does): the
// one-file code then installs source and says what it says, replacing
// through its checked placement a name this left - whose file cannot be
// told apart from one put there since without another call for every
// file, so it is not removed here.
placement place_copied_ahead(int fd, const char *source, const char *target_dir, int target_fd,
                             const recorded_file *record, install_run &install) {
  unique_fd file(fd);
  const char *last = final_component(source);
  char *dest = nullptr;
  std::string recorded_name;
  if (record || install.options.report_actions) {
    const char *rel_name;
    dest = install_destination_name(target_dir, source, &rel_name);
  }
  placement outcome = placement::not_given;
  if ((!record || name_under_root(install.record, dest, &recorded_name)) &&
      link_unnamed(file.get(), target_fd, last) == 0 && file.close_checked() == 0) {
    install.listing.note_used(last);
    if (install.options.report_actions)
      announce_copy(source, dest, nullptr);
    outcome = placement::installed;
    if (record) {
      prepare_file_line(install, record->status, record->digest, recorded_name);
      if (!complete_file_entry(install, dest, target_fd, last))
        outcome = placement::failed;
    }
  }
  free(dest);
  return outcome;
}

size_t descriptor_window() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return widest_window;
  // Room for the one-file code's own descriptors beside those held ahead.
  rlim_t spare = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 2 : 0;
  return spare < widest_window ? static_cast<size_t>(spare) : widest_window;
}

// The descriptor table made large enough, while this thread is the only
// one, for every descriptor the workers and the window will hold: a table
// that grows while other threads share it waits for every CPU to pass a
// quiescent state first (tens of milliseconds on a busy machine), and each
// worker opening a descriptor meanwhile waits with it. The window leaves
// room below the descriptor limit for this highest one, unless the run
// started with half the limit open; then the table is not grown.
void grow_descriptor_table(int target_fd, size_t window, unsigned workers) {
  int probe = fcntl(target_fd, F_DUPFD_CLOEXEC,
                    target_fd + static_cast<int>(window) + 2 * static_cast<int>(workers) + 16);
  if (probe >= 0)
    close(probe);
}

}

unsigned parallel_copy_workers() {
  cpu_set_t cpus;
  unsigned count = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                       ? static_cast<unsigned>(CPU_COUNT(&cpus))
                       : 1;
  if (count > most_workers)
    count = most_workers;
  if (const char *forced = getenv("KESTREL_INSTALL_THREADS")) {
    char *end;
    unsigned long asked = strtoul(forced, &end, 10);
    if (*forced && !*end && asked >= 1 && asked < count)
      count = static_cast<unsigned>(asked);
  }
  return count;
}

bool parallel_copies_allowed(const install_run &install, size_t operand_count, int target_fd,
                             bool create_leading) {
  const install_settings &settings = install.settings;
  const copy_options &options = install.options;
  return operand_count >= fewest_parallel_operands && target_fd != -1 && !create_leading &&
         install.listing.kept() && install.run.new_files_alike &&
         options.backup_type == disabled_backups && !settings.strip_after_copy &&
         !settings.compare_before_copy && !settings.sync_files &&
         !settings.unprivileged && settings.new_owner == no_owner &&
         settings.new_group == no_group && options.staging == STAGE_UNNAMED &&
         options.use_forced_mode && !options.keep_mode && !options.keep_owner &&
         options.forced_mode == settings.file_mode && !options.keep_times &&
         !options.report_debug && !options.keep_context && !options.keep_xattrs &&
         !options.target_context && options.sparse_mode == SPARSE_AUTO &&
         options.reflink_mode != REFLINK_ALWAYS && !install_window_hook &&
         descriptor_window() >= 2 * window_batch;
}

int install_in_parallel(char *const *sources, size_t count, const char *target_dir,
                        int target_fd, unsigned workers, install_run &install) {
  size_t *operands = static_cast<size_t *>(malloc(count * sizeof *operands));
  size_t ahead = 0;
  for (size_t i = 0; operands && i < count; i++)
    if (copied_ahead(install, sources[i]))
      operands[ahead++] = i;
  slot *slots = ahead ? static_cast<slot *>(calloc(ahead, sizeof(slot))) : nullptr;
  recorded_file *records =
      ahead && install.record.fd
          ? static_cast<recorded_file *>(malloc(ahead * sizeof(recorded_file)))
          : nullptr;
  if (install.record.fd && !records)
    ahead = 0;
  struct stat target;
  if (fstat(target_fd, &target) != 0)
    ahead = 0;
  ahead_work work{.sources = sources,
                  .operands = operands,
                  .count = slots ? ahead : 0,
                  .slots = slots,
                  .records = records,
                  .target_fd = target_fd,
                  .target_dev = ahead ? target.st_dev : 0,
                  .mode = install.settings.file_mode,
                  .may_clone = install.options.reflink_mode != REFLINK_NEVER,
                  .window = descriptor_window()};

  if (work.count && workers > 1)
    grow_descriptor_table(target_fd, work.window, workers);
  // Signals go to this thread, whose handlers know the names it makes.
  pthread_t threads[most_workers];
  unsigned started = 0;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // This thread copies too, what no worker has reached.
  while (work.count && started + 1 < workers &&
         pthread_create(&threads[started], nullptr, copy_operands_ahead, &work) == 0)
    started++;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);

  int status = EXIT_SUCCESS;
  int fd = target_fd;
  copier own;
  size_t next_ahead = 0;
  for (size_t i = 0; i < count; i++) {
    if (next_ahead < work.count && work.operands[next_ahead] == i) {
      size_t entry = next_ahead;
      slot &s = work.slots[entry];
      recorded_file *record = records ? &records[entry] : nullptr;
      // An entry no worker has reached yet is copied here rather than
      // waited for.
      int state = waiting;
      if (s.state.compare_exchange_strong(state, taken, std::memory_order_acq_rel)) {
        s.fd = prepare_copy(work, sources[i], own, record);
        state = s.fd >= 0 ? ready : handed_back;
      } else if (state == taken) {
        wait_while(s.state, taken, s.sleeping);
        state = s.state.load(std::memory_order_acquire);
      }
      next_ahead++;
      work.consumed.store(next_ahead, std::memory_order_seq_cst);
      // Workers held back by the window are let go a batch at a time.
      if (next_ahead % window_batch == 0)
        set_and_wake(work.steps, work.steps.load(std::memory_order_relaxed) + 1, work.sleepers);
      if (state == ready) {
        placement placed =
            place_copied_ahead(s.fd, sources[i], target_dir, target_fd, record, install);
        if (placed == placement::failed)
          status = EXIT_FAILURE;
        if (placed != placement::not_given)
          continue;
      }
    }
    if (!install_into_directory(sources[i], false, target_dir, &fd, install))
      status = EXIT_FAILURE;
  }
  for (unsigned t = 0; t < started; t++)
    pthread_join(threads[t], nullptr);
  free(records);
  free(slots);
  free(operands);
  return status;
}

}
