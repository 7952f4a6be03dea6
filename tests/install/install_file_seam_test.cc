// The steps after the copy act on the installed name itself: when another
// user of a shared directory swaps it for a symbolic link between the copy
// and those steps, the file the link points to keeps its times, owner and
// mode.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "src/install/install_file.h"
#include "src/install/install_file_testing.h"
#include "src/install/install_settings.h"
#include "tests/install/install_test_support.h"

namespace kestrel::testing {
namespace {

std::string link_target;

void swap_for_link(int dir_fd, const char *rel_name) {
  if (unlinkat(dir_fd, rel_name, 0) != 0 || symlinkat(link_target.c_str(), dir_fd, rel_name) != 0)
    _exit(child_failure("swapping the destination for a link: %s", strerror(errno)));
}

class SwapFixture : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(dir / "src", "new\n", 0644);
    struct timespec times[2] = {{1000000000, 0}, {1100000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
    ASSERT_EQ(mkdir((dir / "shared").c_str(), 01777), 0);
    write_file(dir / "precious", "precious\n", 0640);
    struct timespec old[2] = {{1500000000, 1}, {1500000000, 2}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "precious").c_str(), old, 0), 0);
    link_target = dir / "precious";
  }

  // install -p -s (with a strip program that changes nothing, so that the
  // times are set after the copy) -m 0755 [-o nobody] src shared/f, in a
  // child, with hook run after the copy. The function's status.
  // prepare runs in the child first.
  run_result install(after_copy_fn hook, bool give_away, const std::function<void()> &prepare) {
    return run_function([&] {
      settings.strip_after_copy = true;
      settings.strip_command = "true";
      settings.file_mode = 0755;
      if (give_away)
        settings.new_owner = nobody_uid;
      install_after_copy_hook = hook;
      prepare();
      copy_options options = install_copy_options();
      options.keep_times = true;
      int dir_fd = open((dir / "shared").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      return install_one_file((dir / "src").c_str(), "shared/f", dir_fd, "f", &options) ? 0 : 1;
    });
  }

  void expect_precious_untouched() {
    struct stat st = status_of(dir / "precious");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 1);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 2);
    EXPECT_EQ(read_file(dir / "precious"), "precious\n");
  }

  temp_dir dir;
};

// With and without the kernel's one-call no-follow mode change.
class SwappedDestination : public SwapFixture, public ::testing::WithParamInterface<bool> {
protected:
  run_result install(after_copy_fn hook, bool give_away) {
    return SwapFixture::install(hook, give_away, [] {
      if (GetParam())
        install_without_fchmodat2();
    });
  }
};

TEST_P(SwappedDestination, WithoutASwapTheStepsApplyToTheFile) {
  run_result r = install(nullptr, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st = status_of(dir / "shared/f");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
}

TEST_P(SwappedDestination, LinkTargetKeepsItsTimesAndMode) {
  run_result r = install(swap_for_link, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(program_invocation_short_name) +
                       ": cannot change permissions of 'shared/f': Operation not supported\n");
  EXPECT_TRUE(S_ISLNK(status_of(dir / "shared/f").st_mode));
  expect_precious_untouched();
}

TEST_P(SwappedDestination, LinkTargetKeepsItsOwner) {
  if (!running_as_root())
    GTEST_SKIP() << "needs root to give files away";
  run_result r = install(swap_for_link, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(program_invocation_short_name) +
                       ": cannot change permissions of 'shared/f': Operation not supported\n");
  // The link itself was given away, nothing else.
  EXPECT_EQ(status_of(dir / "shared/f").st_uid, nobody_uid);
  expect_precious_untouched();
}

INSTANTIATE_TEST_SUITE_P(ModeChange, SwappedDestination, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                           return param_info.param ? "ThroughChmodAt" : "InOneCall";
                         });

#if defined(__x86_64__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned this_audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned this_audit_arch = 0;
#endif

// Makes the kernel answer the one-call no-follow mode change (452) with
// error in this process, as a system-call filter of a container or service
// manager may. False when it cannot be set up.
bool refuse_fchmodat2(int error) {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_audit_arch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A filter refusing the one-call mode change, as missing or as forbidden:
// the mode is still set, and a link swapped in is still never followed.
class RefusedFchmodat2 : public SwapFixture, public ::testing::WithParamInterface<int> {
protected:
  void SetUp() override {
    if (this_audit_arch == 0)
      GTEST_SKIP() << "no system-call filter written for this architecture";
    SwapFixture::SetUp();
  }
  run_result install(after_copy_fn hook) {
    return SwapFixture::install(hook, false, [] {
      if (!refuse_fchmodat2(GetParam()))
        _exit(child_failure("cannot install the system-call filter: %s", strerror(errno)));
    });
  }
};

TEST_P(RefusedFchmodat2, ModeIsSetAnotherWay) {
  run_result r = install(nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(dir / "shared/f"), 0755u);
}

TEST_P(RefusedFchmodat2, LinkTargetKeepsItsMode) {
  run_result r = install(swap_for_link);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string(program_invocation_short_name) +
                       ": cannot change permissions of 'shared/f': Operation not supported\n");
  expect_precious_untouched();
}

INSTANTIATE_TEST_SUITE_P(FilterAnswer, RefusedFchmodat2, ::testing::Values(ENOSYS, EPERM),
                         [](const ::testing::TestParamInfo<int> &param_info) {
                           return param_info.param == ENOSYS ? "Missing" : "Forbidden";
                         });

}
}
