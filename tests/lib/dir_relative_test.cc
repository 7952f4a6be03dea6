#include "lib/dir_relative.h"
#include "lib/dir_relative_testing.h"

#include <errno.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/lib/fs_fixtures.h"
#include "tests/support/file_probes.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

constexpr size_t proc_buffer_size = 4032;

using testing::mode_of;

struct owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const owner &) const = default;
};

owner owner_of(const std::string &name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0)
    return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
  return {st.st_uid, st.st_gid};
}

// Runs body in a child, with /proc taken away when without_proc; the
// probe result inherited from this process is forgotten first, so the
// child finds out for itself.
testing::run_result in_child(bool without_proc, const std::function<int()> &body,
                             testing::run_options options = {}) {
  return testing::run_function([&] {
    if (without_proc && !testing::hide_proc())
      return testing::child_cannot_set_up;
    forget_proc_fd_probe();
    return body();
  }, options);
}

// A file, a link to it, and a descriptor of their directory opened with
// O_PATH, as install holds its target directory.
class DirRelative : public ::testing::Test {
protected:
  void SetUp() override {
    testing::write_file(dir / "file", "data", 0644);
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 3);
  }
  void TearDown() override { close(dir_fd); }

  // Variants that need /proc to be hidden are skipped (with a note) where
  // mount namespaces are out of reach.
  void check_both_ways(const char *what, const std::function<int()> &body) {
    for (bool without_proc : {false, true}) {
      testing::run_options options;
      options.cwd = dir / "sub";
      testing::run_result r = in_child(without_proc, body, options);
      if (r.status == testing::child_cannot_set_up) {
        if (testing::running_as_root())
          ADD_FAILURE() << what << ": cannot hide /proc in a mount namespace";
        else
          std::printf("note: %s without /proc needs root; not run\n", what);
        continue;
      }
      EXPECT_EQ(r.status, 0) << what << (without_proc ? " without /proc" : " with /proc") << ": "
                             << r.err;
    }
  }

  testing::temp_dir dir;
  int dir_fd = -1;
};

TEST_F(DirRelative, ProcNameUsesTheCallersBufferUpTo4032Bytes) {
  char buf[proc_buffer_size];
  for (size_t len : {size_t(1), size_t(4005), size_t(4006), size_t(10000)}) {
    std::string name(len, 'n');
    char *result = proc_fd_name(buf, 7, name.c_str());
    ASSERT_NE(result, nullptr) << len;
    EXPECT_EQ(std::string(result), "/proc/self/fd/7/" + name) << len;
    // 4005 bytes plus the widest prefix and terminator fill exactly 4032.
    EXPECT_EQ(result == buf, len <= 4005) << len;
    if (result != buf)
      free(result);
  }
  std::string name(4005 - 11, 'n');
  char *result = proc_fd_name(buf, AT_FDCWD, name.c_str());
  EXPECT_EQ(result, buf);
  EXPECT_EQ(std::string(buf), "/proc/self/fd/-100/" + name);

  buf[0] = 'x';
  EXPECT_EQ(proc_fd_name(buf, 7, ""), buf);
  EXPECT_EQ(buf[0], '\0');
}

// The probe trusts /proc only when a descriptor's link leads back to the
// fd directory: not when /proc is missing, nor when something else stands
// in its place.
TEST_F(DirRelative, ProbeRejectsMissingAndImitationProc) {
  SKIP_UNLESS_ROOT();
  char buf[proc_buffer_size];
  testing::run_result real = in_child(false, [&] {
    return proc_fd_name(buf, dir_fd, "file")
               ? 0
               : testing::child_failure("no /proc name for the descriptor");
  });
  EXPECT_EQ(real.status, 0) << real.err;
  testing::run_result missing = in_child(true, [&] {
    return proc_fd_name(buf, dir_fd, "file") ? testing::child_failure("a /proc name without /proc")
                                             : 0;
  });
  ASSERT_NE(missing.status, testing::child_cannot_set_up) << "cannot hide /proc";
  EXPECT_EQ(missing.status, 0) << missing.err;
  testing::run_result imitation = in_child(true, [&] {
    if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0 || mkdir("/proc/self", 0755) != 0 ||
        mkdir("/proc/self/fd", 0755) != 0)
      return testing::child_cannot_set_up;
    return proc_fd_name(buf, dir_fd, "file")
               ? testing::child_failure("a /proc name from an imitation /proc")
               : 0;
  });
  ASSERT_NE(imitation.status, testing::child_cannot_set_up) << "cannot mount a tmpfs";
  EXPECT_EQ(imitation.status, 0) << imitation.err;
}

