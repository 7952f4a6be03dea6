// A real generated build installs itself with build/bin/install: a small
// autotools project (a program, a libtool library, a header, a data file and
// a manual page) made by the test, configured, built, and installed with
// "make install" and "make install-strip" into staging directories.
//
// The installer script that the generators copy into a project is an
// installer of its own: it is removed before anything runs, and a stand-in
// that only records that it was called takes its place (configure insists on
// finding the file). A second stand-in named "install" comes first on the
// search path, so nothing can reach another installer by name either.
#include <sys/stat.h>
#include <unistd.h>

#include <ftw.h>
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

bool have_tool(const char *name) {
  return access((std::string("/usr/bin/") + name).c_str(), X_OK) == 0;
}

const char configure_ac[] = R"(AC_INIT([kdemo], [1.0])
AC_CONFIG_AUX_DIR([build-aux])
AC_CONFIG_MACRO_DIRS([m4])
AM_INIT_AUTOMAKE([foreign -Wall])
AC_PROG_CC
AM_PROG_AR
LT_INIT
AC_CONFIG_FILES([Makefile])
AC_OUTPUT
)";

const char makefile_am[] = R"(ACLOCAL_AMFLAGS = -I m4
lib_LTLIBRARIES = libkdemo.la
libkdemo_la_SOURCES = lib.c
include_HEADERS = kdemo.h
bin_PROGRAMS = kdemo
kdemo_SOURCES = main.c
kdemo_LDADD = libkdemo.la
dist_pkgdata_DATA = greeting.txt
dist_man_MANS = kdemo.1
)";

const char lib_c[] = R"(#include "kdemo.h"
__attribute__((noinline, used)) static int kdemo_static_helper(int x) { return x + 1; }
int kdemo_answer(void) { return kdemo_static_helper(41); }
)";

const char main_c[] = R"(#include <stdio.h>
#include "kdemo.h"
__attribute__((noinline, used)) static int kdemo_static_main_helper(void) { return kdemo_answer(); }
int main(void) { printf("answer %d\n", kdemo_static_main_helper()); return 0; }
)";

// Every directory below root, and the mode it has.
std::vector<std::pair<std::string, mode_t>> *found_dirs;
int note_dir(const char *path, const struct stat *st, int type, FTW *) {
  if (type == FTW_D)
    found_dirs->emplace_back(path, st->st_mode & 07777);
  return 0;
}

