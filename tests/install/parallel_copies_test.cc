// Many files into one target directory with the copying threads on, against
// the same run with them off (KESTREL_INSTALL_THREADS=1): the same status,
// standard output and error byte for byte, and the same tree, for runs
// whose operands fail in the middle, name one destination twice, find it
// taken, or use the options that keep the plain run.
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"
#include "tests/support/faultfs_mount.h"
#include "tests/support/lines_of.h"
#include "tests/support/replace_all.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

// Enough files that the threads start (the threshold is 64).
constexpr int file_count = 150;

unsigned usable_cpus() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<unsigned>(CPU_COUNT(&cpus))
                                                        : 1;
}

// Content that differs in any byte differs here (FNV-1a, 64 bits).
std::string fingerprint(const std::string &data) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : data)
    hash = (hash ^ c) * 1099511628211ull;
  return std::to_string(hash);
}

// What a tree holds, entry by entry: name, kind, mode, owner, size, content
// (a link's target), and the modification time when it is asked for.
std::string describe_tree(const std::string &dir, bool with_times) {
  std::vector<std::string> names = entries_of(dir);
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string &name : names) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      out += name + " vanished\n";
      continue;
    }
    out += name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
           std::to_string(st.st_gid) + " " + std::to_string(st.st_size);
    if (with_times)
      out += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode))
      out += " " + fingerprint(read_file(path));
    out += "\n";
  }
  return out;
}

// The scratch tree a run starts from: src/f0 ... with a few planted
// oddities, out/ with what some cases put there first.
struct planted {
  bool missing = false;       // src/f40 named but absent
  bool directory = false;     // src/f41 a directory
  bool unreadable = false;    // src/f42 mode 0 (fails only for nobody)
  bool link = false;          // src/f43 a symbolic link to src/f0
  bool taken = false;         // out/f44 there already
  bool identical = false;     // out/f45 already a copy (for -C)
  bool second_dir = false;    // other/f46 also named: one destination twice
  bool empty = false;         // src/f47 empty
};

void lay_tree(const std::string &root, const planted &p) {
  mkdir((root + "/src").c_str(), 0755);
  mkdir((root + "/out").c_str(), 0755);
  for (int i = 0; i < file_count; i++) {
    std::string name = root + "/src/f" + std::to_string(i);
    if ((p.missing && i == 40) || (p.link && i == 43))
      continue;
    if (p.directory && i == 41) {
      mkdir(name.c_str(), 0755);
      continue;
    }
    // Sizes from a few bytes to past one page.
    write_file(name, std::string(static_cast<size_t>(1 + (i * 97) % 6000), char('a' + i % 26)) +
                         std::to_string(i),
               p.unreadable && i == 42 ? 0 : 0644);
    if (p.empty && i == 47)
      write_file(name, "");
    // The same times on both sides, for -p.
    struct timespec times[2] = {{1000000000, 5}, {1000000000, 7}};
    utimensat(AT_FDCWD, name.c_str(), times, 0);
  }
  if (p.link)
    symlink("f0", (root + "/src/f43").c_str());
  if (p.taken)
    write_file(root + "/out/f44", "old\n", 0600);
  if (p.identical)
    write_file(root + "/out/f45", read_file(root + "/src/f45"), 0755);
  if (p.second_dir) {
    mkdir((root + "/other").c_str(), 0755);
    write_file(root + "/other/f46", "the other f46\n");
  }
}

std::vector<std::string> sources(const planted &p) {
  std::vector<std::string> names;
  for (int i = 0; i < file_count; i++) {
    names.push_back("src/f" + std::to_string(i));
    if (p.second_dir && i == 100)
      names.push_back("other/f46");
  }
  return names;
}

struct comparison_case {
  const char *name;
  std::vector<std::string> options;  // before -t out
  planted tree;
  bool with_times = false;
};

struct one_run {
  run_result result;
  std::string tree;
  std::string record;
};

one_run run_in(const temp_dir &scratch, const char *side, const comparison_case &c,
               const char *threads, uid_t uid) {
  std::string root = scratch / side;
  mkdir(root.c_str(), 0755);
  lay_tree(root, c.tree);
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-t", "out"});
  std::vector<std::string> names = sources(c.tree);
  args.insert(args.end(), names.begin(), names.end());
  run_options options = in_dir(root);
  options.env.push_back(std::string("KESTREL_INSTALL_THREADS=") + threads);
  if (uid != static_cast<uid_t>(-1)) {
    if (chown(root.c_str(), uid, nobody_gid) != 0 ||
        chown((root + "/out").c_str(), uid, nobody_gid) != 0)
      ADD_FAILURE() << "cannot hand " << root << " over";
    options.uid = uid;
    options.gid = nobody_gid;
  }
  one_run run;
  run.result = run_install(args, options);
  run.tree = describe_tree(root + "/out", c.with_times);
  // The record names files by absolute name, and the times of new files
  // differ from one run to the other.
  if (exists(root + "/rec")) {
    run.record = read_file(root + "/rec");
    replace_all(run.record, root, "ROOT");
    run.record = std::regex_replace(run.record, std::regex(" time=[0-9.]+"), "");
  }
  return run;
}

