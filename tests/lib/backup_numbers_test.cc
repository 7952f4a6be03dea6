#include "lib/backup_numbers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/backup_name.h"
#include "lib/backup_name_testing.h"
#include "tests/support/file_probes.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/taken_string.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::read_file;
using testing::temp_dir;
using testing::write_file;

using testing::take;

std::string highest(backup_directory *d, std::string_view base) {
  return d ? std::string(highest_backup_number(*d, base)) : "(no record)";
}

class BackupNumbers : public ::testing::Test {
protected:
  void SetUp() override {
    suffix_before = backup_suffix;
    backup_suffix = "~";
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
  }
  void TearDown() override {
    close(dir_fd);
    backup_listing = nullptr;
    backup_suffix = suffix_before;
  }

  temp_dir dir;
  int dir_fd = -1;
  const char *suffix_before = nullptr;
  backup_numbers numbers;
};

TEST(SplitNumberedBackup, FormOfTheName) {
  const struct {
    const char *name;
    const char *base;  // null: not a numbered backup
    const char *digits;
  } cases[] = {
      {"f.~1~", "f", "1"},
      {"f.~10~", "f", "10"},
      {"f.~123456789012345678901234567890~", "f", "123456789012345678901234567890"},
      {".~7~", "", "7"},  // the empty base, as a name "dir/" of nothing but slashes has
      {"f.~3~.~2~", "f.~3~", "2"},  // a backup of a file named like a backup
      {"a.b.~4~", "a.b", "4"},
      {"f.~12", nullptr, nullptr},
      {"f.~0~", nullptr, nullptr},
      {"f.~01~", nullptr, nullptr},
      {"f.~1x~", nullptr, nullptr},
      {"f.~1~~", nullptr, nullptr},
      {"f.~~", nullptr, nullptr},
      {"f~1~", nullptr, nullptr},
      {"f.1~", nullptr, nullptr},
      {"f~", nullptr, nullptr},
      {"~1~", nullptr, nullptr},
      {"1~", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    std::string_view base = "unset", digits = "unset";
    bool split = split_numbered_backup(c.name, &base, &digits);
    EXPECT_EQ(split, c.base != nullptr) << c.name;
    if (split && c.base) {
      EXPECT_EQ(base, c.base) << c.name;
      EXPECT_EQ(digits, c.digits) << c.name;
    }
  }
}

TEST_F(BackupNumbers, OneReadPerDirectoryWhateverNamesReachIt) {
  for (const char *n : {"f.~2~", "f.~10~", "f.~9~", "g.~1~", "ff.~5~", "f~", "f.~0~"})
    write_file(dir / ("d/" + std::string(n)), "old");
  backup_directory *d = backup_directory_of(numbers, dir_fd, "d/f", false);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(highest(d, "f"), "10");
  EXPECT_EQ(highest(d, "g"), "1");
  EXPECT_EQ(highest(d, "ff"), "5");
  EXPECT_EQ(highest(d, "h"), "");

  // Made behind the record's back: not seen until the directory is read
  // again, by any name of it.
  write_file(dir / "d/f.~11~", "other");
  int d_fd = open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d_fd, 0);
  std::string absolute = dir / "d//f";
  EXPECT_EQ(backup_directory_of(numbers, d_fd, "f", false), d);
  EXPECT_EQ(backup_directory_of(numbers, AT_FDCWD, absolute.c_str(), false), d);
  EXPECT_EQ(backup_directory_of(numbers, dir_fd, "d/./f/", false), d);
  EXPECT_EQ(highest(d, "f"), "10");
  backup_directory *again = backup_directory_of(numbers, d_fd, "x", true);
  EXPECT_EQ(highest(again, "f"), "11");
  close(d_fd);

  // Another directory has its own record.
  write_file(dir / "f.~4~", "top");
  backup_directory *top = backup_directory_of(numbers, dir_fd, "f", false);
  ASSERT_NE(top, nullptr);
  EXPECT_NE(top, again);
  EXPECT_EQ(highest(top, "f"), "4");
  EXPECT_EQ(highest(backup_directory_of(numbers, dir_fd, "d/f", false), "f"), "11");
}

