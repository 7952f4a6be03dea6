// The record file: its header, lines from parallel writers that never mix,
// names relative to the record's root, and the digest of a file.
#include "src/install/install_record.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expected_messages.h"
#include "tests/support/faultfs_mount.h"
#include "tests/support/lines_of.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel::testing {
namespace {

TEST(InstallRecord, HeaderOnlyForAnEmptyFile) {
  temp_dir dir;
  run_result r = run_function([&] {
    install_record record;
    if (!open_install_record(record, (dir / "new").c_str(), nullptr, 022))
      return 1;
    // Two appends through one open record must still leave a single header in the file.
    return append_record_line(record, "./a type=dir\n") &&
                   append_record_line(record, "./b type=dir\n")
               ? 0
               : 1;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "new"), "#mtree\n./a type=dir\n./b type=dir\n");
  struct stat st;
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  // The mask 022 passed at opening must show in the new file's mode: 0666 with those bits cleared
  // is 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // This file already has content, so opening it must neither truncate it nor add a second header;
  // the new line goes after the old one.
  write_file(dir / "kept", "#mtree\n./x type=dir\n");
  r = run_function([&] {
    install_record record;
    return open_install_record(record, (dir / "kept").c_str(), nullptr, 0) &&
                   append_record_line(record, "./y type=dir\n")
               ? 0
               : 1;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "kept"), "#mtree\n./x type=dir\n./y type=dir\n");
}

// Starts writers children, each running body(its number, start) and
// exiting with what it returns, and gives their statuses. start() returns
// in all of them at the same moment, once every child has called it.
std::vector<int> run_writers(int writers,
                             const std::function<int(int, const std::function<void()> &)> &body) {
  std::vector<int> statuses;
  int start[2];
  if (pipe2(start, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return statuses;
  }
  std::vector<pid_t> children;
  for (int w = 0; w < writers; w++) {
    pid_t child = fork();
    if (child < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      break;
    }
    if (child == 0) {
      close(start[1]);
      _exit(body(w, [&] {
        char go;
        // Returns when the parent closes its end, after forking them all.
        if (read(start[0], &go, 1) != 0)
          _exit(child_failure_status);
      }));
    }
    children.push_back(child);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t child : children)
    statuses.push_back(wait_for_child(child, "a writer"));
  return statuses;
}

std::string writer_line(int writer, int i) {
  return "./writer" + std::to_string(writer) + "/file" + std::to_string(i) + " type=file" +
         std::string(200, 'x') + "\n";
}

// Each line of a record's text after the header: whole, and one of the
// lines writer_line makes. Counts each writer's lines in *counts.
::testing::AssertionResult whole_writer_lines(const std::string &text, std::vector<int> *counts) {
  std::vector<std::string> lines = lines_of(text);
  if (lines.empty() || lines[0] != "#mtree")
    return ::testing::AssertionFailure() << "no header first";
  if (!text.empty() && text.back() != '\n')
    return ::testing::AssertionFailure() << "the last line has no newline";
  for (size_t i = 1; i < lines.size(); i++) {
    int writer = -1, file = -1;
    if (sscanf(lines[i].c_str(), "./writer%d/file%d", &writer, &file) != 2 || writer < 0 ||
        static_cast<size_t>(writer) >= counts->size() ||
        lines[i] + "\n" != writer_line(writer, file))
      return ::testing::AssertionFailure() << "line " << i << " is not a whole line: "
                                           << lines[i];
    (*counts)[static_cast<size_t>(writer)]++;
  }
  return ::testing::AssertionSuccess();
}

// Writers started at the same moment into one new file, in many rounds:
// one header, first, and every line whole.
TEST(InstallRecord, ParallelWritersNeverMixLines) {
  temp_dir dir;
  constexpr int rounds = 25, writers = 8, lines_each = 20;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string file = dir / ("METALOG" + std::to_string(round));
    std::vector<int> statuses = run_writers(writers, [&](int w, const auto &start) {
      install_record record;
      if (!open_install_record(record, file.c_str(), nullptr, 0))
        return 1;
      start();
      for (int i = 0; i < lines_each; i++)
        if (!append_record_line(record, writer_line(w, i)))
          return 1;
      return 0;
    });
    EXPECT_EQ(statuses, std::vector<int>(writers, 0));
    std::vector<int> counts(writers);
    EXPECT_TRUE(whole_writer_lines(read_file(file), &counts));
    EXPECT_EQ(counts, std::vector<int>(writers, lines_each));
  }
}

// Parallel writers on a disk that cuts each one's writes short after a
// few lines: each takes back its part line, and none takes away another's
// whole line; the record holds exactly the lines their writers were told
// were written.
TEST(InstallRecord, LinesCutShortAreTakenBackWithoutAnotherWritersLine) {
  fault_plan plan;
  // Every open for writing takes this many bytes: about ten lines each.
  plan.write_error_after = 2000;
  FAULTFS_OR_SKIP(fs, plan);
  temp_dir dir;
  constexpr int rounds = 5, writers = 8;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string file = *fs / ("METALOG" + std::to_string(round));
    std::vector<int> statuses = run_writers(writers, [&](int w, const auto &start) {
      std::string errors = dir / ("errors" + std::to_string(round) + "-" + std::to_string(w));
      if (!freopen(errors.c_str(), "w", stderr))
        return child_failure_status;
      install_record record;
      if (!open_install_record(record, file.c_str(), nullptr, 0))
        return child_failure_status;
      start();
      // The number of lines written whole, up to the first failure.
      int i = 0;
      while (i < 100 && append_record_line(record, writer_line(w, i)))
        i++;
      return i;
    });
    std::vector<int> counts(writers);
    EXPECT_TRUE(whole_writer_lines(read_file(fs->backing() + "/METALOG" + std::to_string(round)),
                                   &counts));
    EXPECT_EQ(counts, statuses);
    for (int w = 0; w < writers; w++) {
      EXPECT_GT(statuses[static_cast<size_t>(w)], 0);
      EXPECT_LT(statuses[static_cast<size_t>(w)], 100);
      EXPECT_EQ(read_file(dir / ("errors" + std::to_string(round) + "-" + std::to_string(w))),
                program_prefix() + "error writing '" + file + "': Input/output error\n");
    }
  }
}

