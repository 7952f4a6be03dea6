// Numbered backups in one install run, which reads the directory once: the
// names are those of a fresh read of the directory for every file, and
// when someone else changes the directory during the run nothing is ever
// overwritten or lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/install/command_line.h"
#include "src/install/install_file_testing.h"
#include "tests/install/install_test_support.h"

namespace kestrel::testing {
namespace {

// What the other process does, and when: at the first window of the file
// named, it creates the names given.
struct racer_step {
  const char *file;
  std::vector<std::string> creates;
};
std::vector<racer_step> racer;

void race(install_window window, int dir_fd, const char *rel_name) {
  if (window != install_window::after_copy)
    return;
  for (racer_step &step : racer) {
    if (strcmp(step.file, rel_name) != 0)
      continue;
    for (const auto &name : step.creates) {
      int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, "racer", 5) != 5 || close(fd) != 0)
        _exit(child_failure("the racer could not make %s: %s", name.c_str(), strerror(errno)));
    }
    step.creates.clear();
  }
}

// One run, several backups in one directory: each name is what reading the
// directory just then would give, also where the run itself made names of
// the numbered form in between. "L" in a name stands for 251 bytes of it.
struct run_case {
  const char *what;
  std::vector<std::string> existing;  // in out/, each holding "old NAME"
  std::vector<std::string> args;      // sources s/NAME hold "s NAME", t/NAME "t NAME"
  int status;
  std::string out, err;
  std::vector<std::string> after;  // out/ afterwards, "NAME: CONTENT"
};

std::string with_long_names(std::string text) {
  const std::string long_name(251, 'L');
  for (size_t at = 0; (at = text.find("@L", at)) != std::string::npos; at += long_name.size())
    text.replace(at, 2, long_name);
  return text;
}

