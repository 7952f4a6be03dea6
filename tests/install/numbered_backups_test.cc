// Numbered backups in one install run, which reads the directory once: the
// names are those of a fresh read of the directory for every file, and
// when someone else changes the directory during the run nothing is ever
// overwritten or lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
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

}
}