void compare_runs(const comparison_case &c, uid_t uid = static_cast<uid_t>(-1)) {
  SCOPED_TRACE(c.name);
  temp_dir scratch;
  if (uid != static_cast<uid_t>(-1))
    scratch.hand_to(0, 0);
  one_run plain = run_in(scratch, "plain", c, "1", uid);
  one_run threaded = run_in(scratch, "threaded", c, "4", uid);
  EXPECT_EQ(threaded.result.status, plain.result.status);
  EXPECT_EQ(threaded.result.out, plain.result.out);
  EXPECT_EQ(threaded.result.err, plain.result.err);
  EXPECT_EQ(threaded.tree, plain.tree);
  EXPECT_EQ(threaded.record, plain.record);
}

class ParallelCopies : public ::testing::Test {
protected:
  void SetUp() override {
    if (usable_cpus() < 2)
      GTEST_SKIP() << "only one CPU usable: no copying threads start";
  }
};

TEST_F(ParallelCopies, OutputStatusAndTreeAsWithoutThreads) {
  planted failures{.missing = true, .directory = true, .link = true, .taken = true,
                   .second_dir = true, .empty = true};
  const std::vector<comparison_case> cases = {
      {"plain", {}, {}},
      {"verbose with a mode", {"-v", "-m", "0640"}, {}},
      {"failures in the middle, verbose", {"-v"}, failures},
      {"failures in the middle, quiet", {"-m", "0600"}, failures},
      {"set-ID mode", {"-v", "-m", "4755"}, failures},
      {"backups", {"-v", "-b"}, failures},
      {"numbered backups", {"-v", "--backup=numbered"}, failures},
      {"compare", {"-v", "-C"}, {.taken = true, .identical = true, .second_dir = true}},
      {"record", {"-v", "--record=rec"}, failures},
      {"kept times", {"-v", "-p"}, failures, true},
      {"debug", {"--debug"}, {.missing = true, .taken = true}},
  };
  for (const comparison_case &c : cases)
    compare_runs(c);
}

// Which runs start copying threads, seen with strace: a run whose options
// allow them makes more threads with KESTREL_INSTALL_THREADS=2 than with 1
// (one more, and a sanitizer's runtime may start its own beside the first);
// any other makes the same either way.
TEST_F(ParallelCopies, ThreadsStartOnlyWhereTheRunAllowsThem) {
  if (access("/usr/bin/strace", X_OK) != 0)
    GTEST_SKIP() << "needs strace";
  struct threads_case {
    const char *name;
    std::vector<std::string> options;
    bool threads;
  };
  const std::vector<threads_case> cases = {
      {"plain", {}, true},
      {"verbose with a mode", {"-v", "-m", "0640"}, true},
      {"record", {"--record=rec"}, true},
      {"backups", {"-b"}, false},
      {"compare", {"-C"}, false},
      {"kept times", {"-p"}, false},
      {"sync", {"--sync"}, false},
      {"set-ID mode", {"-m", "4755"}, false},
  };
  temp_dir scratch;
  auto clones = [&](const threads_case &c, const char *threads) {
    std::string root = scratch / (std::string(c.name) + " " + threads);
    mkdir(root.c_str(), 0755);
    lay_tree(root, {});
    std::vector<std::string> args = {"-f", "-qq", "-e", "trace=clone,clone3", "-o", "calls",
                                     bin_path("install")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-t", "out"});
    std::vector<std::string> names = sources({});
    args.insert(args.end(), names.begin(), names.end());
    run_options options = in_dir(root);
    options.env.push_back(std::string("KESTREL_INSTALL_THREADS=") + threads);
    run_result r = run_program("/usr/bin/strace", args, options);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(read_file(root + "/calls"));
    return std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
      return line.find("clone") != std::string::npos;
    });
  };
  for (const threads_case &c : cases) {
    SCOPED_TRACE(c.name);
    long one = clones(c, "1"), two = clones(c, "2");
    if (c.threads)
      EXPECT_GT(two, one);
    else
      EXPECT_EQ(two, one);
  }
}

TEST_F(ParallelCopies, UnreadableSourceAsWithoutThreads) {
  SKIP_UNLESS_ROOT("to drop to nobody, for whom a file of mode 0 is unreadable");
  compare_runs({"unreadable, verbose", {"-v"}, {.missing = true, .unreadable = true,
                                               .taken = true}},
               nobody_uid);
}

