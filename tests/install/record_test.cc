// install --record, --record-root, --unprivileged and --sync as a packager
// uses them: the listing's lines byte for byte, names that come back
// through an archiver whatever their bytes, a name outside the root, a
// record that cannot be written, and owners recorded but not applied.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sha256.h"
#include "lib/unique_fd.h"
#include "tests/install/install_test_support.h"
#include "tests/support/faultfs_mount.h"
#include "tests/support/replace_all.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

std::string sha256_of(const std::string &data) {
  sha256 h;
  h.update(data.data(), data.size());
  // 64 hex digits for the 32-byte digest plus the terminating NUL, which the conversion to
  // std::string on return relies on.
  char hex[65];
  h.finish_hex(hex);
  return hex;
}

std::string user_name(uid_t uid) {
  const struct passwd *pw = getpwuid(uid);
  return pw ? pw->pw_name : "";
}

std::string group_name(gid_t gid) {
  const struct group *gr = getgrgid(gid);
  return gr ? gr->gr_name : "";
}

// An owner and group as a line records them: by name where there is one,
// by number where it is known (all ones: not known).
struct recorded_owner {
  std::string user;
  uid_t uid;
  std::string group;
  gid_t gid;
  std::string keywords() const {
    std::string out;
    if (!user.empty())
      out += " uname=" + user;
    if (uid != static_cast<uid_t>(-1))
      out += " uid=" + std::to_string(uid);
    if (!group.empty())
      out += " gname=" + group;
    if (gid != static_cast<gid_t>(-1))
      out += " gid=" + std::to_string(gid);
    return out;
  }
};

recorded_owner owner_of_ids(uid_t uid, gid_t gid) {
  return {user_name(uid), uid, group_name(gid), gid};
}

// The line install must write for the file at path, recorded as name.
std::string file_line(const std::string &path, const std::string &name,
                      const recorded_owner &owner) {
  struct stat st = status_of(path);
  char numbers[128];
  snprintf(numbers, sizeof numbers, " mode=%04o size=%jd time=%jd.%09ld sha256digest=",
           static_cast<unsigned>(st.st_mode & 07777), static_cast<intmax_t>(st.st_size),
           static_cast<intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return name + " type=file" + owner.keywords() + numbers + sha256_of(read_file(path)) + "\n";
}

std::string dir_line(const std::string &path, const std::string &name,
                     const recorded_owner &owner) {
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(mode_of(path)));
  return name + " type=dir" + owner.keywords() + " mode=" + mode + "\n";
}

class Record : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(dir / "prog", "#!/bin/sh\necho prog\n", 0755);
    write_file(dir / "data", "some data\n", 0644);
    ASSERT_EQ(mkdir((dir / "stage").c_str(), 0755), 0);
    me = owner_of_ids(geteuid(), getegid());
  }
  run_result run(const std::vector<std::string> &args, run_options options = {}) {
    if (options.cwd.empty())
      options.cwd = dir.path();
    return run_install(args, options);
  }
  temp_dir dir;
  recorded_owner me;
};