// With AT_SYMLINK_NOFOLLOW a link is refused and its target keeps its
// mode; without it the target changes. Relative to an O_PATH descriptor
// and to the working directory, with /proc and through the fallback.
TEST_F(DirRelative, ChmodAtNeverChangesThroughALinkWhenAskedNotTo) {
  std::string file = dir / "file";
  check_both_ways("chmod_at", [&] {
    // Both routes: the kernel's one call, and the descriptor route that
    // replaces it on kernels without the call.
    for (bool one_call : {true, false}) {
      use_fchmodat2(one_call);
      const char *route = one_call ? "one call" : "descriptor route";
      struct {
        int at;
        const char *name;
      } places[] = {{dir_fd, "link"}, {AT_FDCWD, "../link"}};
      for (auto &p : places) {
        chmod(file.c_str(), 0644);
        errno = 0;
        if (chmod_at(p.at, p.name, 0600, AT_SYMLINK_NOFOLLOW) != -1 || errno != EOPNOTSUPP)
          return testing::child_failure(
              "%s: chmod_at through the link did not fail with EOPNOTSUPP: %s", route,
              strerror(errno));
        if (mode_of(file) != 0644)
          return testing::child_failure("%s: chmod_at through the link changed the target",
                                        route);
        if (chmod_at(p.at, p.name, 0640, 0) != 0 || mode_of(file) != 0640)
          return testing::child_failure("%s: chmod_at following the link did not give 0640: %s",
                                        route, strerror(errno));
      }
      last_nofollow_chmod_route = nofollow_chmod_route::none;
      if (chmod_at(dir_fd, "file", 0604, AT_SYMLINK_NOFOLLOW) != 0 || mode_of(file) != 0604)
        return testing::child_failure("%s: chmod_at of the file did not give 0604: %s", route,
                                      strerror(errno));
      if (!one_call && last_nofollow_chmod_route == nofollow_chmod_route::one_call)
        return testing::child_failure("the one call was used although turned off");
      if (one_call && last_nofollow_chmod_route != nofollow_chmod_route::one_call)
        std::printf("note: this kernel has no fchmodat2; only the descriptor route was run\n");
      if (chmod_at(dir_fd, "sub", 0711, AT_SYMLINK_NOFOLLOW) != 0 || mode_of(dir / "sub") != 0711)
        return testing::child_failure("%s: chmod_at of the directory did not give 0711: %s",
                                      route, strerror(errno));
      errno = 0;
      if (chmod_at(dir_fd, "missing", 0600, AT_SYMLINK_NOFOLLOW) != -1 || errno != ENOENT)
        return testing::child_failure(
            "%s: chmod_at of a missing name did not fail with ENOENT: %s", route,
            strerror(errno));
    }
    return 0;
  });
}

TEST_F(DirRelative, ChmodAtPassesOtherFlagsToTheSystem) {
  errno = 0;
  EXPECT_EQ(chmod_at(dir_fd, "file", 0600, 0x40000), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mode_of(dir / "file"), 0644u);
}