class Autotools : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *tool : {"autoreconf", "automake", "libtoolize", "make", "cc", "nm"})
      if (!have_tool(tool))
        GTEST_SKIP() << "needs autoconf, automake, libtool, make, a C compiler and nm: no "
                     << tool;
    project = dir / "kdemo";
    ASSERT_EQ(mkdir(project.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "guard").c_str(), 0755), 0);
    write_file(project + "/configure.ac", configure_ac);
    write_file(project + "/Makefile.am", makefile_am);
    write_file(project + "/lib.c", lib_c);
    write_file(project + "/main.c", main_c);
    write_file(project + "/kdemo.h", "int kdemo_answer(void);\n");
    write_file(project + "/greeting.txt", "hello\n");
    write_file(project + "/kdemo.1", ".TH KDEMO 1\n.SH NAME\nkdemo \\- demo\n");
    std::string stand_in = "#!/bin/sh\necho \"$0 $*\" >>" + dir / "other-installer-ran" +
                           "\nexit 99\n";
    write_file(dir / "guard/install", stand_in, 0755);
    stand_in_body = stand_in;
  }

  // Runs a shell command in the project with the guarded search path, as
  // this process's user or, with as_nobody, as nobody; the result's output
  // is kept for failure messages.
  run_result shell(const std::string &command, bool as_nobody = false) {
    run_options options;
    options.cwd = project;
    if (as_nobody) {
      options.uid = nobody_uid;
      options.gid = nobody_gid;
    }
    options.env = {"LC_ALL=C", "PATH=" + dir / "guard" + ":/usr/bin:/bin", "HOME=" + dir.path()};
    // Generating and configuring the project takes seconds, more on a
    // loaded machine; still well inside the test's own limit.
    options.time_limit = std::chrono::seconds(50);
    run_result r = run_program("/bin/sh", {"-c", command}, options);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    return r;
  }

  void expect_installed_tree(const std::string &stage, bool stripped) {
    std::string prefix = stage + "/usr";
    struct file_case {
      std::string name;
      mode_t mode;
    };
    const file_case files[] = {
        {"bin/kdemo", 0755},
        {"lib/libkdemo.so.0.0.0", 0755},
        // libtool installs it with the default mode.
        {"lib/libkdemo.la", 0755},
        {"lib/libkdemo.a", 0644},
        {"include/kdemo.h", 0644},
        {"share/kdemo/greeting.txt", 0644},
        {"share/man/man1/kdemo.1", 0644},
    };
    for (const file_case &f : files) {
      struct stat st = status_of(prefix + "/" + f.name);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << f.name;
      EXPECT_EQ(st.st_mode & 07777, f.mode) << stage << " " << f.name;
      EXPECT_EQ(st.st_uid, getuid()) << f.name;
    }
    EXPECT_EQ(read_file(prefix + "/share/kdemo/greeting.txt"), "hello\n");
    EXPECT_EQ(read_file(prefix + "/include/kdemo.h"), "int kdemo_answer(void);\n");
    EXPECT_TRUE(S_ISLNK(status_of(prefix + "/lib/libkdemo.so").st_mode));

    // Made with install -d while make ran under umask 077.
    std::vector<std::pair<std::string, mode_t>> dirs;
    found_dirs = &dirs;
    nftw(prefix.c_str(), note_dir, 16, FTW_PHYS);
    EXPECT_GE(dirs.size(), 7u);
    for (const auto &[name, mode] : dirs)
      EXPECT_EQ(mode, 0755u) << name;

    run_result program = shell("LD_LIBRARY_PATH=" + prefix + "/lib " + prefix + "/bin/kdemo");
    EXPECT_EQ(program.out, "answer 42\n");

    for (const std::string &binary : {prefix + "/bin/kdemo", prefix + "/lib/libkdemo.so.0.0.0"}) {
      run_result symbols = shell("nm " + binary + " 2>&1 || true");
      bool has_local_symbols = symbols.out.find("kdemo_static_") != std::string::npos;
      EXPECT_EQ(has_local_symbols, !stripped) << binary << "\n" << symbols.out;
    }
  }

  temp_dir dir;
  std::string project;
  std::string stand_in_body;
};

TEST_F(Autotools, MakeInstallAndInstallStripUseOnlyThisInstaller) {
  shell("autoreconf -i >autoreconf.log 2>&1 || { cat autoreconf.log; exit 1; }");
  ASSERT_EQ(access((project + "/configure").c_str(), X_OK), 0);
  // Replaced unread; configure only checks that the file is there.
  ASSERT_EQ(unlink((project + "/build-aux/install-sh").c_str()), 0);
  write_file(project + "/build-aux/install-sh", stand_in_body, 0755);

  std::string ours = bin_path("install");
  std::string variables = "INSTALL='" + ours + " -c' install_sh='" + ours + "'";
  shell("./configure --prefix=/usr " + variables + " >configure.log 2>&1 || { cat config.log; exit 1; }");
  shell("make -j4 >make.log 2>&1 || { cat make.log; exit 1; }");
  // What the generated makefile would run otherwise, spelt out.
  std::string make_variables = variables + " INSTALL_STRIP_PROGRAM='" + ours + " -c -s'" +
                               " MKDIR_P='" + ours + " -d' mkinstalldirs='" + ours + " -d'";
  shell("umask 077; make install DESTDIR=" + dir / "stage" + " " + make_variables +
        " >install.log 2>&1 || { cat install.log; exit 1; }");
  shell("umask 077; make install-strip DESTDIR=" + dir / "stripped" + " " + make_variables +
        " >strip.log 2>&1 || { cat strip.log; exit 1; }");

  EXPECT_FALSE(exists(dir / "other-installer-ran")) << read_file(dir / "other-installer-ran");
  // The makefile really names this program.
  std::string log = read_file(project + "/install.log");
  EXPECT_NE(log.find(ours + " -c"), std::string::npos) << log;
  log = read_file(project + "/strip.log");
  EXPECT_NE(log.find(ours + " -c -s"), std::string::npos) << log;

  expect_installed_tree(dir / "stage", false);
  expect_installed_tree(dir / "stripped", true);
}

}
}