TEST_F(Record, FilesAndDirectoriesInTheOrderTheyArePutInPlace) {
  run_result r = run({"--record=LOG", "--record-root=stage", "-d", "stage/usr/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"--record=LOG", "--record-root=stage", "-m", "0644", "data", "prog", "stage/usr/bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"--record=LOG", "--record-root=stage/", "-D", "-m", "0600", "data",
           "stage/usr/share/x/data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string s = dir / "stage";
  EXPECT_EQ(read_file(dir / "LOG"),
            "#mtree\n" + dir_line(s, ".", me) +
                dir_line(s + "/usr", "./usr", me) +
                dir_line(s + "/usr/bin", "./usr/bin", me) +
                file_line(s + "/usr/bin/data", "./usr/bin/data", me) +
                file_line(s + "/usr/bin/prog", "./usr/bin/prog", me) +
                dir_line(s + "/usr/share", "./usr/share", me) +
                dir_line(s + "/usr/share/x", "./usr/share/x", me) +
                file_line(s + "/usr/share/x/data", "./usr/share/x/data", me));
}

// Siblings of one run are each recorded once made, in order, with the
// mode and owner they ended with, also the set-ID bits fixed up afterwards.
TEST_F(Record, SiblingsRecordedInOrder) {
  ASSERT_EQ(mkdir((dir / "stage/d").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "stage/d").c_str(), 02755), 0);
  run_result r = run({"--record=LOG", "--record-root=stage", "-d", "stage/d/x1", "stage/d/x2",
                      "stage/d/x3/", "stage/e/y1", "stage/e/y2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string s = dir / "stage";
  std::string lines = "#mtree\n" + dir_line(s, ".", me);
  for (const char *name : {"d/x1", "d/x2", "d/x3", "e", "e/y1", "e/y2"}) {
    EXPECT_EQ(mode_of(s + "/" + name), 0755u) << name;
    lines += dir_line(s + "/" + name, std::string("./") + name, me);
  }
  EXPECT_EQ(read_file(dir / "LOG"), lines);
}

TEST_F(Record, NameOutsideTheRootInstallsNothing) {
  run_result r = run({"--record=LOG", "--record-root=stage", "data", "prog", "elsewhere"});
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  r = run({"--record=LOG", "--record-root=stage", "data", "elsewhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: 'elsewhere/data' is outside the record root 'stage'\n");
  EXPECT_EQ(entries_of(dir / "elsewhere"), std::vector<std::string>{});
  // This name begins with "stage/" yet leads out of it, so comparing prefixes as text would
  // wrongly accept it.
  r = run({"--record=LOG", "--record-root=stage", "data", "stage/../elsewhere/data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: 'stage/../elsewhere/data' is outside the record root 'stage'\n");
  EXPECT_EQ(entries_of(dir / "elsewhere"), std::vector<std::string>{});
  // Refused runs must not add even the "#mtree" header.
  EXPECT_EQ(read_file(dir / "LOG"), "");
}

TEST_F(Record, RecordThatCannotBeOpened) {
  run_result r = run({"--record=missing/LOG", "data", "stage/d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot open 'missing/LOG': No such file or directory\n");
  EXPECT_FALSE(exists(dir / "stage/d"));
}

// What may stand at the record's name, as root and as an ordinary user. The
// stage belongs to nobody, who may have planted anything there; root's own
// file (0600 in a 0700 directory) is the victim that no run may touch.
// Where a case plants what stands at the record's name: the stage, which
// belongs to nobody, and root's file and directory beside it.
struct planted {
  std::string stage;
  std::string victim;
  std::string root_only;
};

class RecordName : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    write_file(dir / "data", "some data\n", 0644);
    ASSERT_EQ(mkdir((dir / "root-only").c_str(), 0700), 0);
    write_file(victim, "secret\n", 0600);
  }

  struct name_case {
    const char *why;
    // Makes what stands at the record's name.
    void (*plant)(const planted &at);
    std::string record;   // the name given, STAGE standing for the stage
    const char *refusal;  // the system's error text, or null: the record is written
    bool reader = false;  // a reader holds a FIFO at the record's name open
  };

  // Runs every case in a stage of its own, as root or as nobody, and checks
  // the status and every byte of stderr; a refusal installs nothing and
  // leaves the name as it was, a success appends exactly the new file's
  // line (after the header in a new or empty file) to what was there.
  void run_cases(const std::vector<name_case> &cases, bool as_nobody) {
    run_options options;
    options.cwd = dir.path();
    if (as_nobody) {
      options.uid = nobody_uid;
      options.gid = nobody_gid;
    }
    for (size_t i = 0; i < cases.size(); i++) {
      const name_case &c = cases[i];
      SCOPED_TRACE(std::string(c.why) + (as_nobody ? " (as nobody)" : " (as root)"));
      std::string stage = dir / ("stage" + std::to_string(i));
      ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
      give_to_nobody(stage);
      c.plant({stage, victim, dir / "root-only"});
      victim_before = status_of(victim);
      std::string record = c.record;
      replace_all(record, "STAGE", stage);
      unique_fd reader;
      if (c.reader)
        reader.reset(open(record.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      struct stat before = {};
      bool existed = lstat(record.c_str(), &before) == 0;
      struct stat followed = {};
      std::string old_lines;
      if (stat(record.c_str(), &followed) == 0 && S_ISREG(followed.st_mode))
        old_lines = read_file(record);
      run_result r = run_install({"--record=" + record, "--record-root=" + stage, "-m", "0644",
                                  "data", stage + "/payload"},
                                 options);
      if (c.refusal) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "install: cannot open '" + record + "': " + c.refusal + "\n");
        EXPECT_FALSE(exists(stage + "/payload"));
        struct stat after = {};
        EXPECT_EQ(lstat(record.c_str(), &after) == 0, existed);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string expected = old_lines.empty()
                                   ? "#mtree\n" + dir_line(stage, ".",
                                                             owner_of_ids(nobody_uid, nobody_gid))
                                   : old_lines;
        expected += file_line(stage + "/payload", "./payload",
                              as_nobody ? owner_of_ids(nobody_uid, nobody_gid)
                                        : owner_of_ids(0, 0));
        EXPECT_EQ(read_file(record), expected);
        struct stat now;
        ASSERT_EQ(stat(record.c_str(), &now), 0);
        // An existing file stays its owner's; a new one is the run's.
        EXPECT_EQ(now.st_uid, followed.st_uid ? followed.st_uid : as_nobody ? nobody_uid : 0);
      }
      EXPECT_TRUE(victim_untouched());
    }
  }

  ::testing::AssertionResult victim_untouched() const {
    struct stat now = status_of(victim);
    if (now.st_ino != victim_before.st_ino || now.st_size != victim_before.st_size ||
        now.st_mode != victim_before.st_mode || now.st_nlink != victim_before.st_nlink ||
        now.st_mtim.tv_nsec != victim_before.st_mtim.tv_nsec || read_file(victim) != "secret\n")
      return ::testing::AssertionFailure() << "root's file was changed";
    std::vector<std::string> names = entries_of(dir / "root-only");
    if (names != std::vector<std::string>{"secret"})
      return ::testing::AssertionFailure() << "root's directory holds " << names.size()
                                           << " names";
    return ::testing::AssertionSuccess();
  }

  // cases, then what is no regular file, refused whoever runs: opening it
  // never waits for a reader.
  static std::vector<name_case> with_other_kinds(std::vector<name_case> cases) {
    cases.insert(cases.end(), {
        {"a FIFO", [](const planted &p) { nobody_fifo(p.stage + "/METALOG"); },
         "STAGE/METALOG", "No such device or address"},
        {"a FIFO that a reader holds open",
         [](const planted &p) { nobody_fifo(p.stage + "/METALOG"); }, "STAGE/METALOG",
         "Invalid argument", true},
        {"a directory",
         [](const planted &p) { ASSERT_EQ(mkdir((p.stage + "/METALOG").c_str(), 0777), 0); },
         "STAGE/METALOG", "Is a directory"},
        {"a device", [](const planted &) {}, "/dev/null", "Invalid argument"},
    });
    return cases;
  }

  static std::string nobody_group() { return group_name(nobody_gid); }

  // Names planted as nobody would have made them (by the user who runs the
  // test, when that is not root).
  static void give_to_nobody(const std::string &name) {
    if (running_as_root()) {
      ASSERT_EQ(lchown(name.c_str(), nobody_uid, nobody_gid), 0);
    }
  }
  static void nobody_link(const std::string &target, const std::string &name) {
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    give_to_nobody(name);
  }
  static void nobody_file(const std::string &name, const std::string &contents) {
    write_file(name, contents, 0644);
    give_to_nobody(name);
  }
  static void nobody_fifo(const std::string &name) {
    ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
    give_to_nobody(name);
  }

  temp_dir dir;
  std::string victim = dir / "root-only/secret";
  struct stat victim_before = {};
};

TEST_F(RecordName, AsRootOnlyARegularFileWithOneNameReachedWithoutOthersLinks) {
  SKIP_UNLESS_ROOT("to plant names as another user");
  const std::string link_loop = "Too many levels of symbolic links";
  const std::vector<name_case> cases = {
      {"a link to root's file",
       [](const planted &p) { nobody_link(p.victim, p.stage + "/METALOG"); },
       "STAGE/METALOG", link_loop.c_str()},
      {"a dangling link into root's directory: nothing is made there",
       [](const planted &p) {
         nobody_link(p.root_only + "/new", p.stage + "/METALOG");
       },
       "STAGE/METALOG", link_loop.c_str()},
      {"another user's link in a directory of the name",
       [](const planted &p) {
         nobody_link(p.root_only, p.stage + "/logs");
       },
       "STAGE/logs/secret", "Permission denied"},
      {"a second name of root's file",
       [](const planted &p) {
         ASSERT_EQ(link(p.victim.c_str(), (p.stage + "/METALOG").c_str()), 0);
       },
       "STAGE/METALOG", "Too many links"},
      {"another user's own record: theirs to spoil, appended to",
       [](const planted &p) {
         nobody_file(p.stage + "/METALOG", "#mtree\n./old type=dir\n");
       },
       "STAGE/METALOG", nullptr},
      {"another user's empty file: the header first",
       [](const planted &p) { nobody_file(p.stage + "/METALOG", ""); },
       "STAGE/METALOG", nullptr},
      {"a new name", [](const planted &) {}, "STAGE/METALOG", nullptr},
      {"root's own link in root's own directory, before the last component",
       [](const planted &p) {
         ASSERT_EQ(symlink(p.stage.c_str(), (p.stage + "-link").c_str()), 0);
       },
       "STAGE-link/METALOG", nullptr},
  };
  run_cases(with_other_kinds(cases), false);
}

// The record on a file system that fails its writes, close or sync, while
// the files go to an ordinary directory: the files stay installed, the
// failure is reported with status 1, and the record holds whole lines only.
class RecordOnFaultyDisk : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(dir / "a", "first file\n", 0644);
    write_file(dir / "b", "second file, a little longer\n", 0644);
    write_file(dir / "c", "third\n", 0644);
    ASSERT_EQ(mkdir((dir / "dest").c_str(), 0755), 0);
    me = owner_of_ids(geteuid(), getegid());
  }
  run_result run(const std::string &record, std::vector<std::string> args) {
    args.insert(args.begin(), {"--record=" + record, "--record-root=" + dir / "dest", "-m", "0644"});
    run_options options = in_dir(dir.path());
    options.time_limit = std::chrono::seconds(20);
    return run_install(args, options);
  }
  std::string header() const { return "#mtree\n" + dir_line(dir / "dest", ".", me); }
  std::string line_of(const char *name) const {
    return file_line(dir / "dest/" + name, std::string("./") + name, me);
  }
  temp_dir dir;
  recorded_owner me;
};

// A write cut short in the middle of a line (as on a full disk): the part
// is taken back, so that the record ends with a whole line and the next
// run's line starts on a line of its own.
TEST_F(RecordOnFaultyDisk, ShortWriteLeavesOnlyWholeLines) {
  // The same run into an ordinary record first, for the length of the
  // header and the first line: the lines' lengths do not depend on the
  // times or the directory.
  run_result r = run(dir / "plain", {"a", "b", dir / "dest"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t first_line_ends = header().size() + line_of("a").size();
  ASSERT_EQ(read_file(dir / "plain"), header() + line_of("a") + line_of("b"));
  ASSERT_EQ(unlink((dir / "dest/a").c_str()), 0);
  ASSERT_EQ(unlink((dir / "dest/b").c_str()), 0);

  fault_plan plan;
  // Every open of the record takes this much, then its writes fail: the
  // second line is cut after 20 of its bytes.
  plan.write_error_after = static_cast<long long>(first_line_ends + 20);
  FAULTFS_OR_SKIP(fs, plan);
  std::string record = *fs / "METALOG";
  r = run(record, {"a", "b", dir / "dest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install: error writing '" + record + "': Input/output error\n");
  EXPECT_EQ(read_file(dir / "dest/a"), "first file\n");
  EXPECT_EQ(read_file(dir / "dest/b"), "second file, a little longer\n");
  EXPECT_EQ(read_file(fs->backing() + "/METALOG"), header() + line_of("a"));

  r = run(record, {"c", dir / "dest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(fs->backing() + "/METALOG"), header() + line_of("a") + line_of("c"));
}

// The record's close fails, or under --sync its sync: its lines may not
// all be kept, which the run reports, after every file was installed and
// recorded. A failing sync is met only where --sync asks for it.
TEST_F(RecordOnFaultyDisk, FailureToKeepTheLinesAtTheEndIsReported) {
  fault_plan close_fails, sync_fails;
  close_fails.close_error = true;
  sync_fails.sync_error = true;
  const struct {
    const char *why;
    const fault_plan &plan;
    std::vector<std::string> options;
    const char *message;
    bool fine_without_options;
  } cases[] = {
      {"close", close_fails, {}, "failed to close", false},
      {"sync", sync_fails, {"--sync"}, "error writing", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    FAULTFS_OR_SKIP(fs, c.plan);
    std::string record = *fs / "METALOG";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"a", "b", dir / "dest"});
    run_result r = run(record, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "install: " + std::string(c.message) + " '" + record +
                         "': Input/output error\n");
    EXPECT_EQ(read_file(dir / "dest/b"), "second file, a little longer\n");
    EXPECT_EQ(read_file(fs->backing() + "/METALOG"), header() + line_of("a") + line_of("b"));
    r = run(record, {"c", dir / "dest"});
    EXPECT_EQ(r.status == 0, c.fine_without_options) << r.err;
    EXPECT_EQ(read_file(fs->backing() + "/METALOG"),
              header() + line_of("a") + line_of("b") + line_of("c"));
  }
}

// Names with every kind of byte come back exactly through an archiver that
// reads the listing.
TEST_F(Record, AwkwardNamesComeBackThroughAnArchiver) {
  if (access("/usr/bin/bsdtar", X_OK) != 0)
    GTEST_SKIP() << "needs bsdtar (Debian: libarchive-tools)";
  // Spaces, newlines, backslashes and # have meanings of their own in an mtree listing, so they
  // must be written encoded; \xff\xfe is not valid UTF-8.
  const std::vector<std::string> names = {"with space", "new\nline", "back\\slash", "hash#",
                                          "bad\xff\xfeutf8", "tab\tand=equals"};
  for (const std::string &name : names) {
    run_result r = run({"--record=LOG", "--record-root=stage", "-m", "0640", "data",
                        "stage/" + name});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  run_options in_stage;
  // The "@" operand makes bsdtar take its entries from the listing. Their names are relative to
  // the record root, so it must run there to find the contents.
  in_stage.cwd = dir / "stage";
  run_result tar = run_program("/usr/bin/bsdtar", {"-cf", dir / "pkg.tar", "@" + dir / "LOG"},
                               in_stage);
  ASSERT_EQ(tar.status, 0) << tar.err;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  run_options in_out;
  in_out.cwd = dir / "out";
  tar = run_program("/usr/bin/bsdtar", {"-xf", dir / "pkg.tar"}, in_out);
  ASSERT_EQ(tar.status, 0) << tar.err;
  // std::string orders by byte value, which puts "back\slash" before "bad..." and "with space"
  // last; entries_of has to return the same order.
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(entries_of(dir / "out"), sorted);
  for (const std::string &name : names) {
    EXPECT_EQ(read_file(dir / "out/" + name), "some data\n") << name;
    EXPECT_EQ(mode_of(dir / "out/" + name), 0640u) << name;
  }
}

// As an ordinary user: -o root -g root -m 4755 is recorded as asked and
// applied only as far as the user may (the mode on the user's own file).
TEST_F(Record, UnprivilegedRecordsTheOwnersRootWouldGive) {
  SKIP_UNLESS_ROOT("to drop to nobody and to know the root names");
  dir.hand_to(nobody_uid, nobody_gid);
  ASSERT_EQ(chown((dir / "stage").c_str(), nobody_uid, nobody_gid), 0);
  run_options as_nobody;
  as_nobody.uid = nobody_uid;
  as_nobody.gid = nobody_gid;
  run_result r = run({"--unprivileged", "--record=LOG", "--record-root=stage", "-o", "root", "-g",
                      "root", "-m", "4755", "prog", "stage/su-prog"},
                     as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"--unprivileged", "--record=LOG", "--record-root=stage", "-d", "-m", "0750",
           "stage/private"},
          as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"--unprivileged", "--record=LOG", "--record-root=stage", "-m", "0644", "data",
           "stage/data"},
          as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = status_of(dir / "stage/su-prog");
  EXPECT_EQ(st.st_uid, nobody_uid);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  recorded_owner root = owner_of_ids(0, 0);
  std::string s = dir / "stage";
  EXPECT_EQ(read_file(dir / "LOG"),
            "#mtree\n" + dir_line(s, ".", root) + file_line(s + "/su-prog", "./su-prog", root) +
                dir_line(s + "/private", "./private", root) + file_line(s + "/data", "./data", root));
}

// Under --unprivileged the directories made on the way, of -d and of -D, and
// the root are recorded as a root run makes them, root's with mode 0755;
// only the operands get -o and -g. Whoever runs it.
TEST_F(Record, LeadingDirectoriesRecordedAsARootRunMakesThem) {
  const std::vector<std::string> recording = {"--unprivileged", "--record=LOG",
                                              "--record-root=stage", "-o", "4242", "-g", "4343"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), recording.begin(), recording.end());
    return args;
  };
  run_result r = run(with({"-d", "-m", "700", "stage/var/lib/prog"}));
  EXPECT_EQ(r.status, 0) << r.err;
  r = run(with({"-D", "-m", "640", "data", "stage/etc/prog/conf"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // A -t directory that -D makes is made on the way too.
  r = run(with({"-D", "-m", "640", "-t", "stage/opt/x", "data"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  recorded_owner root = owner_of_ids(0, 0), asked = owner_of_ids(4242, 4343);
  std::string s = dir / "stage";
  EXPECT_EQ(read_file(dir / "LOG"),
            "#mtree\n" + dir_line(s, ".", root) + dir_line(s + "/var", "./var", root) +
                dir_line(s + "/var/lib", "./var/lib", root) +
                dir_line(s + "/var/lib/prog", "./var/lib/prog", asked) +
                dir_line(s + "/etc", "./etc", root) + dir_line(s + "/etc/prog", "./etc/prog", root) +
                file_line(s + "/etc/prog/conf", "./etc/prog/conf", asked) +
                dir_line(s + "/opt", "./opt", root) + dir_line(s + "/opt/x", "./opt/x", root) +
                file_line(s + "/opt/x/data", "./opt/x/data", asked));
  for (const char *leading : {"var", "var/lib", "etc", "etc/prog", "opt", "opt/x"})
    EXPECT_EQ(mode_of(s + "/" + leading), 0755u) << leading;
}

// A root that -D makes on the way is the record's own first line already:
// it is not listed a second time.
TEST_F(Record, RootMadeOnTheWayIsListedOnce) {
  run_result r = run({"--unprivileged", "--record=LOG", "--record-root=stage/pkg", "-D", "-m",
                      "644", "data", "stage/pkg/usr/data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  recorded_owner root = owner_of_ids(0, 0);
  std::string s = dir / "stage/pkg";
  EXPECT_EQ(read_file(dir / "LOG"), "#mtree\n" + dir_line(s, ".", root) +
                                        dir_line(s + "/usr", "./usr", root) +
                                        file_line(s + "/usr/data", "./usr/data", root));
}

// The passwd and group files of the system being built: -o and -g are
// looked up there, numbers too get their names there, and so do the root's
// own user and group (named otherwise than here, to tell them apart).
TEST_F(Record, AccountsFromNamesTheTargetsUsersAndGroups) {
  ASSERT_EQ(mkdir((dir / "etc").c_str(), 0755), 0);
  write_file(dir / "etc/passwd", "toor:x:0:0::/root:/bin/sh\n_pkg:x:4001:4002::/:/bin/false\n");
  write_file(dir / "etc/group", "system:x:0:\n_pkg:x:4002:\nwheel:x:4010:_pkg\n");
  const std::vector<std::string> recording = {"--unprivileged", "--accounts-from=etc",
                                              "--record=LOG", "--record-root=stage"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), recording.begin(), recording.end());
    return args;
  };
  run_result r = run(with({"-D", "-o", "_pkg", "-g", "wheel", "-m", "4750", "prog",
                           "stage/usr/libexec/helper"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Numbers for -o and -g, two IDs each with its own name.
  r = run(with({"-o", "4001", "-g", "4002", "-m", "644", "data", "stage/usr/libexec/data"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string s = dir / "stage";
  recorded_owner target_root{"toor", 0, "system", 0};
  // The record keeps the mode asked for; on disk, a root run's file is
  // not _pkg's, so it carries no set-user-ID bit.
  std::string helper_line = file_line(s + "/usr/libexec/helper", "./usr/libexec/helper",
                                      {"_pkg", 4001, "wheel", 4010});
  helper_line.replace(helper_line.find(" mode=") + 6, 4, "4750");
  EXPECT_EQ(read_file(dir / "LOG"),
            "#mtree\n" + dir_line(s, ".", target_root) + dir_line(s + "/usr", "./usr", target_root) +
                dir_line(s + "/usr/libexec", "./usr/libexec", target_root) + helper_line +
                file_line(s + "/usr/libexec/data", "./usr/libexec/data",
                          {"_pkg", 4001, "_pkg", 4002}));
  EXPECT_EQ(mode_of(s + "/usr/libexec/helper"), geteuid() == 0 ? 0750u : 04750u);

  // A name the files lack is refused, whatever this system knows.
  std::string before = read_file(dir / "LOG");
  r = run(with({"-o", "root", "data", "stage/other"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: invalid user 'root'\n");
  r = run(with({"-g", "root", "data", "stage/other"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: invalid group 'root'\n");
  // Files that cannot be read stop the run before anything is installed.
  r = run({"--unprivileged", "--accounts-from=nowhere", "--record=LOG", "--record-root=stage",
           "data", "stage/other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot open 'nowhere/passwd': No such file or directory\n");
  EXPECT_FALSE(exists(s + "/other"));
  EXPECT_EQ(read_file(dir / "LOG"), before);
}

// Without --unprivileged the numbers found there are the ones applied: root
// building an image for a system whose IDs are not this one's.
TEST_F(Record, AccountsFromAsRootAppliesTheirNumbers) {
  SKIP_UNLESS_ROOT("to give files to other users");
  ASSERT_EQ(mkdir((dir / "etc").c_str(), 0755), 0);
  write_file(dir / "etc/passwd", "_pkg:x:4001:4002::/:/bin/false\n");
  write_file(dir / "etc/group", "wheel:x:4010:\n");
  run_result r = run({"--accounts-from=etc", "--record=LOG", "--record-root=stage", "-o", "_pkg",
                      "-g", "wheel", "-m", "640", "data", "stage/data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st = status_of(dir / "stage/data");
  EXPECT_EQ(st.st_uid, 4001u);
  EXPECT_EQ(st.st_gid, 4010u);
  // The root's IDs have no name in these files: numbers alone.
  std::string s = dir / "stage";
  struct stat root = status_of(s);
  EXPECT_EQ(read_file(dir / "LOG"),
            "#mtree\n" + dir_line(s, ".", {"", root.st_uid, "", root.st_gid}) +
                file_line(s + "/data", "./data", {"_pkg", 4001, "wheel", 4010}));
}

// Split at runs of blanks.
std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  for (size_t at = line.find_first_not_of(' '); at != std::string::npos;
       at = line.find_first_not_of(' ', at)) {
    size_t end = line.find(' ', at);
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// The archiver takes a user or group without a name by its number, and a
// name taken as given (after a warning) by its name. Had the number been
// written as a name, the archive would hold user 0 instead.
TEST_F(Record, NumbersAndUncheckedNamesReachTheArchive) {
  if (access("/usr/bin/bsdtar", X_OK) != 0)
    GTEST_SKIP() << "needs bsdtar (Debian: libarchive-tools)";
  if (getpwuid(4242) || getgrgid(4343))
    GTEST_SKIP() << "user 4242 or group 4343 has a name here";
  const char *unknown = "no-such-name-kestrel";
  if (getpwnam(unknown) || getgrnam(unknown))
    GTEST_SKIP() << "a user or group is named " << unknown;
  run_result r = run({"--unprivileged", "--record=LOG", "--record-root=stage", "-o", "4242", "-g",
                      "4343", "-m", "644", "data", "stage/numbered"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"--unprivileged", "--record=LOG", "--record-root=stage", "-o", unknown, "-g", unknown,
           "-m", "644", "data", "stage/named"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "install: warning: user 'no-such-name-kestrel' is not known here; recorded as given\n"
            "install: warning: group 'no-such-name-kestrel' is not known here; recorded as "
            "given\n");
  std::string s = dir / "stage";
  std::string log = read_file(dir / "LOG");
  EXPECT_NE(log.find(file_line(s + "/numbered", "./numbered", {"", 4242, "", 4343})),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(file_line(s + "/named", "./named", {unknown, static_cast<uid_t>(-1), unknown,
                                                         static_cast<gid_t>(-1)})),
            std::string::npos)
      << log;

  run_options in_stage;
  in_stage.cwd = s;
  run_result tar = run_program("/usr/bin/bsdtar", {"-cf", dir / "pkg.tar", "@" + dir / "LOG"},
                               in_stage);
  ASSERT_EQ(tar.status, 0) << tar.err;
  // Owner and group as listed by name (a number where there is none), then
  // by number.
  std::string owners;
  for (bool numeric : {false, true}) {
    std::vector<std::string> args = {"-tvf", dir / "pkg.tar"};
    if (numeric)
      args.push_back("--numeric-owner");
    tar = run_program("/usr/bin/bsdtar", args);
    ASSERT_EQ(tar.status, 0) << tar.err;
    for (size_t at = 0, end; at < tar.out.size(); at = end + 1) {
      end = tar.out.find('\n', at);
      std::vector<std::string> words = words_of(tar.out.substr(at, end - at));
      ASSERT_GE(words.size(), 9u) << tar.out;
      if (words.back() != "./")
        owners += words.back() + " " + words[2] + ":" + words[3] + "\n";
    }
  }
  EXPECT_EQ(owners,
            "./numbered 4242:4343\n./named no-such-name-kestrel:no-such-name-kestrel\n"
            "./numbered 4242:4343\n./named 0:0\n");
}

// -d of a directory that exists records it again; readers of the listing
// take the last line for a name, so a changed mode wins.
TEST_F(Record, DirectoryMadeAgainIsRecordedAgain) {
  for (const char *mode : {"755", "755", "700"}) {
    run_result r = run({"--record=LOG", "--record-root=stage", "-d", "-m", mode, "stage/d"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string s = dir / "stage";
  std::string line = dir_line(s + "/d", "./d", me);
  std::string first = line;
  first.replace(first.find("mode=0700"), 9, "mode=0755");
  EXPECT_EQ(read_file(dir / "LOG"), "#mtree\n" + dir_line(s, ".", me) + first + first + line);
  if (access("/usr/bin/bsdtar", X_OK) != 0)
    GTEST_SKIP() << "needs bsdtar (Debian: libarchive-tools) to read the listing back";
  run_options in_stage;
  in_stage.cwd = s;
  run_result tar = run_program("/usr/bin/bsdtar", {"-cf", dir / "pkg.tar", "@" + dir / "LOG"},
                               in_stage);
  ASSERT_EQ(tar.status, 0) << tar.err;
  tar = run_program("/usr/bin/bsdtar", {"-tvf", dir / "pkg.tar", "./d"});
  ASSERT_EQ(tar.status, 0) << tar.err;
  EXPECT_EQ(tar.out.rfind("drwx------ ", 0), 0u) << tar.out;
  EXPECT_EQ(std::count(tar.out.begin(), tar.out.end(), '\n'), 1) << tar.out;
}

// scripts/complete-record adds what other programs made after install (a
// link, a directory) and records again what they changed (a rewritten,
// chmod-ed file), and nothing else: not a name that bsdtar escapes where
// install does not ('='), not the record itself inside the tree.
TEST_F(Record, CompletedWithWhatOtherProgramsDid) {
  if (access("/usr/bin/bsdtar", X_OK) != 0)
    GTEST_SKIP() << "needs bsdtar (Debian: libarchive-tools)";
  const std::vector<std::string> recording = {"--record=stage/METALOG", "--record-root=stage",
                                              "-m", "644"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), recording.begin(), recording.end());
    return args;
  };
  run_result r = run(with({"-D", "data", "stage/lib/a=b"}));
  EXPECT_EQ(r.status, 0) << r.err;
  r = run(with({"data", "stage/lib/libx.a"}));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string s = dir / "stage";
  ASSERT_EQ(symlink("libx.a", (s + "/lib/libx so").c_str()), 0);
  write_file(s + "/lib/libx.a", "rewritten by ranlib\n", 0600);
  ASSERT_EQ(mkdir((s + "/share").c_str(), 0755), 0);
  std::string recorded = read_file(s + "/METALOG");

  std::string script = KESTREL_SOURCE_DIR "/scripts/complete-record";
  run_result completed = run_program("/bin/sh", {script, s + "/METALOG", s}, in_dir(dir.path()));
  EXPECT_EQ(completed.status, 0) << completed.err;
  EXPECT_EQ(completed.err, "");
  // bsdtar lists a directory's entries in the order it reads them.
  std::string added = read_file(s + "/METALOG").substr(recorded.size());
  std::string link = "./lib/libx\\040so type=link" + me.keywords() + " mode=0777 link=libx.a\n";
  std::string file = file_line(s + "/lib/libx.a", "./lib/libx.a", me);
  std::string share = dir_line(s + "/share", "./share", me);
  EXPECT_EQ(added.size(), link.size() + file.size() + share.size()) << added;
  for (const std::string &line : {link, file, share})
    EXPECT_NE(added.find(line), std::string::npos) << line << "in\n" << added;

  // Nothing more the second time; a recorded entry gone is named.
  std::string whole = read_file(s + "/METALOG");
  completed = run_program("/bin/sh", {script, s + "/METALOG", s}, in_dir(dir.path()));
  EXPECT_EQ(completed.status, 0) << completed.err;
  EXPECT_EQ(read_file(s + "/METALOG"), whole);
  ASSERT_EQ(unlink((s + "/lib/a=b").c_str()), 0);
  completed = run_program("/bin/sh", {script, "stage/METALOG", "stage"}, in_dir(dir.path()));
  EXPECT_EQ(completed.status, 1);
  EXPECT_EQ(completed.err, "complete-record: ./lib/a=b is recorded but missing\n");
  EXPECT_EQ(read_file(s + "/METALOG"), whole);
}

// --unprivileged leaves the file the running user's while the record names
// the owner and group asked for (else root's). As root a set-user-ID
// (set-group-ID) bit stays on disk only where the actual owner (group) is
// the recorded one, else root would hold a set-ID copy of bytes meant to
// run as someone else; another user's run can only make set-ID files of its
// own and keeps the bits. The record keeps the mode asked for.
TEST_F(Record, UnprivilegedKeepsSetIdBitsOnlyForTheRecordedOwnerOrAnotherUser) {
  SKIP_UNLESS_ROOT("to make files that root owns and to drop to nobody");
  if (getegid() != 0)
    GTEST_SKIP() << "needs the effective group root";
  dir.hand_to(nobody_uid, nobody_gid);
  ASSERT_EQ(chown((dir / "stage").c_str(), nobody_uid, nobody_gid), 0);
  std::string nobody = user_name(nobody_uid), nogroup = group_name(nobody_gid);
  std::string root = user_name(0), root_group = group_name(0);
  struct set_id_case {
    bool as_nobody;
    const char *mode;
    const char *owner;  // "" for no -o
    const char *group;  // "" for no -g
    mode_t on_disk;
  };
  const set_id_case cases[] = {
      // Root's run, recorded as root:root, which the file is.
      {false, "4755", "", "", 04755},
      {false, "6755", "", "", 06755},
      {false, "4755", "root", "", 04755},
      {false, "6755", "root", "root", 06755},
      // Recorded for another user or group: that bit goes.
      {false, "4755", "nobody", "", 0755},
      {false, "2755", "", "nogroup", 0755},
      {false, "6755", "nobody", "nogroup", 0755},
      {false, "6755", "root", "nogroup", 04755},
      {false, "6755", "nobody", "root", 02755},
      // Only the other bit's owner differs.
      {false, "2755", "nobody", "", 02755},
      {false, "4755", "", "nogroup", 04755},
      // nobody's run: its own file keeps what it asked for.
      {true, "6755", "root", "root", 06755},
      {true, "2755", "", "nogroup", 02755},
      {true, "4755", "nobody", "", 04755},
  };
  int n = 0;
  for (const set_id_case &c : cases) {
    std::string owner = std::string(c.owner) == "nobody" ? nobody : c.owner;
    std::string group = std::string(c.group) == "nogroup" ? nogroup : c.group;
    SCOPED_TRACE(std::string(c.as_nobody ? "as nobody" : "as root") + ": -m " + c.mode +
                 " -o " + owner + " -g " + group);
    std::string name = "prog" + std::to_string(n++);
    std::vector<std::string> args = {"--unprivileged", "--record=LOG", "--record-root=stage",
                                     "-m", c.mode};
    if (!owner.empty())
      args.insert(args.end(), {"-o", owner});
    if (!group.empty())
      args.insert(args.end(), {"-g", group});
    args.insert(args.end(), {"prog", "stage/" + name});
    ASSERT_EQ(unlink((dir / "LOG").c_str()) == 0 || errno == ENOENT, true);
    run_options options;
    if (c.as_nobody) {
      options.uid = nobody_uid;
      options.gid = nobody_gid;
    }
    run_result r = run(args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string path = dir / "stage/" + name;
    struct stat st = status_of(path);
    EXPECT_EQ(st.st_uid, c.as_nobody ? static_cast<uid_t>(nobody_uid) : 0u);
    EXPECT_EQ(st.st_gid, c.as_nobody ? static_cast<gid_t>(nobody_gid) : 0u);
    EXPECT_EQ(st.st_mode & 07777, c.on_disk);
    std::string line = read_file(dir / "LOG");
    // Named owners are recorded by name and number; none asked is root's.
    recorded_owner recorded = owner_of_ids(owner.empty() || owner == root ? 0 : nobody_uid,
                                           group.empty() || group == root_group ? 0 : nobody_gid);
    std::string expected = file_line(path, "./" + name, recorded);
    expected.replace(expected.find(" mode=") + 6, 4, c.mode);
    EXPECT_EQ(line.substr(line.find('\n', line.find('\n') + 1) + 1), expected);
  }
}

// --sync: the file's data before it takes its name, then its directory.
TEST_F(Record, SyncPutsTheFileThenItsNameOnStableStorage) {
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs strace";
  run_options options;
  options.cwd = dir.path();
  run_result r = run_program("/usr/bin/strace",
                             {"-qq", "-e", "trace=fsync,fdatasync,linkat,renameat,renameat2",
                              "-o", dir / "calls", bin_path("install"), "--sync", "data",
                              "stage/d"},
                             options);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string calls = read_file(dir / "calls");
  size_t file_sync = calls.find("fsync(");
  size_t placed = calls.find("linkat(");
  size_t dir_sync = calls.find("fsync(", placed);
  EXPECT_NE(file_sync, std::string::npos) << calls;
  EXPECT_LT(file_sync, placed) << calls;
  EXPECT_NE(dir_sync, std::string::npos) << calls;
  // Without --sync, nothing is synced.
  r = run_program("/usr/bin/strace",
                  {"-qq", "-e", "trace=fsync,fdatasync", "-o", dir / "calls", bin_path("install"),
                   "data", "stage/e"},
                  options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "calls"), "");
  // With a record: the record too, after its last line and before its close.
  r = run_program("/usr/bin/strace",
                  {"-qq", "-e", "trace=openat,write,fsync,close", "-o", dir / "calls",
                   bin_path("install"), "--sync", "--record=LOG", "data", "stage/f"},
                  options);
  EXPECT_EQ(r.status, 0) << r.err;
  calls = read_file(dir / "calls");
  size_t opened = calls.find("\"LOG\"");
  ASSERT_NE(opened, std::string::npos) << calls;
  size_t result = calls.find(" = ", opened);
  ASSERT_NE(result, std::string::npos) << calls;
  std::string fd = std::to_string(atoi(calls.c_str() + result + 3));
  size_t last_line = calls.rfind("write(" + fd + ",");
  size_t record_sync = calls.find("fsync(" + fd + ")");
  size_t record_close = calls.find("close(" + fd + ")", result);
  EXPECT_NE(last_line, std::string::npos) << calls;
  EXPECT_NE(record_sync, std::string::npos) << calls;
  EXPECT_LT(last_line, record_sync) << calls;
  EXPECT_LT(record_sync, record_close) << calls;
}


// An ordinary user's run follows links and takes a file with other names as
// it always has.
TEST_F(RecordName, AsAnOrdinaryUserAnyRegularFile) {
  SKIP_UNLESS_ROOT("to plant names as root and to drop to nobody");
  const std::vector<name_case> cases = {
      {"a link to the user's own file: followed",
       [](const planted &p) {
         nobody_file(p.stage + "/own", "#mtree\n");
         nobody_link(p.stage + "/own", p.stage + "/METALOG");
       },
       "STAGE/METALOG", nullptr},
      {"a second name of the user's own file",
       [](const planted &p) {
         nobody_file(p.stage + "/own", "#mtree\n");
         ASSERT_EQ(link((p.stage + "/own").c_str(), (p.stage + "/METALOG").c_str()), 0);
       },
       "STAGE/METALOG", nullptr},
      {"a link to root's file: the system refuses it",
       [](const planted &p) { nobody_link(p.victim, p.stage + "/METALOG"); },
       "STAGE/METALOG", "Permission denied"},
  };
  run_cases(with_other_kinds(cases), true);
}

// Whoever runs the tests, as that user.
TEST_F(RecordName, NoRegularFileIsRefusedForTheUserWhoRuns) {
  run_cases(with_other_kinds({}), false);
}

}
}
