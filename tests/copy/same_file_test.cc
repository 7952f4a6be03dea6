#include "src/copy/copy_item.h"
#include "src/copy/same_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "src/copy/copy_options.h"
#include "tests/support/options_for.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

enum class mode_of_use { install, install_backup, copy, copy_follow, copy_follow_backup, copy_backup,
                         move, move_backup, hard_link, symbolic_link };

// The shared record of each use, with the backups and link following the
// case names add.
copy_options options_for(mode_of_use use) {
  using testing::copy_use;
  copy_options o;
  switch (use) {
  case mode_of_use::install:
  case mode_of_use::install_backup:
    o = testing::options_for(copy_use::install);
    break;
  case mode_of_use::copy:
  case mode_of_use::copy_backup:
  case mode_of_use::copy_follow:
  case mode_of_use::copy_follow_backup:
    o = testing::options_for(copy_use::tree_copy);
    break;
  case mode_of_use::move:
  case mode_of_use::move_backup:
    o = testing::options_for(copy_use::move);
    break;
  case mode_of_use::hard_link:
    o = testing::options_for(copy_use::hard_links);
    break;
  case mode_of_use::symbolic_link:
    o = testing::options_for(copy_use::symbolic_links);
    o.follow_mode = FOLLOW_ALWAYS;
    break;
  }
  switch (use) {
  case mode_of_use::install_backup:
  case mode_of_use::copy_backup:
  case mode_of_use::copy_follow_backup:
  case mode_of_use::move_backup:
    o.backup_type = suffixed_backups;
    break;
  default:
    break;
  }
  if (use == mode_of_use::copy_follow || use == mode_of_use::copy_follow_backup)
    o.follow_mode = FOLLOW_ALWAYS;
  return o;
}

// f and g differ; h is another hard link of f; lf and lf2 are symbolic links
// to f; ll is another hard link of the link lf; lg links to g.
class SameFile : public ::testing::Test {
protected:
  void SetUp() override {
    testing::write_file(dir / "f", "f");
    testing::write_file(dir / "g", "g");
    ASSERT_EQ(link((dir / "f").c_str(), (dir / "h").c_str()), 0);
    ASSERT_EQ(symlink("f", (dir / "lf").c_str()), 0);
    ASSERT_EQ(symlink("f", (dir / "lf2").c_str()), 0);
    ASSERT_EQ(link((dir / "lf").c_str(), (dir / "ll").c_str()), 0);
    ASSERT_EQ(symlink("g", (dir / "lg").c_str()), 0);
  }

  testing::temp_dir dir;
};