namespace kestrel::testing {
namespace {

// A package staged by an ordinary user with --unprivileged and --record,
// then archived from the listing: the archive holds what a root install
// would have made, set-user-ID program included, and mtree finds the staged
// files as recorded.
class AutotoolsPackage : public Autotools {
protected:
  void SetUp() override {
    Autotools::SetUp();
    if (IsSkipped())
      return;
    SKIP_UNLESS_ROOT("to stage as nobody and to install as root");
    for (const char *tool : {"bsdtar", "mtree"})
      if (!have_tool(tool))
        GTEST_SKIP() << "needs bsdtar (libarchive-tools) and mtree (mtree-netbsd): no " << tool;
    ours = reachable_copy(bin_path("install"));
  }

  // The project with this Makefile.am, generated, configured to use this
  // installer, built, and handed to nobody, who stages it.
  void build_project(const char *makefile) {
    write_file(project + "/Makefile.am", makefile);
    shell("autoreconf -i >autoreconf.log 2>&1 || { cat autoreconf.log; exit 1; }");
    ASSERT_EQ(unlink((project + "/build-aux/install-sh").c_str()), 0);
    write_file(project + "/build-aux/install-sh", stand_in_body, 0755);
    shell("./configure --prefix=/usr INSTALL='" + ours + " -c' >configure.log 2>&1 || "
          "{ cat config.log; exit 1; }");
    shell("make >make.log 2>&1 || { cat make.log; exit 1; }");
    // Everyone may pass through; the project and the stages are nobody's.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    shell("chown -R " + std::to_string(nobody_uid) + ":" + std::to_string(nobody_gid) + " .");
  }

  run_result as_nobody(const std::string &command) { return shell(command, true); }

  // make install by nobody into stage, recording into stage/METALOG.
  void staged_install(const std::string &stage, const std::string &jobs) {
    ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
    ASSERT_EQ(chown(stage.c_str(), nobody_uid, nobody_gid), 0);
    std::string recording = ours + " --unprivileged --record=" + stage + "/METALOG --record-root=" +
                            stage;
    as_nobody("make " + jobs + " install DESTDIR=" + stage + " INSTALL='" + recording +
              " -c' install_sh='" + recording + "' MKDIR_P='" + recording + " -d' " +
              "mkinstalldirs='" + recording + " -d' >staged.log 2>&1 || { cat staged.log; exit 1; }");
  }

  // Root's own make install into rooted.
  void rooted_install(const std::string &rooted) {
    shell("make install DESTDIR=" + rooted + " INSTALL='" + ours + " -c' MKDIR_P='" + ours +
          " -d' >rooted.log 2>&1 || { cat rooted.log; exit 1; }");
  }

  // The archive made from stage's listing, unpacked by root into unpacked.
  void archive_and_unpack(const std::string &stage, const std::string &archive,
                          const std::string &unpacked) {
    as_nobody("cd " + stage + " && bsdtar -cf " + archive + " @METALOG");
    ASSERT_EQ(mkdir(unpacked.c_str(), 0755), 0);
    shell("bsdtar -xpf " + archive + " -C " + unpacked);
  }

