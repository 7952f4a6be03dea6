// Reads whole install command lines in-process: the option scan and every
// check up to the dispatch (read_command_line), so that nothing is ever
// installed. Every way the program ends there (usage errors, fatal errors,
// --help, --version) goes through exit, which this target's link wraps
// (-Wl,--wrap=exit, fuzz/CMakeLists.txt): while an input is read, the
// wrapper keeps the status and jumps back here; at any other time it is the
// real exit. The programs themselves are linked without the wrapper.
//
// Input: byte 0 the environment (bit 0 POSIXLY_CORRECT, bits 1-2 the
// VERSION_CONTROL value, bit 3 SIMPLE_BACKUP_SUFFIX); the rest is the
// arguments, separated by NUL bytes. While an input is read the current
// directory is a scratch directory holding a directory "d", a file "f", a
// link "l" to "d" and a dangling link "x", so that the target checks find
// each kind.
//
// Checked for every input:
// - it ends with status 0 only after printing help or a version banner on
//   standard output, with status 1 only after printing a diagnostic, and
//   with no other status;
// - a command line that passes the checks printed no usage hint, and its
//   record keeps every promise of the checks: the operand count of its form,
//   no target directory with -T or -d, no -s with -d, no -p or -s with -C,
//   permission bits only in the modes, a target descriptor that is a
//   close-on-exec directory above the standard streams, owner and group
//   untouched unless asked for, a backup suffix that stays in the directory;
// - reading the same command line again gives the same status, the same
//   output and the same settings: nothing of one run leaks into the next.
#include <fcntl.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/backup_policy.h"
#include "lib/getopt.h"
#include "lib/program_start.h"
#include "src/install/command_line_testing.h"
#include "src/install/install_run.h"

namespace {

using namespace kestrel;

int saved_fds[2] = {-1, -1};  // the fuzzer's own standard output and error

// Says which check failed, on the fuzzer's own standard error, and aborts.
[[noreturn]] void check_failed(const char *condition, int line) {
  dprintf(saved_fds[1] >= 0 ? saved_fds[1] : 2, "check failed at line %d: %s\n", line, condition);
  abort();
}

#define check(condition) ((condition) ? (void)0 : check_failed(#condition, __LINE__))

jmp_buf exit_jump;
bool exit_armed = false;
int exit_status = 0;

}

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
  if (!exit_armed)
    __real_exit(status);
  exit_armed = false;
  exit_status = status;
  longjmp(exit_jump, 1);
}