TEST_F(SameFile, Decisions) {
  struct same_case {
    mode_of_use use;
    const char *source;
    const char *dest;
    bool dest_followed;  // how copy_entry examines the destination under these settings
    bool accept;
    bool return_now;
  };
  using m = mode_of_use;
  const same_case cases[] = {
      // install: links followed for the source, the destination examined as is.
      {m::install, "f", "g", false, true, false},
      {m::install, "f", "f", false, false, false},
      {m::install, "f", "./f", false, false, false},
      {m::install, "f", "h", false, true, false},   // another hard link: removed first
      {m::install, "lf", "f", false, false, false},  // a link to the destination itself
      {m::install, "f", "lf", false, true, false},  // the destination is a link: replaced
      {m::install_backup, "f", "h", false, true, false},
      {m::install_backup, "f", "f", false, false, false},
      {m::install_backup, "lf", "f", false, false, false},  // the backup would be the source
      // copying links as links
      {m::copy, "f", "g", true, true, false},
      {m::copy, "f", "h", true, false, false},
      {m::copy, "f", "f", true, false, false},
      {m::copy, "lf", "ll", false, true, true},      // one link under two names
      {m::copy, "lf", "lf", false, false, false},
      {m::copy, "lf", "lf2", false, true, false},    // two links to one file
      {m::copy, "lf", "f", false, false, false},     // a link onto its own target
      {m::copy_backup, "lf", "ll", false, true, false},
      {m::copy_backup, "f", "h", false, true, false},
      {m::copy_backup, "f", "f", false, false, false},
      // following links, the destination followed too
      {m::copy_follow, "lf", "f", true, false, false},
      {m::copy_follow, "lf", "lf2", true, false, false},
      {m::copy_follow, "lf", "g", true, true, false},
      {m::copy_follow_backup, "lf", "f", true, false, false},
      // moving
      {m::move, "f", "g", false, true, false},
      {m::move, "f", "h", false, false, false},      // moving onto another link removes the data's last other name
      {m::move, "f", "f", false, false, false},
      {m::move, "lf", "ll", false, false, true},     // both names are one link
      {m::move, "f", "lf", false, true, false},      // onto a link: the link goes
      // a link moved onto another name of its target is not its target's
      // own entry; onto that entry it is
      {m::move, "lf", "h", false, true, false},
      {m::move, "lf", "f", false, false, false},
      {m::move_backup, "f", "h", false, true, false},
      {m::move_backup, "f", "f", false, false, false},
      // hard links
      {m::hard_link, "f", "h", false, true, true},   // already linked
      {m::hard_link, "f", "f", false, true, true},
      {m::hard_link, "f", "g", false, true, false},
      {m::hard_link, "lf", "ll", false, true, true},
      // links whose targets are one file: nothing left to do unless the
      // destination is a link itself
      {m::hard_link, "f", "lf", false, true, false},
      {m::hard_link, "lf", "f", false, true, true},
      // symbolic links onto a link are made
      {m::symbolic_link, "f", "lf", false, true, false},
  };
  for (const same_case &c : cases) {
    copy_options o = options_for(c.use);
    std::string source = c.source, dest = c.dest;
    bool followed = c.dest_followed;
    testing::run_options run;
    run.cwd = dir.path();
    testing::run_result r = testing::run_function(
        [&] {
          struct stat src, dst;
          if ((o.follow_mode == FOLLOW_NEVER ? lstat(source.c_str(), &src)
                                             : stat(source.c_str(), &src)) != 0)
            return testing::child_failure("examining the source: %s", strerror(errno));
          if ((followed ? stat(dest.c_str(), &dst) : lstat(dest.c_str(), &dst)) != 0)
            return testing::child_failure("examining the destination: %s", strerror(errno));
          bool return_now = false;
          bool ok = same_file_ok(source.c_str(), &src, AT_FDCWD, dest.c_str(), &dst, o,
                                 &return_now);
          return (ok ? 1 : 0) | (return_now ? 2 : 0);
        },
        run);
    int want = (c.accept ? 1 : 0) | (c.return_now ? 2 : 0);
    EXPECT_EQ(r.status, want) << "mode " << static_cast<int>(c.use) << ": " << c.source << " -> "
                              << c.dest << r.err;
  }
}

// The destination relative to a directory descriptor: the same name is
// found through the descriptor.
TEST_F(SameFile, DestinationRelativeToADirectory) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  testing::write_file(dir / "sub/f", "x");
  copy_options o = options_for(mode_of_use::install);
  std::string base = dir.path();
  testing::run_options run;
  run.cwd = base;
  testing::run_result r = testing::run_function(
      [&] {
        int fd = open("sub", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat src, dst;
        if (fd < 0 || stat("sub/f", &src) != 0 || fstatat(fd, "f", &dst, AT_SYMLINK_NOFOLLOW) != 0)
          return testing::child_failure("examining sub/f: %s", strerror(errno));
        bool return_now = false;
        bool same_refused = !same_file_ok("sub/f", &src, fd, "f", &dst, o, &return_now);
        if (stat("f", &src) != 0 || fstatat(fd, "f", &dst, AT_SYMLINK_NOFOLLOW) != 0)
          return testing::child_failure("examining f: %s", strerror(errno));
        bool other_accepted = same_file_ok("f", &src, fd, "f", &dst, o, &return_now);
        if (!same_refused)
          return testing::child_failure("the same file was accepted");
        if (!other_accepted)
          return testing::child_failure("another file was refused");
        return 0;
      },
      run);
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
