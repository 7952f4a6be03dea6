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
class AutotoolsPackage : public Autotools {};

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
  SKIP_UNLESS_ROOT("to stage as nobody and to install as root");
  for (const char *tool : {"bsdtar", "mtree"})
    if (!have_tool(tool))
      GTEST_SKIP() << "needs bsdtar (libarchive-tools) and mtree (mtree-netbsd): no " << tool;
  write_file(project + "/Makefile.am", package_makefile_am);
  shell("autoreconf -i >autoreconf.log 2>&1 || { cat autoreconf.log; exit 1; }");
  ASSERT_EQ(unlink((project + "/build-aux/install-sh").c_str()), 0);
  write_file(project + "/build-aux/install-sh", stand_in_body, 0755);
  std::string ours = reachable_copy(bin_path("install"));
  shell("./configure --prefix=/usr INSTALL='" + ours + " -c' >configure.log 2>&1 || "
        "{ cat config.log; exit 1; }");
  shell("make >make.log 2>&1 || { cat make.log; exit 1; }");

  // Everyone may pass through; the project and the stages are nobody's.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  shell("chown -R " + std::to_string(nobody_uid) + ":" + std::to_string(nobody_gid) + " .");
  auto as_nobody = [&](const std::string &command) { return shell(command, true); };
  auto staged_install = [&](const std::string &stage, const std::string &jobs) {
    ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
    ASSERT_EQ(chown(stage.c_str(), nobody_uid, nobody_gid), 0);
    std::string recording = ours + " --unprivileged --record=" + stage + "/METALOG --record-root=" +
                            stage;
    as_nobody("make " + jobs + " install DESTDIR=" + stage + " INSTALL='" + recording +
              " -c' install_sh='" + recording + "' MKDIR_P='" + recording + " -d' " +
              "mkinstalldirs='" + recording + " -d' >staged.log 2>&1 || { cat staged.log; exit 1; }");
  };
  std::string stage = dir / "stage";
  staged_install(stage, "");
  // The archive goes where nobody may write: the project.
  std::string archive = project + "/pkg.tar";
  as_nobody("cd " + stage + " && bsdtar -cf " + archive + " @METALOG");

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
  std::string unpacked = dir / "unpacked", rooted = dir / "rooted";
  ASSERT_EQ(mkdir(unpacked.c_str(), 0755), 0);
  shell("bsdtar -xpf " + archive + " -C " + unpacked);
  shell("make install DESTDIR=" + rooted + " INSTALL='" + ours + " -c' MKDIR_P='" + ours +
        " -d' >rooted.log 2>&1 || { cat rooted.log; exit 1; }");
  run_result files = shell("cd " + rooted + " && find . -mindepth 1 | LC_ALL=C sort");
  run_result unpacked_files = shell("cd " + unpacked + " && find . -mindepth 1 | LC_ALL=C sort");
  EXPECT_EQ(unpacked_files.out, files.out);
  for (size_t at = 0, end; at < files.out.size(); at = end + 1) {
    end = files.out.find('\n', at);
    std::string name = files.out.substr(at + 1, end - at - 1);
    struct stat want = status_of(rooted + name), got = status_of(unpacked + name);
    EXPECT_EQ(got.st_mode, want.st_mode) << name;
    EXPECT_EQ(got.st_uid, want.st_uid) << name;
    EXPECT_EQ(got.st_gid, want.st_gid) << name;
    if (S_ISREG(want.st_mode)) {
      EXPECT_TRUE(read_file(unpacked + name) == read_file(rooted + name)) << name << " differs";
    }
  }
  EXPECT_EQ(status_of(unpacked + "/usr/bin/kdemo-su").st_mode & 07777, 04755u);

  // mtree finds the staged files as recorded: owners differ (they were
  // only recorded), nothing else.
  run_options mtree_options;
  mtree_options.uid = nobody_uid;
  mtree_options.gid = nobody_gid;
  run_result mtree = run_program("/usr/bin/mtree", {"-f", stage + "/METALOG", "-p", stage},
                                 mtree_options);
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

}
}