TEST_F(BackupNumbers, NamesMadeRaiseTheHighestAndNothingElse) {
  write_file(dir / "d/f.~8~", "old");
  backup_directory *d = backup_directory_of(numbers, dir_fd, "d/f", false);
  ASSERT_NE(d, nullptr);
  note_name_made(numbers, dir_fd, "d/f.~3~");  // below: stays 8
  note_name_made(numbers, dir_fd, "d/f~");     // not numbered
  note_name_made(numbers, dir_fd, "d/f.~08~");
  EXPECT_EQ(highest(d, "f"), "8");
  note_name_made(numbers, dir_fd, "d/f.~9~");
  EXPECT_EQ(highest(d, "f"), "9");
  note_name_made(numbers, dir_fd, "d/f.~10~/");  // trailing slashes are not part of it
  EXPECT_EQ(highest(d, "f"), "10");
  note_name_made(numbers, dir_fd, "d/g.~123456789012345678901~");  // a base new to the record
  EXPECT_EQ(highest(d, "g"), "123456789012345678901");
  note_name_made(numbers, dir_fd, "f.~50~");  // a directory without a record gets none
  EXPECT_EQ(highest(d, "f"), "10");
  backup_directory *top = backup_directory_of(numbers, dir_fd, "f", false);
  EXPECT_EQ(highest(top, "f"), "") << "the record of the top directory must come from reading it";
  EXPECT_EQ(highest(backup_directory_of(numbers, dir_fd, "d/f", false), "f"), "10")
      << "the noted names were kept in d's record, not read";
}

TEST_F(BackupNumbers, ForgottenDirectoryIsReadAgain) {
  write_file(dir / "d/f.~2~", "old");
  ASSERT_EQ(highest(backup_directory_of(numbers, dir_fd, "d/f", false), "f"), "2");
  note_name_made(numbers, dir_fd, "d/f.~3~");  // made, then put back (never on disk here)
  forget_directory_of(numbers, dir_fd, "d/f.~3~");
  EXPECT_EQ(highest(backup_directory_of(numbers, dir_fd, "d/f", false), "f"), "2");
}