TEST(InstallRecord, NamesRelativeToTheRoot) {
  temp_dir dir;
  // The rows cover doubled slashes, "." and ".." components, and the root itself, which gives an
  // empty name. "/stagex/y" shares the text "/stage" but not the whole component, so it is
  // outside. A null root behaves like "/".
  const struct {
    const char *root;
    std::string path;
    bool inside;
    const char *relative;
  } cases[] = {
      {"/stage", "/stage/usr/bin/x", true, "usr/bin/x"},
      {"/stage/", "/stage//usr/./bin/x", true, "usr/bin/x"},
      {"/stage", "/stage", true, ""},
      {"/stage", "/stage/usr/../x", true, "x"},
      {"/stage", "/stage/../etc/passwd", false, ""},
      {"/stage", "/stagex/y", false, ""},
      {"/stage", "/", false, ""},
      {nullptr, "/usr/bin/x", true, "usr/bin/x"},
      {"/", "/", true, ""},
  };
  for (const auto &c : cases) {
    run_result r = run_function([&] {
      install_record record;
      if (!open_install_record(record, (dir / "log").c_str(), c.root, 0))
        return 2;
      std::string relative;
      bool inside = name_under_root(record, c.path, &relative);
      if (inside != c.inside)
        return child_failure("inside: %d", inside);
      // The name is compared only for paths inside the root; for the others the table's empty
      // string is just a filler.
      if (inside && relative != c.relative)
        return child_failure("relative: %s", relative.c_str());
      return 0;
    });
    EXPECT_EQ(r.status, 0) << c.path << ": " << r.err;
  }
  // Relative names and roots start from the working directory.
  run_options in_dir;
  // The child runs in the scratch directory, so the relative "log", "stage" and "stage/usr/x" all
  // resolve there. The test itself creates no "stage" directory.
  in_dir.cwd = dir.path();
  run_result r = run_function([&] {
    install_record record;
    if (!open_install_record(record, "log", "stage", 0))
      return 2;
    std::string relative;
    if (!name_under_root(record, "stage/usr/x", &relative) || relative != "usr/x")
      return child_failure("stage/usr/x gave %s", relative.c_str());
    if (name_under_root(record, "other/x", &relative))
      return child_failure("other/x was taken as inside");
    return 0;
  }, in_dir);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(InstallRecord, UnopenableFileIsReported) {
  temp_dir dir;
  run_result r = run_function([&] {
    install_record record;
    // The directory "missing" is never created, so the opening fails with ENOENT, whose text must
    // end the message.
    return open_install_record(record, (dir / "missing/log").c_str(), nullptr, 0) ? 0 : 1;
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, program_prefix() + "cannot open '" + dir.path() +
                       "/missing/log': No such file or directory\n");
}

}
}