TEST_F(DirRelative, LchmodRefusesLinksAndChangesEverythingElse) {
  std::string file = dir / "file";
  std::string link = dir / "link";
  check_both_ways("lchmod", [&] {
    chmod(file.c_str(), 0644);
    errno = 0;
    if (lchmod(link.c_str(), 0600) != -1 || errno != EOPNOTSUPP)
      return testing::child_failure("lchmod of the link did not fail with EOPNOTSUPP: %s",
                                    strerror(errno));
    if (mode_of(file) != 0644)
      return testing::child_failure("lchmod of the link changed the target");
    if (lchmod(file.c_str(), 0604) != 0 || mode_of(file) != 0604)
      return testing::child_failure("lchmod of the file did not give 0604: %s", strerror(errno));
    // Relative to the working directory ("sub").
    if (lchmod("../file", 0640) != 0 || mode_of(file) != 0640)
      return testing::child_failure("lchmod of ../file did not give 0640: %s", strerror(errno));
    errno = 0;
    if (lchmod("../file/", 0600) != -1 || errno != ENOTDIR || mode_of(file) != 0640)
      return testing::child_failure("lchmod of ../file/ did not fail with ENOTDIR: %s",
                                    strerror(errno));
    if (lchmod((dir / "sub/").c_str(), 0700) != 0 || mode_of(dir / "sub") != 0700)
      return testing::child_failure("lchmod of sub/ did not give 0700: %s", strerror(errno));
    errno = 0;
    if (lchmod("../missing", 0600) != -1 || errno != ENOENT)
      return testing::child_failure("lchmod of a missing name did not fail with ENOENT: %s",
                                    strerror(errno));
    return 0;
  });
}

// The definition here takes the place of the system library's for every
// caller in the process, which needs it in the dynamic symbol table.
TEST_F(DirRelative, LchmodIsExportedInPlaceOfTheSystemLibrarys) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "lchmod"), reinterpret_cast<void *>(&::lchmod));
}

constexpr owner changed = {1234, 5678};

// With AT_SYMLINK_NOFOLLOW the link itself gets the owner, never its
// target; without it the target does. Relative to an O_PATH descriptor,
// to the working directory, and by absolute name (where the descriptor is
// not even looked at); with /proc and through the change of directory.
TEST_F(DirRelative, ChownAtChangesTheLinkItselfWhenAskedNotToFollow) {
  SKIP_UNLESS_ROOT();
  std::string file = dir / "file";
  std::string link = dir / "link";
  check_both_ways("chown_at", [&] {
    struct {
      int at;
      std::string name;
    } places[] = {{dir_fd, "link"}, {AT_FDCWD, "../link"}, {-5, link}};
    owner start = owner_of(file);
    for (auto &p : places) {
      lchown(file.c_str(), start.uid, start.gid);
      lchown(link.c_str(), start.uid, start.gid);
      if (chown_at(p.at, p.name.c_str(), changed.uid, changed.gid, AT_SYMLINK_NOFOLLOW) != 0)
        return testing::child_failure("chown_at of the link: %s", strerror(errno));
      if (!(owner_of(link) == changed) || !(owner_of(file) == start))
        return testing::child_failure("chown_at not following changed the wrong owner");
      lchown(link.c_str(), start.uid, start.gid);
      if (chown_at(p.at, p.name.c_str(), changed.uid, changed.gid, 0) != 0)
        return testing::child_failure("chown_at following the link: %s", strerror(errno));
      if (!(owner_of(file) == changed) || !(owner_of(link) == start))
        return testing::child_failure("chown_at following changed the wrong owner");
    }
    // -1 leaves that half alone.
    if (chown_at(dir_fd, "file", -1, 42, 0) != 0 || !(owner_of(file) == owner{changed.uid, 42}))
      return testing::child_failure("chown_at with uid -1 did not change only the group: %s",
                                    strerror(errno));
    // The working directory is where it was after every fallback.
    struct stat sub;
    if (stat((dir / "sub").c_str(), &sub) != 0 || !testing::cwd_is(sub))
      return testing::child_failure("the working directory moved");
    return 0;
  });
}

TEST_F(DirRelative, ChownAtFailures) {
  check_both_ways("chown_at failures", [&] {
    errno = 0;
    if (chown_at(dir_fd, "file", -1, -1, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) != -1 ||
        errno != EINVAL)
      return testing::child_failure("chown_at with both flags did not fail with EINVAL: %s",
                                    strerror(errno));
    errno = 0;
    if (chown_at(dir_fd, "missing", -1, -1, 0) != -1 || errno != ENOENT)
      return testing::child_failure("chown_at of a missing name did not fail with ENOENT: %s",
                                    strerror(errno));
    // Not a descriptor at all: the number the working directory's save
    // would take is refused rather than mistaken for the directory.
    int unused = 3;
    while (fcntl(unused, F_GETFD) >= 0)
      unused++;
    errno = 0;
    if (chown_at(unused, "file", -1, -1, 0) != -1 || errno != EBADF)
      return testing::child_failure("chown_at of an unused descriptor did not fail with EBADF: %s",
                                    strerror(errno));
    if (fcntl(unused, F_GETFD) >= 0)
      return testing::child_failure("chown_at left the unused descriptor open");
    return 0;
  });
}