  // The same names, each of the same type, mode, owner and group, and the
  // same bytes or link target.
  void expect_same_tree(const std::string &got_tree, const std::string &want_tree) {
    run_result want_names = shell("cd " + want_tree + " && find . -mindepth 1 | LC_ALL=C sort");
    run_result got_names = shell("cd " + got_tree + " && find . -mindepth 1 | LC_ALL=C sort");
    EXPECT_EQ(got_names.out, want_names.out);
    const std::string &files = want_names.out;
    for (size_t at = 0, end; at < files.size(); at = end + 1) {
      end = files.find('\n', at);
      std::string name = files.substr(at + 1, end - at - 1);
      if (!exists(got_tree + name))
        continue;
      struct stat want = status_of(want_tree + name), got = status_of(got_tree + name);
      EXPECT_EQ(got.st_mode, want.st_mode) << name;
      EXPECT_EQ(got.st_uid, want.st_uid) << name;
      EXPECT_EQ(got.st_gid, want.st_gid) << name;
      if (S_ISREG(want.st_mode)) {
        EXPECT_TRUE(read_file(got_tree + name) == read_file(want_tree + name)) << name << " differs";
      }
      if (S_ISLNK(want.st_mode)) {
        EXPECT_EQ(link_target(got_tree + name), link_target(want_tree + name)) << name;
      }
    }
  }

  static std::string link_target(const std::string &name) {
    char target[4096];
    ssize_t n = readlink(name.c_str(), target, sizeof target);
    return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
  }

  // What mtree reports when it checks stage against its listing.
  run_result check_against_listing(const std::string &stage) {
    run_options mtree_options;
    mtree_options.uid = nobody_uid;
    mtree_options.gid = nobody_gid;
    return run_program("/usr/bin/mtree", {"-f", stage + "/METALOG", "-p", stage}, mtree_options);
  }

