// The record file: its header, lines from parallel writers that never mix,
// names relative to the record's root, and the digest of a file.
#include "src/install/install_record.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/expected_messages.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace kestrel::testing {
namespace {

// Exercises the install record from outside, by opening it, appending to it and then comparing the
// resulting bytes, names, modes and messages with fixed expectations. Work on a record happens in
// child processes, which report through their exit status and sometimes stderr, while the gtest
// checks stay in the parent, where a failure counts. The helper below cuts a file into lines
// without their newlines, so the parallel test can judge each one separately.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline is still returned, so a truncated write shows up as a short
    // line instead of vanishing. Text ending in a newline yields no extra empty entry.
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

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

// Writers started at the same moment into one new file, in many rounds:
// one header, first, and every line whole.
TEST(InstallRecord, ParallelWritersNeverMixLines) {
  temp_dir dir;
  constexpr int rounds = 25, writers = 8, lines_each = 20;
  for (int round = 0; round < rounds; round++) {
    std::string file = dir / ("METALOG" + std::to_string(round));
    // The pipe serves as a starting gate: no byte is ever written to it, and children wait in read
    // until every write end is closed.
    int start[2];
    ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < writers; w++) {
      pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Each child inherits the write end. Were it kept open here, the read below would never
        // see end of file and the writers would hang.
        close(start[1]);
        install_record record;
        // Every writer opens the file itself, before the gate, so the openings of a new file can
        // overlap too, and still only one header may result.
        if (!open_install_record(record, file.c_str(), nullptr, 0))
          _exit(1);
        char go;
        if (read(start[0], &go, 1) != 0)  // returns at once when the parent closes its end
          _exit(1);
        for (int i = 0; i < lines_each; i++) {
          // The 200 bytes of padding make a line long enough for a split or interleaved write to
          // be noticed by the length check below.
          std::string line = "./writer" + std::to_string(w) + "/file" + std::to_string(i) +
                             " type=file" + std::string(200, 'x') + "\n";
          if (!append_record_line(record, line))
            _exit(1);
        }
        // Leaves with _exit so that the forked copy of the test program does not go on into the
        // parent's checks or run its exit handlers.
        _exit(0);
      }
      children.push_back(child);
    }
    close(start[0]);
    // Closing the parent's write end, after the last fork, releases the children; it has to come
    // before the waiting, or both sides would block.
    close(start[1]);
    for (pid_t child : children)
      EXPECT_EQ(wait_for_child(child, "a writer"), 0);
    std::vector<std::string> lines = lines_of(read_file(file));
    // One header plus 8 writers times 20 lines makes 161. A lost line or a second header changes
    // the count.
    ASSERT_EQ(lines.size(), 1u + writers * lines_each) << "round " << round;
    EXPECT_EQ(lines[0], "#mtree") << "round " << round;
    for (size_t i = 1; i < lines.size(); i++) {
      EXPECT_EQ(lines[i].rfind("./writer", 0), 0u) << i;
      // The part from " type=file" on is 10 characters plus the 200 of padding, so a line that
      // lost or gained bytes there gives another number than 210.
      EXPECT_EQ(lines[i].size() - lines[i].find(" type=file"), 10u + 200u) << i;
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

TEST(InstallRecord, DigestOfTheWholeFileWhateverTheOffset) {
  temp_dir dir;
  write_file(dir / "f", "abc");
  int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // With the offset at 2, hashing from the current position would cover only "c" and give a
  // different digest.
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  // A SHA-256 digest is 64 hex digits, and the last byte holds the terminator that EXPECT_STREQ
  // relies on.
  char hex[65];
  ASSERT_EQ(file_sha256(fd, -1, hex), 0);
  char sized[65];
  // The same descriptor is hashed again, now with the file's real length, 3, in place of -1; both
  // calls must agree, wherever the first one left the offset.
  ASSERT_EQ(file_sha256(fd, 3, sized), 0);
  EXPECT_STREQ(sized, hex);
  close(fd);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}
}