namespace {

std::string scratch;
int scratch_fd = -1;  // the current directory while an input is read
int start_fd = -1;    // and the fuzzer's own, where it writes its findings
int capture_fds[2] = {-1, -1};  // memfds standing in for standard output and error

void remove_scratch() {
  for (const char *name : {"d", "f", "l", "x"})
    unlinkat(AT_FDCWD, (scratch + "/" + name).c_str(), strcmp(name, "d") == 0 ? AT_REMOVEDIR : 0);
  rmdir(scratch.c_str());
}

std::string contents_of(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// What one reading of a command line did.
struct outcome {
  bool exited = false;
  int status = 0;
  std::string out, err;
  std::string record;  // the settings and the record, as text, when not exited

  bool operator==(const outcome &) const = default;
};

bool is_prefix(const std::string &text, const char *prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

bool points_into(const char *p, const std::vector<std::string> &strings) {
  for (const std::string &s : strings)
    if (p == s.data())
      return true;
  return false;
}

// The checks on a record that passed read_command_line; its summary as text.
std::string check_record(const command_line &cl, const install_run &install,
                         const std::vector<std::string> &strings, char **argv, int argc) {
  const install_settings &settings = install.settings;
  const copy_options &options = install.options;
  check(cl.operands >= argv && cl.operands <= argv + argc);
  check(cl.operand_count >= 1 && cl.operands + cl.operand_count <= argv + argc);
  for (int i = 0; i < cl.operand_count; i++)
    check(points_into(cl.operands[i], strings));

  if (settings.directories_only) {
    check(!cl.target_dir && !settings.strip_after_copy);
  } else if (!cl.target_dir) {
    check(cl.operand_count == 2);
  }
  if (cl.no_target_dir)
    check(!cl.target_dir && cl.operand_count <= 2);
  if (settings.compare_before_copy)
    check(!options.keep_times && !settings.strip_after_copy);

  if (!cl.target_dir) {
    check(cl.target_fd == AT_FDCWD);
  } else if (cl.target_fd == -1) {
    check(cl.create_leading);
  } else if (cl.target_fd != AT_FDCWD) {
    struct stat st;
    check(cl.target_fd > STDERR_FILENO);
    check(fstat(cl.target_fd, &st) == 0 && S_ISDIR(st.st_mode));
    check(fcntl(cl.target_fd, F_GETFD) & FD_CLOEXEC);
  }

  check(!(settings.file_mode & ~07777) && !(settings.directory_mode & ~07777) &&
        !(settings.directory_mode_mask & ~07777));
  if (!cl.mode_text)
    check(settings.file_mode == 0755 && settings.directory_mode == 0755 &&
          settings.directory_mode_mask == 07777);
  if (!cl.owner_text)
    check(settings.new_owner == no_owner);
  if (!cl.group_text)
    check(settings.new_group == no_group);
  check(cl.want_backups || options.backup_type == disabled_backups);
  check(options.backup_type >= disabled_backups &&
        options.backup_type <= numbered_backups);
  check(backup_suffix && backup_suffix[0] != '\0' && backup_suffix[0] != '/');
  const char *slash = strchr(backup_suffix, '/');
  check(!slash || slash[strspn(slash, "/")] == '\0');
  check(umask(0) == 0);

  std::string text;
  for (int i = 0; i < cl.operand_count; i++)
    text += std::string(cl.operands[i]) + '\n';
  text += std::string(cl.target_dir ? cl.target_dir : "(none)") + '\n';
  text += cl.target_fd == AT_FDCWD ? "cwd " : cl.target_fd == -1 ? "missing " : "open ";
  char numbers[200];
  snprintf(numbers, sizeof numbers, "%u %u %o %o %o %d %d %d %d %d %s", settings.new_owner,
           settings.new_group, settings.file_mode, settings.directory_mode,
           settings.directory_mode_mask, settings.strip_after_copy,
           settings.compare_before_copy, settings.directories_only,
           options.backup_type, options.keep_times, backup_suffix);
  return text + numbers + '\n' + settings.strip_command;
}

outcome read_once(const std::vector<std::string> &args) {
  // Fresh strings and a fresh vector: the scan reorders the vector.
  std::vector<std::string> strings = args;
  std::vector<char *> argv;
  for (std::string &s : strings)
    argv.push_back(s.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(strings.size());

  backup_suffix = nullptr;
  kestrel::optind = 0;
  kestrel::opterr = 1;
  for (int i = 0; i < 2; i++) {
    check(ftruncate(capture_fds[i], 0) == 0 && lseek(capture_fds[i], 0, SEEK_SET) == 0);
    check(dup2(capture_fds[i], i + 1) == i + 1);
  }

  check(fchdir(scratch_fd) == 0);
  // Static: a local changed between setjmp and longjmp would be lost.
  static command_line cl;
  cl = command_line{};
  // A fresh run for every reading, so that nothing of one leaks into the next.
  static std::optional<install_run> install;
  install.emplace();
  outcome result;
  if (setjmp(exit_jump) == 0) {
    exit_armed = true;
    read_command_line(argc, argv.data(), &cl, &*install);
    exit_armed = false;
  } else {
    result.exited = true;
    result.status = exit_status;
  }
  fflush(stdout);
  fflush(stderr);
  check(fchdir(start_fd) == 0);
  for (int i = 0; i < 2; i++)
    check(dup2(saved_fds[i], i + 1) == i + 1);
  result.out = contents_of(capture_fds[0]);
  result.err = contents_of(capture_fds[1]);

  if (result.exited) {
    check(result.status == 0 || result.status == 1);
    if (result.status == 0) {
      check(is_prefix(result.out, "Usage: install ") || is_prefix(result.out, "install ("));
      check(result.out.back() == '\n');
    } else {
      check(result.out.empty());
      check(is_prefix(result.err, "install: ") && result.err.back() == '\n');
    }
  } else {
    check(result.out.empty());
    check(result.err.empty() || is_prefix(result.err, "install: "));
    check(result.err.find("Try 'install --help'") == std::string::npos);
    result.record = check_record(cl, *install, strings, argv.data(), argc);
  }
  if (cl.target_fd >= 0)
    close(cl.target_fd);
  return result;
}

}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("LC_ALL", "C", 1);
  start_program("install");
  // Diagnostics are headed by the name the system library took from argv[0].
  program_invocation_short_name = const_cast<char *>("install");
  char templ[] = "/tmp/kestrel-fuzz-install.XXXXXX";
  check(mkdtemp(templ) != nullptr);
  scratch = templ;
  atexit(remove_scratch);
  check(mkdir((scratch + "/d").c_str(), 0755) == 0);
  int fd = open((scratch + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  check(fd >= 0 && close(fd) == 0);
  check(symlink("d", (scratch + "/l").c_str()) == 0);
  check(symlink("missing", (scratch + "/x").c_str()) == 0);
  scratch_fd = open(scratch.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  start_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  check(scratch_fd >= 0 && start_fd >= 0);
  for (int i = 0; i < 2; i++) {
    capture_fds[i] = memfd_create(i == 0 ? "stdout" : "stderr", MFD_CLOEXEC);
    saved_fds[i] = fcntl(i + 1, F_DUPFD_CLOEXEC, 10);
    check(capture_fds[i] >= 0 && saved_fds[i] >= 0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  uint8_t environment = data[0];
  static const char *const version_controls[] = {nullptr, "numbered", "bogus", "ni"};
  if (environment & 1)
    setenv("POSIXLY_CORRECT", "", 1);
  else
    unsetenv("POSIXLY_CORRECT");
  if (const char *v = version_controls[(environment >> 1) & 3])
    setenv("VERSION_CONTROL", v, 1);
  else
    unsetenv("VERSION_CONTROL");
  if (environment & 8)
    setenv("SIMPLE_BACKUP_SUFFIX", ".orig", 1);
  else
    unsetenv("SIMPLE_BACKUP_SUFFIX");

  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  std::vector<std::string> args{"install"};
  size_t start = 0;
  while (start <= text.size() && args.size() < 64) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos)
      end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  outcome first = read_once(args);
  outcome second = read_once(args);
  check(first == second);
  return 0;
}