  std::string ours;
};

const char package_makefile_am[] = R"(ACLOCAL_AMFLAGS = -I m4
bin_PROGRAMS = kdemo
kdemo_SOURCES = main.c lib.c
include_HEADERS = kdemo.h
dist_pkgdata_DATA = greeting.txt
dist_man_MANS = kdemo.1
install-exec-hook:
	$(INSTALL) -o root -g root -m 4755 kdemo$(EXEEXT) $(DESTDIR)$(bindir)/kdemo-su
)";

TEST_F(AutotoolsPackage, StagedByAnOrdinaryUserArchivesAsRootWouldInstall) {
  build_project(package_makefile_am);
  std::string stage = dir / "stage";
  staged_install(stage, "");
  // The archive goes where nobody may write: the project.
  std::string archive = project + "/pkg.tar";
  std::string unpacked = dir / "unpacked", rooted = dir / "rooted";
  archive_and_unpack(stage, archive, unpacked);

  // The archive's listing: root's file, set-user-ID.
  run_result listing = shell("bsdtar -tvf " + archive);
  bool found = false;
  for (size_t at = 0, end; at < listing.out.size(); at = end + 1) {
    end = listing.out.find('\n', at);
    std::string line = listing.out.substr(at, end - at);
    if (line.find("usr/bin/kdemo-su") != std::string::npos) {
      found = true;
      EXPECT_EQ(line.rfind("-rwsr-xr-x", 0), 0u) << line;
      EXPECT_NE(line.find(" root "), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found) << listing.out;

  // Unpacked by root, it is what root's own install makes.
  rooted_install(rooted);
  expect_same_tree(unpacked, rooted);
  EXPECT_EQ(status_of(unpacked + "/usr/bin/kdemo-su").st_mode & 07777, 04755u);

  // mtree finds the staged files as recorded: owners differ (they were
  // only recorded), nothing else.
  run_result mtree = check_against_listing(stage);
  EXPECT_NE(mtree.out.find("user ("), std::string::npos) << "mtree compared nothing:\n"
                                                         << mtree.out << mtree.err;
  for (const char *difference : {"permissions", "size", "modification time", "sha256", "missing"})
    EXPECT_EQ(mtree.out.find(difference), std::string::npos) << difference << "\n" << mtree.out;

  // Eight jobs at once append to one listing: one well-formed line each.
  std::string parallel = dir / "parallel";
  staged_install(parallel, "-j8");
  std::string serial_log = read_file(stage + "/METALOG"), parallel_log = read_file(parallel + "/METALOG");
  auto names_of = [](const std::string &log) {
    std::vector<std::string> names;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
      end = log.find('\n', at);
      std::string line = log.substr(at, end - at);
      if (line == "#mtree")
        continue;
      EXPECT_TRUE(line.rfind("./", 0) == 0 || line.rfind(". ", 0) == 0) << line;
      EXPECT_TRUE(line.find(" type=file ") != std::string::npos ||
                  line.find(" type=dir ") != std::string::npos)
          << line;
      names.push_back(line.substr(0, line.find(' ')));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(parallel_log.rfind("#mtree\n", 0), 0u);
  EXPECT_EQ(names_of(parallel_log), names_of(serial_log));
}


// libtool makes the shared-library links with "ln -s", and runs chmod and
// ranlib on the archive after install has put it in place: the record lacks
// the links and keeps the archive's first line until scripts/complete-record
// completes it from the staged tree. The archive made from the completed
// record then extracts equal to a root "make install".
TEST_F(AutotoolsPackage, RecordCompletedAfterLibtoolArchivesAsRootWouldInstall) {
  build_project(makefile_am);
  std::string stage = dir / "stage";
  staged_install(stage, "");
  std::string recorded = read_file(stage + "/METALOG");
  for (const char *link : {"./usr/lib/libkdemo.so ", "./usr/lib/libkdemo.so.0 "})
    EXPECT_EQ(recorded.find(link), std::string::npos) << link << "\n" << recorded;
  run_result mtree = check_against_listing(stage);
  EXPECT_NE(mtree.out.find("libkdemo.so.0\n"), std::string::npos) << "no link unrecorded?\n"
                                                                   << mtree.out;

  // A copy nobody can read.
  std::string script = dir / "complete-record";
  write_file(script, read_file(KESTREL_SOURCE_DIR "/scripts/complete-record"), 0755);
  as_nobody("/bin/sh " + script + " --unprivileged " + stage + "/METALOG " + stage);
  std::string completed = read_file(stage + "/METALOG");
  ASSERT_TRUE(completed.starts_with(recorded)) << completed;
  std::string added = completed.substr(recorded.size());
  const struct passwd *root_user = getpwuid(0);
  const struct group *root_group = getgrgid(0);
  ASSERT_TRUE(root_user && root_group) << "user and group 0 have no names";
  std::string root = std::string(" uname=") + root_user->pw_name + " uid=0 gname=" +
                     root_group->gr_name + " gid=0";
  for (const char *link : {"./usr/lib/libkdemo.so", "./usr/lib/libkdemo.so.0"})
    EXPECT_NE(added.find(std::string(link) + " type=link" + root +
                         " mode=0777 link=libkdemo.so.0.0.0\n"),
              std::string::npos)
        << link << "\n" << added;
  // ranlib rewrote the archive after it was recorded.
  EXPECT_NE(added.find("./usr/lib/libkdemo.a type=file" + root + " mode=0644 "), std::string::npos)
      << added;
  // Run again, it finds nothing more to add.
  as_nobody("/bin/sh " + script + " --unprivileged " + stage + "/METALOG " + stage);
  EXPECT_EQ(read_file(stage + "/METALOG"), completed);

  // mtree now finds nothing unrecorded (but the listing itself) and
  // nothing changed; only the owners differ, being only recorded.
  mtree = check_against_listing(stage);
  EXPECT_EQ(mtree.status, 2) << mtree.out << mtree.err;
  for (const char *difference : {"permissions", "size", "modification time", "sha256", "missing",
                                 "link_ref", "type ("})
    EXPECT_EQ(mtree.out.find(difference), std::string::npos) << difference << "\n" << mtree.out;
  size_t extra = mtree.out.find("extra:");
  EXPECT_EQ(mtree.out.substr(extra, mtree.out.find('\n', extra) - extra), "extra: METALOG")
      << mtree.out;
  EXPECT_EQ(mtree.out.find("extra:", extra + 1), std::string::npos) << mtree.out;

  std::string unpacked = dir / "unpacked", rooted = dir / "rooted";
  archive_and_unpack(stage, project + "/pkg.tar", unpacked);
  rooted_install(rooted);
  EXPECT_TRUE(S_ISLNK(status_of(rooted + "/usr/lib/libkdemo.so").st_mode));
  expect_same_tree(unpacked, rooted);
}

}
}
