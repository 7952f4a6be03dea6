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

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"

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

  // Runs a shell command in the project with the guarded search path; the
  // result's output is kept for failure messages.
  run_result shell(const std::string &command) {
    run_options options;
    options.cwd = project;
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
