// The names of a target directory read once for a run of many files: which
// names the listing vouches for, and that a run long enough to use it gives
// the same results as looking at every destination would.
#include "src/install/target_listing.h"
#include "src/install/source_listing.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/unique_fd.h"
#include "tests/install/install_test_support.h"
#include "tests/support/mounted_fs.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

// The listing is kept only where it pays, and vouches only for names that
// were not there and that the run has not used since.
TEST(TargetListing, VouchesOnlyForNamesSurelyAbsent) {
  temp_dir dir;
  for (const char *name : {"a", "b", "c"})
    write_file(dir / name, name);
  unique_fd fd(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  target_listing listing;
  EXPECT_FALSE(listing.surely_absent("new")) << "nothing read yet";
  listing.take(fd.get(), 7);
  EXPECT_FALSE(listing.surely_absent("new")) << "too few files to read the directory for";

  listing.take(fd.get(), 8);
  EXPECT_FALSE(listing.surely_absent("a"));
  EXPECT_FALSE(listing.surely_absent("c"));
  EXPECT_FALSE(listing.surely_absent("."));
  EXPECT_TRUE(listing.surely_absent("new"));
  EXPECT_FALSE(listing.surely_absent("sub/new")) << "only names in the directory itself";
  EXPECT_FALSE(listing.surely_absent(""));
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
  listing.take(fd.get(), 8);
  EXPECT_EQ(listing.kind_of("a"), listed_kind::regular_file);
  EXPECT_EQ(listing.kind_of("sub"), listed_kind::unknown);
  EXPECT_EQ(listing.kind_of("link"), listed_kind::unknown);
  EXPECT_EQ(listing.kind_of("new"), listed_kind::absent);
  EXPECT_EQ(listing.use("a"), listed_kind::regular_file);
  EXPECT_EQ(listing.kind_of("a"), listed_kind::unknown) << "used by the run";
  EXPECT_EQ(listing.use("a"), listed_kind::unknown) << "used by the run";
  EXPECT_EQ(listing.use("other2"), listed_kind::absent);
  EXPECT_EQ(listing.use("other2"), listed_kind::unknown) << "used by the run";
  listing.note_used("new");
  EXPECT_FALSE(listing.surely_absent("new")) << "used by the run";
  EXPECT_TRUE(listing.surely_absent("other"));

  // Relative to the working directory as well.
  run_result r = run_function([&] {
    if (chdir(dir.path().c_str()) != 0)
      return child_failure("chdir: %s", strerror(errno));
    target_listing here;
    here.take(AT_FDCWD, 8);
    return here.surely_absent("new") && !here.surely_absent("b")
               ? 0
               : child_failure("the working directory's names were not kept");
  });
  EXPECT_EQ(r.status, 0) << r.err;

  // A directory with many more names than the run has files is not read.
  for (int i = 0; i < 8 * 16 - 3; i++)
    write_file(dir / ("n" + std::to_string(i)), "");
  listing.take(fd.get(), 8);
  EXPECT_FALSE(listing.surely_absent("new")) << "a large directory read for a short run";
  listing.take(fd.get(), 9);
  EXPECT_TRUE(listing.surely_absent("new"));
}

// The sources' directory is read when enough sources come from it, and
// vouches only for names spelt as it was: the same directory part, a
// regular file in it.
// The destination names of a run's sources: a name only one source has is
// told apart from one that two have, and nothing is told when the listing
// was not kept or a source's name is none the listing answers for.
TEST(TargetListing, TellsTheNamesOnlyOneSourceHas) {
  temp_dir dir;
  unique_fd fd(open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::vector<std::string> names = {"a/x", "b/x", "a/y", "z", "/abs/w", "p/q/r", "s", "t"};
  std::vector<char *> sources;
  for (std::string &name : names)
    sources.push_back(name.data());

  target_listing listing;
  listing.take(fd.get(), sources.size());
  ASSERT_TRUE(listing.kept());
  EXPECT_FALSE(listing.named_once("y")) << "nothing counted yet";
  listing.count_names(sources.data(), sources.size());
  for (const char *once : {"y", "z", "w", "r", "s", "t"})
    EXPECT_TRUE(listing.named_once(once)) << once;
  for (const char *not_once : {"x", "absent", "a/y", "", "a"})
    EXPECT_FALSE(listing.named_once(not_once)) << not_once;

  // A source whose final component keeps a slash ("dir/") counts for
  // every name.
  std::string with_slash = "dir/";
  sources.push_back(with_slash.data());
  listing.take(fd.get(), sources.size());
  listing.count_names(sources.data(), sources.size());
  EXPECT_FALSE(listing.named_once("y"));

  // Too few sources to keep the listing: nothing counted either.
  listing.take(fd.get(), 3);
  listing.count_names(sources.data(), 3);
  EXPECT_FALSE(listing.kept());
  EXPECT_FALSE(listing.named_once("y"));
}

TEST(SourceListing, ListsTheDirectoryMostSourcesComeFrom) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "src/sub").c_str(), 0755), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 8; i++) {
    names.push_back("src/f" + std::to_string(i));
    write_file(dir / names.back(), "");
  }
  names.push_back("other/f");
  run_result r = run_function([&] {
    if (chdir(dir.path().c_str()) != 0)
      return child_failure("chdir: %s", strerror(errno));
    std::vector<char *> argv;
    for (std::string &name : names)
      argv.push_back(name.data());
    source_listing few;
    few.take(argv.data() + 1, argv.size() - 1);  // seven from src/
    if (few.kind_of_source("src/f1") != listed_kind::unknown)
      return child_failure("seven sources had their directory read");
    source_listing many;
    many.take(argv.data(), argv.size());
    struct {
      const char *source;
      listed_kind kind;
    } cases[] = {
        {"src/f1", listed_kind::regular_file}, {"src/f7", listed_kind::regular_file},
        {"src/sub", listed_kind::unknown},     {"src/new", listed_kind::absent},
        {"./src/f1", listed_kind::unknown},    {"src//f1", listed_kind::unknown},
        {"other/f", listed_kind::unknown},     {"f1", listed_kind::unknown},
        {"src/", listed_kind::unknown},
    };
    for (const auto &c : cases) {
      if (many.kind_of_source(c.source) != c.kind)
        return child_failure("%s: kind %d", c.source,
                             static_cast<int>(many.kind_of_source(c.source)));
    }
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// A directory whose file system may take one name for another (folding
// case) is never vouched for.
TEST(TargetListing, NothingKeptWhereNamesMayMatchOtherNames) {
  MOUNT_OR_SKIP(fs, fs_type::ext4, 16 << 20, {"-O", "casefold"});
  std::string folded = *fs / "folded", plain = *fs / "plain";
  ASSERT_EQ(mkdir(folded.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  {
    unique_fd dir(open(folded.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    ASSERT_EQ(ioctl(dir.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_CASEFOLD_FL;
    if (ioctl(dir.get(), FS_IOC_SETFLAGS, &flags) != 0)
      GTEST_SKIP() << "cannot mark a directory to fold case: " << strerror(errno);
  }
  for (const std::string &d : {folded, plain}) {
    unique_fd dir(open(d.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    target_listing listing;
    listing.take(dir.get(), 8);
    EXPECT_EQ(listing.surely_absent("new"), d == plain) << d;
  }
}

// A kind of file system not known to compare names byte for byte (here
// /proc) is never vouched for either.
TEST(TargetListing, NothingKeptOnOtherKindsOfFileSystem) {
  unique_fd proc(open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc);
  target_listing listing;
  listing.take(proc.get(), 100000);
  EXPECT_FALSE(listing.surely_absent("new"));
}

// Eight files that surely are new, then the destination that a case is
// about: what install prints and leaves is what it is with that operand
// alone, where no listing is read.
struct run_case {
  const char *what;
  std::vector<std::string> options;
  std::vector<std::string> operands;  // before the target directory d
  int status;
  std::string out;  // for the last operand
  std::string err;
};

TEST(TargetListing, RunsOfManyFilesMeetExistingDestinationsAsBefore) {
  const run_case cases[] = {
      {"a file at the name", {"-v", "-m", "0640"}, {"s/x"}, 0,
       "removed 'd/x'\n's/x' -> 'd/x'\n", ""},
      {"a directory at the name", {}, {"s/x"}, 1, "",
       "install: cannot overwrite directory 'd/x' with non-directory\n"},
      {"the source itself", {}, {"d/y"}, 1, "", "install: 'd/y' and 'd/y' are the same file\n"},
      {"the same name twice", {}, {"s/x", "t/x"}, 1, "",
       "install: will not overwrite just-created 'd/x' with 't/x'\n"},
      {"a link at the name", {"-m", "0644"}, {"s/x"}, 0, "", ""},
  };
  for (const run_case &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool many : {false, true}) {
      SCOPED_TRACE(many ? "after eight new files" : "alone");
      temp_dir dir;
      ASSERT_EQ(mkdir((dir / "s").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
      write_file(dir / "s/x", "new");
      write_file(dir / "t/x", "other");
      write_file(dir / "d/y", "kept");
      write_file(dir / "victim", "victim", 0600);
      std::string what = c.what;
      if (what == "a file at the name") {
        write_file(dir / "d/x", "old", 0600);
      } else if (what == "a directory at the name") {
        ASSERT_EQ(mkdir((dir / "d/x").c_str(), 0700), 0);
      } else if (what == "a link at the name") {
        ASSERT_EQ(symlink("../victim", (dir / "d/x").c_str()), 0);
      }

      std::vector<std::string> args = c.options;
      bool verbose = !args.empty() && args[0] == "-v";
      std::string padding_out;
      if (many) {
        for (int i = 1; i <= 8; i++) {
          std::string name = "p" + std::to_string(i);
          write_file(dir / ("s/" + name), name);
          args.push_back("s/" + name);
          if (verbose)
            padding_out += "'s/" + name + "' -> 'd/" + name + "'\n";
        }
      }
      args.insert(args.end(), c.operands.begin(), c.operands.end());
      args.push_back("d");
      run_result r = run_install(args, in_dir(dir.path()));
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, padding_out + c.out);
      EXPECT_EQ(r.err, c.err);

      if (many) {
        for (int i = 1; i <= 8; i++) {
          std::string name = "p" + std::to_string(i);
          EXPECT_EQ(read_file(dir / ("d/" + name)), name);
        }
      }
      EXPECT_EQ(read_file(dir / "d/y"), "kept");
      EXPECT_EQ(read_file(dir / "victim"), "victim");
      EXPECT_EQ(mode_of(dir / "victim"), 0600u);
      if (c.status == 0) {
        struct stat st;
        ASSERT_EQ(lstat((dir / "d/x").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(dir / "d/x"), "new");
      } else if (what == "a directory at the name") {
        EXPECT_TRUE(S_ISDIR(status_of(dir / "d/x").st_mode));
      } else if (what == "the same name twice") {
        EXPECT_EQ(read_file(dir / "d/x"), "new");
      }
    }
  }
}


// Sources from one listed directory are opened before anything else is
// done with them: one that cannot be read, one that is a dangling link and
// one that vanished get the messages they got when each was looked at by
// name first, and the others are installed. Run by an ordinary user, for
// whom the unreadable file is unreadable.
TEST(TargetListing, SourcesFromOneDirectoryFailAsBefore) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "s").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  std::vector<std::string> args = {"-m", "0644"};
  for (int i = 1; i <= 8; i++) {
    std::string name = "s/p" + std::to_string(i);
    write_file(dir / name, name);
    args.push_back(name);
  }
  write_file(dir / "s/secret", "secret", 0);
  ASSERT_EQ(symlink("nowhere", (dir / "s/dangling").c_str()), 0);
  args.insert(args.begin() + 4, {"s/secret", "s/dangling", "s/gone"});
  args.push_back("d");
  for (bool unprivileged : {false, true}) {
    SCOPED_TRACE(unprivileged ? "as nobody" : "as this user");
    if (unprivileged)
      SKIP_UNLESS_ROOT("to run as nobody");
    run_options options = in_dir(dir.path());
    if (unprivileged) {
      dir.hand_to(nobody_uid, nobody_gid);
      ASSERT_EQ(chown((dir / "d").c_str(), nobody_uid, nobody_gid), 0);
      options.uid = nobody_uid;
    }
    run_result r = run_install(args, options);
    std::string err =
        "install: cannot stat 's/dangling': No such file or directory\n"
        "install: cannot stat 's/gone': No such file or directory\n";
    if (unprivileged || !running_as_root())
      err = "install: cannot open 's/secret' for reading: Permission denied\n" + err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
    for (int i = 1; i <= 8; i++) {
      std::string name = "p" + std::to_string(i);
      EXPECT_EQ(read_file(dir / ("d/" + name)), "s/" + name);
      EXPECT_EQ(mode_of(dir / ("d/" + name)), 0644u);
    }
    EXPECT_EQ(exists(dir / "d/secret"), !unprivileged && running_as_root());
    EXPECT_FALSE(exists(dir / "d/dangling"));
    for (int i = 1; i <= 8; i++)
      unlink((dir / ("d/p" + std::to_string(i))).c_str());
    unlink((dir / "d/secret").c_str());
  }
}

}
}