// The record on a disk whose writes fail after some dozens of lines, the
// files into an ordinary directory: the same message after the same
// operand, the same status, files and whole lines kept, with the threads
// as without them. The two sides' names are as long, so that their lines
// are too.
TEST_F(ParallelCopies, RecordFailingMidwayAsWithoutThreads) {
  fault_plan plan;
  plan.write_error_after = 6000;
  FAULTFS_OR_SKIP(fs, plan);
  temp_dir scratch;
  planted failures{.missing = true, .directory = true, .taken = true, .empty = true};
  auto run = [&](const char *side, const char *threads) {
    comparison_case c{"record failing", {"-v", "--record=" + *fs / side}, failures};
    one_run side_run = run_in(scratch, side, c, threads, static_cast<uid_t>(-1));
    std::string record = read_file(fs->backing() + "/" + side);
    replace_all(record, scratch / side, "ROOT");
    record = std::regex_replace(record, std::regex(" time=[0-9.]+"), "");
    const run_result &r = side_run.result;
    std::string err = r.err;
    replace_all(err, *fs / side, "RECORD");
    return std::to_string(r.status) + "\n" + r.out + "--\n" + err + "--\n" + side_run.tree +
           "--\n" + record;
  };
  std::string plain = run("ones", "1");
  std::string threaded = run("many", "4");
  EXPECT_EQ(threaded, plain);
  EXPECT_NE(plain.find("install: error writing 'RECORD': Input/output error\n"),
            std::string::npos)
      << plain;
  // Cut where the budget ran out, after some lines and before the last.
  EXPECT_NE(plain.find("ROOT/out/f1 "), std::string::npos) << plain;
  EXPECT_EQ(plain.find("ROOT/out/f149 "), std::string::npos) << plain;
}

// A source in the target directory, and a source that is an earlier
// operand's destination: the later operands read what the earlier made.
TEST_F(ParallelCopies, SourcesInTheTargetDirectory) {
  temp_dir scratch;
  std::string results[2];
  int statuses[2];
  const char *threads[] = {"1", "4"};
  for (int side = 0; side < 2; side++) {
    std::string root = scratch / threads[side];
    mkdir(root.c_str(), 0755);
    lay_tree(root, {});
    write_file(root + "/out/g0", "in the target\n");
    // out/link names nothing.
    symlink("none", (root + "/out/link").c_str());
    // ahead/f120-link names a destination a later operand makes: at its
    // turn the name is not there yet. The files before it replace
    // destinations that are there, which takes the time that lets copies
    // of later ones get ahead.
    mkdir((root + "/ahead").c_str(), 0755);
    symlink("../out/f120", (root + "/ahead/f120-link").c_str());
    for (int i = 0; i < 100; i++)
      write_file(root + "/out/f" + std::to_string(i), "old\n");
    std::vector<std::string> args = {"-v", "-t", "out"};
    for (int i = 0; i < 100; i++)
      args.push_back("src/f" + std::to_string(i));
    args.push_back("ahead/f120-link");
    for (int i = 100; i < file_count; i++)
      args.push_back("src/f" + std::to_string(i));
    args.insert(args.end(), {"out/link", "out/g0", "out/f7"});
    run_options options = in_dir(root);
    options.env.push_back(std::string("KESTREL_INSTALL_THREADS=") + threads[side]);
    run_result r = run_install(args, options);
    statuses[side] = r.status;
    results[side] = r.out + "--\n" + r.err + "--\n" + describe_tree(root + "/out", false);
  }
  EXPECT_EQ(statuses[1], statuses[0]);
  EXPECT_EQ(results[1], results[0]);
  EXPECT_NE(results[0].find("cannot stat 'out/link'"), std::string::npos) << results[0];
  EXPECT_NE(results[0].find("cannot stat 'ahead/f120-link'"), std::string::npos) << results[0];
}

// Many runs of many files with failures spread through them, each against
// the plain run's result: bounded to about a second.
TEST_F(ParallelCopies, StressAgainstThePlainRun) {
  temp_dir scratch;
  std::string root = scratch / "tree";
  mkdir(root.c_str(), 0755);
  mkdir((root + "/src").c_str(), 0755);
  std::vector<std::string> args = {"-v", "-t", "out"};
  constexpr int count = 1500;
  for (int i = 0; i < count; i++) {
    std::string name = "src/n" + std::to_string(i);
    if (i % 97 == 5)
      mkdir((root + "/" + name).c_str(), 0755);
    else if (i % 89 != 3)
      write_file(root + "/" + name, std::string(static_cast<size_t>(i % 3000), 'x') + name);
    args.push_back(name);
    if (i % 211 == 7)
      args.push_back(name);  // the same destination twice
  }
  run_options options = in_dir(root);
  auto run = [&](const char *threads) {
    std::string out = root + "/out";
    std::string command = "rm -rf " + out;
    EXPECT_EQ(system(command.c_str()), 0);
    mkdir(out.c_str(), 0755);
    write_file(out + "/n300", "there first\n");
    run_options o = options;
    o.env.push_back(std::string("KESTREL_INSTALL_THREADS=") + threads);
    run_result r = run_install(args, o);
    return std::to_string(r.status) + "\n" + r.out + "--\n" + r.err + "--\n" +
           describe_tree(out, false);
  };
  std::string plain = run("1");
  ASSERT_NE(plain.find("omitting directory"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  do {
    ASSERT_EQ(run("8"), plain) << "round " << rounds;
    rounds++;
  } while (rounds < 20 && std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
}

}
}
