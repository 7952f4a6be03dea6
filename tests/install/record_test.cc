// install --record, --record-root, --unprivileged and --sync as a packager
// uses them: the listing's lines byte for byte, names that come back
// through an archiver whatever their bytes, a name outside the root, a
// record that cannot be written, and owners recorded but not applied.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sha256.h"
#include "tests/install/install_test_support.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

std::string sha256_of(const std::string &data) {
  sha256 h;
  h.update(data.data(), data.size());
  char hex[65];
  h.finish_hex(hex);
  return hex;
}

std::string user_name(uid_t uid) {
  const struct passwd *pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

std::string group_name(gid_t gid) {
  const struct group *gr = getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

// The line install must write for the file at path, recorded as name.
std::string file_line(const std::string &path, const std::string &name, const std::string &user,
                      const std::string &group) {
  struct stat st = status_of(path);
  char numbers[128];
  snprintf(numbers, sizeof numbers, " mode=%04o size=%jd time=%jd.%09ld sha256digest=",
           static_cast<unsigned>(st.st_mode & 07777), static_cast<intmax_t>(st.st_size),
           static_cast<intmax_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return name + " type=file uname=" + user + " gname=" + group + numbers +
         sha256_of(read_file(path)) + "\n";
}

std::string dir_line(const std::string &path, const std::string &name, const std::string &user,
                     const std::string &group) {
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(mode_of(path)));
  return name + " type=dir uname=" + user + " gname=" + group + " mode=" + mode + "\n";
}

class Record : public ::testing::Test {
protected:
  void SetUp() override {
    write_file(dir / "prog", "#!/bin/sh\necho prog\n", 0755);
    write_file(dir / "data", "some data\n", 0644);
    ASSERT_EQ(mkdir((dir / "stage").c_str(), 0755), 0);
    me = user_name(geteuid());
    my_group = group_name(getegid());
  }
  run_result run(const std::vector<std::string> &args, run_options options = {}) {
    if (options.cwd.empty())
      options.cwd = dir.path();
    return run_install(args, options);
  }
  temp_dir dir;
  std::string me, my_group;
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
            "#mtree\n" + dir_line(s, ".", me, my_group) +
                dir_line(s + "/usr", "./usr", me, my_group) +
                dir_line(s + "/usr/bin", "./usr/bin", me, my_group) +
                file_line(s + "/usr/bin/data", "./usr/bin/data", me, my_group) +
                file_line(s + "/usr/bin/prog", "./usr/bin/prog", me, my_group) +
                dir_line(s + "/usr/share", "./usr/share", me, my_group) +
                dir_line(s + "/usr/share/x", "./usr/share/x", me, my_group) +
                file_line(s + "/usr/share/x/data", "./usr/share/x/data", me, my_group));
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
  std::string lines = "#mtree\n" + dir_line(s, ".", me, my_group);
  for (const char *name : {"d/x1", "d/x2", "d/x3", "e", "e/y1", "e/y2"}) {
    EXPECT_EQ(mode_of(s + "/" + name), 0755u) << name;
    lines += dir_line(s + "/" + name, std::string("./") + name, me, my_group);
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
  r = run({"--record=LOG", "--record-root=stage", "data", "stage/../elsewhere/data"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: 'stage/../elsewhere/data' is outside the record root 'stage'\n");
  EXPECT_EQ(entries_of(dir / "elsewhere"), std::vector<std::string>{});
  EXPECT_EQ(read_file(dir / "LOG"), "");
}

TEST_F(Record, RecordThatCannotBeWritten) {
  run_result r = run({"--record=missing/LOG", "data", "stage/d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot open 'missing/LOG': No such file or directory\n");
  EXPECT_FALSE(exists(dir / "stage/d"));
  // A write that fails after the file is in place: the file stays.
  r = run({"--record=/dev/full", "data", "stage/d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: error writing '/dev/full': No space left on device\n");
  EXPECT_EQ(read_file(dir / "stage/d"), "some data\n");
}

// Names with every kind of byte come back exactly through an archiver that
// reads the listing.
TEST_F(Record, AwkwardNamesComeBackThroughAnArchiver) {
  if (access("/usr/bin/bsdtar", X_OK) != 0)
    GTEST_SKIP() << "needs bsdtar (Debian: libarchive-tools)";
  const std::vector<std::string> names = {"with space", "new\nline", "back\\slash", "hash#",
                                          "bad\xff\xfeutf8", "tab\tand=equals"};
  for (const std::string &name : names) {
    run_result r = run({"--record=LOG", "--record-root=stage", "-m", "0640", "data",
                        "stage/" + name});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  run_options in_stage;
  in_stage.cwd = dir / "stage";
  run_result tar = run_program("/usr/bin/bsdtar", {"-cf", dir / "pkg.tar", "@" + dir / "LOG"},
                               in_stage);
  ASSERT_EQ(tar.status, 0) << tar.err;
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  run_options in_out;
  in_out.cwd = dir / "out";
  tar = run_program("/usr/bin/bsdtar", {"-xf", dir / "pkg.tar"}, in_out);
  ASSERT_EQ(tar.status, 0) << tar.err;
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
  std::string root = user_name(0), root_group = group_name(0);
  std::string s = dir / "stage";
  EXPECT_EQ(read_file(dir / "LOG"),
            "#mtree\n" + dir_line(s, ".", root, root_group) +
                file_line(s + "/su-prog", "./su-prog", root, root_group) +
                dir_line(s + "/private", "./private", root, root_group) +
                file_line(s + "/data", "./data", root, root_group));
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
    std::string expected = file_line(path, "./" + name, owner.empty() ? root : owner,
                                     group.empty() ? root_group : group);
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
}

}
}