// Which failures go on to the change of directory, seen from a process
// whose working directory can be neither opened nor named (removed, with
// no descriptor left to open anything): there the change of directory ends
// the program. Errors of the /proc name outside EPERM, ENOENT, EACCES,
// ENOTDIR, ENOSYS and EOPNOTSUPP are returned as they are, and so is every
// failure for AT_FDCWD or an absolute name, which never change directory.
rlimit saved_descriptor_limit;

TEST_F(DirRelative, ChownAtChangesDirectoryOnlyForTheListedErrors) {
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  std::string absent = dir / "missing";
  std::string overlong(300, 'n');
  struct {
    int at;
    const char *name;
    int returned_errno;  // 0: the change of directory is tried
  } cases[] = {
      {dir_fd, "loop/x", ELOOP},
      {dir_fd, overlong.c_str(), ENAMETOOLONG},
      {AT_FDCWD, "missing", ENOENT},
      {-5, absent.c_str(), ENOENT},
      {dir_fd, "missing", 0},
      {dir_fd, "file/x", 0},
  };
  for (auto &c : cases) {
    testing::run_result r = in_child(false, [&] {
      char buf[proc_buffer_size];
      if (!proc_fd_name(buf, dir_fd, "file"))
        return testing::child_cannot_set_up;
      std::string gone = dir / "gone";
      if (mkdir(gone.c_str(), 0700) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
        return testing::child_failure("cannot make, enter and remove the gone directory: %s",
                                      strerror(errno));
      int lowest_free = 0;
      while (fcntl(lowest_free, F_GETFD) >= 0)
        lowest_free++;
      if (getrlimit(RLIMIT_NOFILE, &saved_descriptor_limit) != 0)
        return testing::child_failure("getrlimit: %s", strerror(errno));
      // Given back at exit, however the child ends, for the exit's own needs.
      atexit([] { setrlimit(RLIMIT_NOFILE, &saved_descriptor_limit); });
      rlimit limit = {static_cast<rlim_t>(lowest_free), saved_descriptor_limit.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return testing::child_failure("setrlimit: %s", strerror(errno));
      errno = 0;
      int result = chown_at(c.at, c.name, -1, -1, AT_SYMLINK_NOFOLLOW);
      return result == -1 && errno == c.returned_errno
                 ? 0
                 : testing::child_failure("chown_at did not fail with the expected errno: %s",
                                          strerror(errno));
    });
    ASSERT_NE(r.status, testing::child_cannot_set_up) << "/proc is not usable";
    if (c.returned_errno) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.err, std::string(program_invocation_short_name) +
                           ": unable to record current working directory: Too many open files\n")
          << c.name;
    }
  }
}

// The name that the swap below replaces, and what replaces it.
std::string swap_target, swap_with;

void swap_name_for_link(int, const char *) { rename(swap_with.c_str(), swap_target.c_str()); }