TEST_F(BackupNumbers, UnreadableOrMissingDirectoryHasNoRecord) {
  errno = 0;
  EXPECT_EQ(backup_directory_of(numbers, dir_fd, "missing/f", false), nullptr);
  EXPECT_EQ(errno, ENOENT);
  SKIP_UNLESS_ROOT("to drop to nobody, for whom the directory is unreadable");
  chmod(dir.path().c_str(), 0755);
  write_file(dir / "d/f.~2~", "old");
  ASSERT_EQ(chown((dir / "d").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  ASSERT_EQ(chmod((dir / "d").c_str(), 0300), 0);  // search and write, no read
  testing::run_options o;
  o.uid = testing::nobody_uid;
  o.gid = testing::nobody_gid;
  std::string file = dir / "d/f", sub = dir / "d";
  auto r = testing::run_function([&] {
    backup_numbers mine;
    if (backup_directory_of(mine, AT_FDCWD, file.c_str(), false) || errno != EACCES)
      return testing::child_failure("an unreadable directory was given a record");
    // Nothing is kept: the directory, made readable, is read at the next call.
    if (chmod(sub.c_str(), 0700) != 0)
      return testing::child_failure("chmod: %s", strerror(errno));
    backup_directory *d = backup_directory_of(mine, AT_FDCWD, file.c_str(), false);
    return d && highest_backup_number(*d, "f") == "2"
               ? 0
               : testing::child_failure("the directory was not read once readable");
  }, o);
  chmod((dir / "d").c_str(), 0755);
  EXPECT_EQ(r.status, 0) << r.err;
}

// The listing seam stands for the directory's entries, as for the scan.
std::vector<std::string> listing;
int listing_reads = 0;
const char *listed(size_t index, void *) {
  if (index == 0)
    listing_reads++;
  return index < listing.size() ? listing[index].c_str() : nullptr;
}

TEST_F(BackupNumbers, TheListingSeamIsReadOnceToo) {
  listing = {"f.~4~", "f.~12~", "g"};
  listing_reads = 0;
  backup_listing = listed;
  EXPECT_EQ(highest(backup_directory_of(numbers, dir_fd, "f", false), "f"), "12");
  EXPECT_EQ(highest(backup_directory_of(numbers, dir_fd, "g", false), "f"), "12");
  EXPECT_EQ(listing_reads, 1);
  listing = {"f.~13~"};
  EXPECT_EQ(highest(backup_directory_of(numbers, dir_fd, "g", true), "f"), "13");
  EXPECT_EQ(listing_reads, 2);
}

// The names a run gives with its record are those a fresh read of the
// directory gives every time: random sequences of backups (numbered,
// existing and simple; in two directories reached by several names; of
// files named like backups; with numbers about to grow a digit and names
// at the length limit), made in two copies of one tree, one with a record
// and one without.
TEST_F(BackupNumbers, NamesAreThoseOfAFreshReadEachTime) {
  // 251 bytes: its ".~9~" fits the usual limit of 255, its ".~10~" does not.
  const std::string long_base(251, 'L');
  const std::vector<std::string> bases = {"f", "g", "h", "f.~9~", "h.~3", long_base};
  const std::vector<std::string> seeds = {"f.~9~", "g.~1~", "g.~99~", "f.~9~.~2~",
                                          long_base + ".~9~", "h.~3~"};
  auto ends_with = [](const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
  };
  std::mt19937 random(20240611);
  int existing_fell_back = 0, digits_grew = 0, cut = 0, made_seen = 0;
  for (int round = 0; round < 20; round++) {
    temp_dir trees[2];
    int fds[2];
    for (int t = 0; t < 2; t++) {
      ASSERT_EQ(mkdir((trees[t] / "d").c_str(), 0755), 0);
      fds[t] = open(trees[t].path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(fds[t], 0);
    }
    // The same earlier backups in both trees.
    for (const auto &s : seeds) {
      bool top = random() % 2, sub = random() % 2;
      for (int t = 0; t < 2; t++) {
        if (top)
          write_file(trees[t] / s, "seed");
        if (sub)
          write_file(trees[t] / ("d/" + s), "seed");
      }
    }
    backup_numbers run;
    for (int step = 0; step < 25; step++) {
      const std::string &base = bases[random() % bases.size()];
      backup_type type = random() % 5 == 0   ? suffixed_backups
                         : random() % 2 == 0 ? numbered_backups
                                             : follow_existing_backups;
      int where = static_cast<int>(random() % 4);
      bool made_here = random() % 6 == 0;  // the run makes a file named like a backup
      std::string made_number = std::to_string(random() % 15 + 1);
      std::string in_dir = where % 2 ? "d/" : "";
      std::string names[2];
      for (int t = 0; t < 2; t++) {
        // The file, and after its backup the new one at its name, as
        // install makes them: the run's record learns of them.
        auto make_file = [&] {
          write_file(trees[t] / (in_dir + base), "file");
          if (t == 0)
            note_name_made(run, fds[t], (in_dir + base).c_str());
        };
        make_file();
        if (made_here) {
          std::string made = in_dir + base + ".~" + made_number + "~";
          // Too long a name is not made, in either tree.
          int fd = openat(fds[t], made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          if (fd >= 0)
            close(fd);
          if (fd >= 0 && t == 0)
            note_name_made(run, fds[t], made.c_str());
        }
        backup_numbers *with = t == 0 ? &run : nullptr;
        std::string file = in_dir + base;
        if (where == 2) {
          // The directory by a name from the current directory.
          std::string absolute = trees[t] / file;
          names[t] = take(rename_to_backup(AT_FDCWD, absolute.c_str(), type, with));
          names[t] = names[t].substr(std::min(names[t].size(), trees[t].path().size() + 1));
        } else if (where == 3) {
          // By another name, with trailing slashes: the name only.
          file = "d/./" + base + "//";
          names[t] = take(backup_name_of(fds[t], file.c_str(), type, with));
        } else {
          names[t] = take(rename_to_backup(fds[t], file.c_str(), type, with));
        }
        make_file();
      }
      const std::string &shown = names[1];
      ASSERT_EQ(names[0], shown) << "round " << round << " step " << step << " " << base;
      if (type == follow_existing_backups && base != long_base && ends_with(shown, base + "~"))
        existing_fell_back++;
      if (ends_with(shown, ".~10~") || ends_with(shown, ".~100~"))
        digits_grew++;
      if (type != suffixed_backups && base == long_base && ends_with(shown, base + "~"))
        cut++;
      if (made_here && shown.find(".~" + std::to_string(std::stoi(made_number) + 1) + "~") !=
                           std::string::npos)
        made_seen++;
    }
    close(fds[0]);
    close(fds[1]);
  }
  // The sequences reached the cases they are meant for.
  EXPECT_GT(existing_fell_back, 0);
  EXPECT_GT(digits_grew, 0);
  EXPECT_GT(cut, 0);
  EXPECT_GT(made_seen, 0);
}

}
}