TEST(NumberedBackups, NamesAsAFreshReadForEachFile) {
  const run_case cases[] = {
      {"the same base twice, its number growing a digit",
       {"f", "f.~9~"},
       {"--backup=numbered", "-t", "out", "s/f", "t/f"},
       0,
       "'s/f' -> 'out/f' (backup: 'out/f.~10~')\n't/f' -> 'out/f' (backup: 'out/f.~11~')\n",
       "",
       {"f: t f", "f.~10~: old f", "f.~11~: s f", "f.~9~: old f.~9~"}},
      {"a backup of the run backed up in its turn",
       {"f", "f.~1~"},
       {"--backup=numbered", "-t", "out", "s/f", "s/f.~2~", "t/f"},
       0,
       "'s/f' -> 'out/f' (backup: 'out/f.~2~')\n"
       "'s/f.~2~' -> 'out/f.~2~' (backup: 'out/f.~2~.~1~')\n"
       "'t/f' -> 'out/f' (backup: 'out/f.~3~')\n",
       "",
       {"f: t f", "f.~1~: old f.~1~", "f.~2~: s f.~2~", "f.~2~.~1~: old f", "f.~3~: s f"}},
      {"a file the run installs under a numbered name after the directory was read",
       {"g", "f"},
       {"--backup=existing", "-t", "out", "s/g", "s/f.~2~", "s/f"},
       0,
       "'s/g' -> 'out/g' (backup: 'out/g~')\n's/f.~2~' -> 'out/f.~2~'\n"
       "'s/f' -> 'out/f' (backup: 'out/f.~3~')\n",
       "",
       {"f: s f", "f.~2~: s f.~2~", "f.~3~: old f", "g: s g", "g~: old g"}},
      {"a simple backup whose name has the numbered form",
       {"f.~9", "f"},
       {"--backup=existing", "-t", "out", "s/f.~9", "s/f"},
       0,
       "'s/f.~9' -> 'out/f.~9' (backup: 'out/f.~9~')\n's/f' -> 'out/f' (backup: 'out/f.~10~')\n",
       "",
       {"f: s f", "f.~10~: old f", "f.~9: s f.~9", "f.~9~: old f.~9"}},
      {"a suffix of the numbered form",
       {"f"},
       {"--backup=existing", "-S", ".~5~", "-t", "out", "s/f", "t/f"},
       1,
       "'s/f' -> 'out/f' (backup: 'out/f.~5~')\n",
       "install: will not overwrite just-created 'out/f' with 't/f'\n",
       {"f: s f", "f.~5~: old f"}},
      {"existing without numbered backups: simple",
       {"f", "g", "g.~3~"},
       {"--backup=existing", "-t", "out", "s/f", "s/g"},
       0,
       "'s/f' -> 'out/f' (backup: 'out/f~')\n's/g' -> 'out/g' (backup: 'out/g.~4~')\n",
       "",
       {"f: s f", "f~: old f", "g: s g", "g.~3~: old g.~3~", "g.~4~: old g"}},
      {"a name longer than the limit once the number grows, cut",
       {"@L", "@L.~9~"},
       {"--backup=numbered", "-t", "out", "s/@L", "t/@L"},
       0,
       "'s/@L' -> 'out/@L' (backup: 'out/@L~')\n't/@L' -> 'out/@L' (backup: 'out/@L~')\n",
       "",
       {"@L: t @L", "@L.~9~: old @L.~9~", "@L~: s @L"}},
      {"the directory by a name with a dot in it",
       {"f", "f.~3~"},
       {"--backup=numbered", "s/f", "out/./f"},
       0,
       "'s/f' -> 'out/./f' (backup: 'out/./f.~4~')\n",
       "",
       {"f: s f", "f.~3~: old f.~3~", "f.~4~: old f"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    for (const char *d : {"s", "t", "out"})
      ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    for (const char *f : {"f", "g", "f.~2~", "f.~9", "@L"}) {
      std::string name = with_long_names(f);
      write_file(dir / ("s/" + name), "s " + name);
      write_file(dir / ("t/" + name), "t " + name);
    }
    for (const auto &f : c.existing) {
      std::string name = with_long_names(f);
      write_file(dir / ("out/" + name), "old " + name);
    }
    std::vector<std::string> args = {"-v"};
    for (const auto &a : c.args)
      args.push_back(with_long_names(a));
    run_result r = run_install(args, in_dir(dir.path()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, with_long_names(c.out));
    EXPECT_EQ(r.err, with_long_names(c.err));
    std::vector<std::string> after;
    for (const auto &name : entries_of(dir / "out"))
      after.push_back(name + ": " + read_file(dir / ("out/" + name)));
    std::vector<std::string> expected;
    for (const auto &line : c.after)
      expected.push_back(with_long_names(line));
    EXPECT_EQ(after, expected);
  }
}

TEST(NumberedBackups, DirectoryChangedDuringTheRun) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "s").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
  for (const char *f : {"b", "c", "e"})
    write_file(dir / ("s/" + std::string(f)), std::string("new ") + f);
  for (const char *f : {"b", "b.~1~", "b.~2~", "c", "c.~1~", "e", "e.~4~"})
    write_file(dir / ("out/" + std::string(f)), std::string("old ") + f);
  // While b is copied its planned backup name b.~3~ is taken, and higher
  // numbers of c and e appear; while c is copied a still higher e.
  racer = {{"b", {"b.~3~", "c.~5~", "e.~9~"}}, {"c", {"e.~20~"}}};
  run_options o = in_dir(dir.path());
  run_result r = run_function([] {
    install_window_hook = race;
    const char *args[] = {"install", "-v", "--backup=numbered", "-m", "0644", "-t", "out",
                          "s/b",     "s/c", "s/e",               nullptr};
    return kestrel::run_install(10, const_cast<char **>(args));
  }, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The name shown is the one planned before the copy.
  EXPECT_EQ(r.out,
            "'s/b' -> 'out/b' (backup: 'out/b.~3~')\n"
            "'s/c' -> 'out/c' (backup: 'out/c.~6~')\n"
            "'s/e' -> 'out/e' (backup: 'out/e.~10~')\n");
  const struct {
    const char *name;
    const char *content;
  } expected[] = {
      {"b", "new b"}, {"b.~1~", "old b.~1~"}, {"b.~2~", "old b.~2~"},
      // The taken name gave way to the next number; the directory was then
      // read again, which found c.~5~ and e.~9~.
      {"b.~3~", "racer"}, {"b.~4~", "old b"},
      {"c", "new c"}, {"c.~1~", "old c.~1~"}, {"c.~5~", "racer"}, {"c.~6~", "old c"},
      // e.~20~ came after that read: the run took the free number it knew of.
      {"e", "new e"}, {"e.~4~", "old e.~4~"}, {"e.~9~", "racer"}, {"e.~10~", "old e"},
      {"e.~20~", "racer"},
  };
  std::vector<std::string> names;
  for (const auto &e : expected) {
    names.push_back(e.name);
    EXPECT_EQ(read_file(dir / ("out/" + std::string(e.name))), e.content) << e.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries_of(dir / "out"), names) << "nothing lost, nothing else made";
}

// Eight runs at once install different sources over one name with
// numbered backups, round after round: every version that was ever at the
// name (the old file and each run's source) ends at the name or at a
// backup name, and none twice, since each run backs up the very file its
// new one displaced.
TEST(NumberedBackups, ConcurrentRunsKeepEveryVersion) {
  temp_dir dir;
  constexpr int runs = 8;
  for (int i = 0; i < runs; i++)
    write_file(dir / ("s" + std::to_string(i)), "version " + std::to_string(i) + "\n");
  std::string out = dir / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int round = 0; round < 3 || (round < 200 && std::chrono::steady_clock::now() < end);
       round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string &name : entries_of(out))
      ASSERT_EQ(unlink((out + "/" + name).c_str()), 0);
    write_file(out + "/f", "old\n");
    std::vector<run_result> results(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; i++)
      threads.emplace_back([&, i] {
        results[i] = run_install({"--backup=numbered", dir / ("s" + std::to_string(i)), out + "/f"});
      });
    for (std::thread &t : threads)
      t.join();
    std::multiset<std::string> expected = {"old\n"};
    for (int i = 0; i < runs; i++) {
      EXPECT_EQ(results[i].status, 0) << results[i].err;
      if (results[i].status == 0)
        expected.insert("version " + std::to_string(i) + "\n");
    }
    std::multiset<std::string> found;
    for (const std::string &name : entries_of(out)) {
      EXPECT_TRUE(name == "f" || (name.rfind("f.~", 0) == 0 && name.back() == '~')) << name;
      found.insert(read_file(out + "/" + name));
    }
    ASSERT_EQ(found, expected);
  }
}

}
}