// A concurrent rename that puts a symbolic link where the checked name was,
// made deterministic: it happens after the call has decided that the name is
// no link and before it changes the mode. The file that was checked gets the
// mode (through its descriptor's /proc name); the link's target keeps its
// own. Without /proc only the check by name remains, which is reported as
// the route taken.
TEST_F(DirRelative, NofollowChmodIsNotMisledByALinkSwappedInAfterTheCheck) {
  std::string victim = dir / "victim";
  testing::write_file(victim, "", 0600);
  struct {
    const char *what;
    std::function<int(mode_t)> change;
  } calls[] = {
      {"chmod_at", [&](mode_t m) { return chmod_at(dir_fd, "checked", m, AT_SYMLINK_NOFOLLOW); }},
      {"lchmod", [&](mode_t m) { return lchmod((dir / "checked").c_str(), m); }},
  };
  swap_target = dir / "checked";
  swap_with = dir / "swap";
  // The one call leaves no window between check and change; the routes that
  // replace it on older kernels are the ones a swap could mislead.
  use_fchmodat2(false);
  for (auto &c : calls) {
    unlink(swap_target.c_str());
    testing::write_file(swap_target, "", 0644);
    // A second name keeps the checked file reachable once it is swapped out.
    unlink((dir / "kept").c_str());
    ASSERT_EQ(link(swap_target.c_str(), (dir / "kept").c_str()), 0);
    ASSERT_EQ(symlink("victim", swap_with.c_str()), 0);
    nofollow_chmod_after_check = swap_name_for_link;
    last_nofollow_chmod_route = nofollow_chmod_route::none;
    int result = c.change(0640);
    nofollow_chmod_after_check = nullptr;
    EXPECT_EQ(result, 0) << c.what << ": " << strerror(errno);
    EXPECT_EQ(last_nofollow_chmod_route, nofollow_chmod_route::through_proc) << c.what;
    EXPECT_EQ(mode_of(victim), 0600u) << c.what << " followed the swapped-in link";
    EXPECT_EQ(mode_of(dir / "kept"), 0640u) << c.what;
    struct stat st;
    ASSERT_EQ(lstat(swap_target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what << ": the swap did not happen";
  }
  use_fchmodat2(true);
}

// Without the one call, the route is chosen by whether /proc is there, never by how the kernel
// answers a probe of the descriptor: with /proc every change of a file or a
// directory goes through it, without /proc by name.
TEST_F(DirRelative, NofollowChmodGoesThroughProcWheneverItIsThere) {
  std::string file = dir / "file";
  for (bool without_proc : {false, true}) {
    testing::run_result r = in_child(without_proc, [&] {
      nofollow_chmod_route expected =
          without_proc ? nofollow_chmod_route::by_name : nofollow_chmod_route::through_proc;
      use_fchmodat2(false);
      struct {
        int (*change)(int dir_fd, const std::string &file);
        const char *what;
      } calls[] = {
          {[](int at, const std::string &) { return chmod_at(at, "file", 0604, AT_SYMLINK_NOFOLLOW); },
           "chmod_at file"},
          {[](int at, const std::string &) { return chmod_at(at, "sub", 0704, AT_SYMLINK_NOFOLLOW); },
           "chmod_at sub"},
          {[](int, const std::string &f) { return lchmod(f.c_str(), 0606); }, "lchmod file"},
      };
      for (auto &c : calls) {
        last_nofollow_chmod_route = nofollow_chmod_route::none;
        if (c.change(dir_fd, file) != 0) {
          return testing::child_failure("%s: %s", c.what, strerror(errno));
        }
        if (last_nofollow_chmod_route != expected) {
          return testing::child_failure("%s: route %d", c.what,
                                        static_cast<int>(last_nofollow_chmod_route));
        }
      }
      return mode_of(file) == 0606 && mode_of(dir / "sub") == 0704
                 ? 0
                 : testing::child_failure("modes after the changes are not 0606 and 0704");
    });
    if (without_proc && r.status == testing::child_cannot_set_up) {
      if (testing::running_as_root())
        ADD_FAILURE() << "cannot hide /proc in a mount namespace";
      continue;
    }
    EXPECT_EQ(r.status, 0) << (without_proc ? "without /proc: " : "with /proc: ") << r.err;
  }
}

// Unprivileged, the change is refused with EPERM through every path, and
// the working directory is kept.
TEST_F(DirRelative, ChownAtUnprivilegedIsRefused) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  std::string file = dir / "file";
  owner start = owner_of(file);
  testing::run_options options;
  options.uid = testing::nobody_uid;
  options.gid = testing::nobody_gid;
  options.cwd = "/";
  testing::run_result r = in_child(false, [&] {
    errno = 0;
    if (chown_at(dir_fd, "file", changed.uid, changed.gid, 0) != -1 || errno != EPERM)
      return testing::child_failure("chown_at unprivileged did not fail with EPERM: %s",
                                    strerror(errno));
    struct stat root;
    return stat("/", &root) == 0 && testing::cwd_is(root)
               ? 0
               : testing::child_failure("the working directory is no longer /");
  }, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(owner_of(file) == start);
}

}
}
