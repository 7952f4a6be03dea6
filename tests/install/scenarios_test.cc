// install as makefiles and packaging scripts meet it: whole runs of the
// built program in scratch trees, with exact status, standard output and
// standard error, and the whole tree afterwards, so that a run that touches
// anything besides the destinations it names shows it.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_test_support.h"
#include "tests/support/mounted_fs.h"
#include "tests/support/skip_unless_root.h"

namespace kestrel::testing {
namespace {

const char *const locales[] = {"C", "C.UTF-8"};

// One entry of a tree: kind 'f' (regular file with data as its contents),
// 'd' (directory), 'l' (symbolic link to data), 'p' (fifo); links is the
// link count of a regular file. For making a tree, kind 'h' makes name a
// hard link to the entry named by data.
struct node {
  node(char k, std::string n, mode_t m = 0, std::string d = "", nlink_t l = 1)
      : kind(k), name(std::move(n)), mode(m), data(std::move(d)), links(l) {}
  char kind;
  std::string name;
  mode_t mode;
  std::string data;
  nlink_t links;
};

std::string describe(const node &n) {
  std::string text = std::string(1, n.kind) + " " + n.name;
  char mode[16];
  snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(n.mode));
  if (n.kind != 'l')
    text += mode;
  if (n.kind == 'f' || n.kind == 'l')
    text += " [" + n.data + "]";
  if (n.links != 1)
    text += " links " + std::to_string(n.links);
  return text;
}

std::vector<std::string> describe(const std::vector<node> &nodes) {
  std::vector<std::string> all;
  for (const node &n : nodes)
    all.push_back(describe(n));
  std::sort(all.begin(), all.end());
  return all;
}

void make_tree(const temp_dir &dir, const std::vector<node> &nodes) {
  for (const node &n : nodes) {
    std::string path = dir / n.name;
    switch (n.kind) {
    case 'f':
      write_file(path, n.data, n.mode);
      break;
    case 'd':
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
      ASSERT_EQ(chmod(path.c_str(), n.mode), 0) << path;
      break;
    case 'l':
      ASSERT_EQ(symlink(n.data.c_str(), path.c_str()), 0) << path;
      break;
    case 'p':
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
      ASSERT_EQ(chmod(path.c_str(), n.mode), 0) << path;
      break;
    case 'h':
      ASSERT_EQ(link((dir / n.data).c_str(), path.c_str()), 0) << path;
      break;
    default:
      FAIL() << "no such kind " << n.kind;
    }
  }
}

// Every entry below dir, named relative to it, as make_tree takes them.
std::vector<std::string> tree_of(const std::string &dir) {
  std::vector<node> nodes;
  namespace fs = std::filesystem;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
    std::string path = e.path();
    struct stat st = status_of(path);
    node n{'?', e.path().lexically_relative(dir), st.st_mode & 07777, ""};
    if (S_ISREG(st.st_mode)) {
      n.kind = 'f';
      n.data = read_file(path);
      n.links = st.st_nlink;
    } else if (S_ISDIR(st.st_mode)) {
      n.kind = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      n.kind = 'l';
      n.mode = 0;
      n.data = fs::read_symlink(e.path());
    } else if (S_ISFIFO(st.st_mode)) {
      n.kind = 'p';
    }
    nodes.push_back(n);
  }
  return describe(nodes);
}

struct scenario {
  const char *what;
  std::vector<node> before;
  std::vector<std::string> args;
  std::vector<std::string> env;  // added to the default environment
  int status;
  std::string out;
  std::string err;
  std::vector<node> after;  // the whole tree afterwards
};

// Runs every scenario in a fresh scratch directory, in both locales: the
// names are plain ASCII, so the lines are the same in both.
void run_scenarios(const std::vector<scenario> &cases) {
  for (const char *locale : locales) {
    for (const scenario &c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in " + locale);
      temp_dir dir;
      make_tree(dir, c.before);
      run_options options = in_dir(dir.path());
      options.env.insert(options.env.end(), c.env.begin(), c.env.end());
      run_result r = run_install(c.args, options, locale);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(tree_of(dir.path()), describe(c.after));
    }
  }
}

const node file_a = {'f', "a", 0644, "A"};
const node target_t = {'d', "t", 0755};

// The decisions of the copy engine on the names users give: the same file
// twice, links, directories, names made earlier in the run.
TEST(InstallScenarios, SameFileLinksAndDirectories) {
  const node link_to_a = {'l', "la", 0, "a"};
  const node file_t = {'f', "t", 0644, "T"};
  run_scenarios({
      {"a file onto its own name", {file_a}, {"-v", "a", "a"}, {}, 1, "",
       "install: 'a' and 'a' are the same file\n", {file_a}},
      {"into the directory it is in", {file_a}, {"-v", "a", "."}, {}, 1, "",
       "install: 'a' and './a' are the same file\n", {file_a}},
      {"onto its own name with a backup", {file_a}, {"-v", "-b", "a", "./a"}, {}, 1, "",
       "install: 'a' and './a' are the same file\n", {file_a}},
      {"a link onto the file it names", {file_a, link_to_a}, {"-v", "la", "a"}, {}, 1, "",
       "install: 'la' and 'a' are the same file\n", {file_a, link_to_a}},
      {"onto a link that names the source",
       {file_a, link_to_a},
       {"-v", "a", "la"},
       {},
       0,
       "removed 'la'\n'a' -> 'la'\n",
       "",
       {file_a, {'f', "la", 0755, "A"}}},
      {"onto a dangling link: the link is replaced, nothing made where it pointed",
       {file_a, {'l', "dl", 0, "nowhere"}},
       {"-v", "a", "dl"},
       {},
       0,
       "removed 'dl'\n'a' -> 'dl'\n",
       "",
       {file_a, {'f', "dl", 0755, "A"}}},
      {"onto a link to another file: that file stays as it was",
       {file_a, {'f', "t", 0644, "T"}, {'l', "l", 0, "t"}},
       {"-v", "-m", "600", "a", "l"},
       {},
       0,
       "removed 'l'\n'a' -> 'l'\n",
       "",
       {file_a, file_t, {'f', "l", 0600, "A"}}},
      {"onto a link with a backup: the link is what is kept",
       {file_a, file_t, {'l', "l", 0, "t"}},
       {"-v", "-b", "a", "l"},
       {},
       0,
       "'a' -> 'l' (backup: 'l~')\n",
       "",
       {file_a, file_t, {'f', "l", 0755, "A"}, {'l', "l~", 0, "t"}}},
      {"onto another hard link of the source: made a file of its own",
       {file_a, {'h', "hl", 0, "a"}},
       {"-v", "a", "hl"},
       {},
       0,
       "removed 'hl'\n'a' -> 'hl'\n",
       "",
       {file_a, {'f', "hl", 0755, "A"}}},
      {"onto another hard link with a backup",
       {file_a, {'h', "hl", 0, "a"}},
       {"-v", "-b", "a", "hl"},
       {},
       0,
       "'a' -> 'hl' (backup: 'hl~')\n",
       "",
       {{'f', "a", 0644, "A", 2}, {'f', "hl", 0755, "A"}, {'f', "hl~", 0644, "A", 2}}},
      {"onto a fifo: replaced by a regular file",
       {file_a, {'p', "p", 0644}},
       {"-v", "a", "p"},
       {},
       0,
       "removed 'p'\n'a' -> 'p'\n",
       "",
       {file_a, {'f', "p", 0755, "A"}}},
      {"a directory source among files",
       {file_a, {'d', "sub", 0755}, target_t},
       {"-v", "sub", "a", "t"},
       {},
       1,
       "'a' -> 't/a'\n",
       "install: omitting directory 'sub'\n",
       {file_a, {'d', "sub", 0755}, target_t, {'f', "t/a", 0755, "A"}}},
      {"a directory source with a trailing slash",
       {{'d', "sub", 0755}},
       {"-v", "sub/", "x"},
       {},
       1,
       "",
       "install: omitting directory 'sub/'\n",
       {{'d', "sub", 0755}}},
      {"a file source with a trailing slash", {file_a}, {"-v", "a/", "x"}, {}, 1, "",
       "install: cannot stat 'a/': Not a directory\n", {file_a}},
      {"a dangling link as source",
       {{'l', "dl", 0, "nowhere"}},
       {"-v", "dl", "x"},
       {},
       1,
       "",
       "install: cannot stat 'dl': No such file or directory\n",
       {{'l', "dl", 0, "nowhere"}}},
      {"a directory as the destination of -T",
       {file_a, target_t},
       {"-v", "-T", "a", "t"},
       {},
       1,
       "",
       "install: cannot overwrite directory 't' with non-directory\n",
       {file_a, target_t}},
      {"a directory under the name a source would get",
       {file_a, target_t, {'d', "t/a", 0700}},
       {"-v", "-b", "a", "t/"},
       {},
       1,
       "",
       "install: cannot overwrite directory 't/a' with non-directory\n",
       {file_a, target_t, {'d', "t/a", 0700}}},
      {"one missing source among several",
       {file_a, {'f', "b", 0600, "B"}, target_t},
       {"-v", "a", "nosuch", "b", "t"},
       {},
       1,
       "'a' -> 't/a'\n'b' -> 't/b'\n",
       "install: cannot stat 'nosuch': No such file or directory\n",
       {file_a, {'f', "b", 0600, "B"}, target_t, {'f', "t/a", 0755, "A"}, {'f', "t/b", 0755, "B"}}},
      {"the same source twice into one directory",
       {file_a, target_t},
       {"-v", "a", "a", "t"},
       {},
       1,
       "'a' -> 't/a'\n",
       "install: will not overwrite just-created 't/a' with 'a'\n",
       {file_a, target_t, {'f', "t/a", 0755, "A"}}},
      {"two sources of one last name, simple backups: the first stays",
       {file_a, {'d', "s", 0755}, {'f', "s/a", 0644, "S"}, target_t},
       {"-v", "-b", "a", "s/a", "t"},
       {},
       1,
       "'a' -> 't/a'\n",
       "install: will not overwrite just-created 't/a' with 's/a'\n",
       {file_a, {'d', "s", 0755}, {'f', "s/a", 0644, "S"}, target_t, {'f', "t/a", 0755, "A"}}},
      {"two sources of one last name, numbered backups: the first is backed up",
       {file_a, {'d', "s", 0755}, {'f', "s/a", 0644, "S"}, target_t},
       {"-v", "--backup=numbered", "a", "s/a", "t"},
       {},
       0,
       "'a' -> 't/a'\n's/a' -> 't/a' (backup: 't/a.~1~')\n",
       "",
       {file_a,
        {'d', "s", 0755},
        {'f', "s/a", 0644, "S"},
        target_t,
        {'f', "t/a", 0755, "S"},
        {'f', "t/a.~1~", 0755, "A"}}},
      {"/dev/null as source", {}, {"-v", "/dev/null", "n"}, {}, 0, "'/dev/null' -> 'n'\n", "",
       {{'f', "n", 0755, ""}}},
      {"into the current directory named ./",
       {{'d', "s", 0755}, {'f', "s/a", 0644, "S"}},
       {"-v", "-m", "640", "s/a", "./"},
       {},
       0,
       "'s/a' -> './a'\n",
       "",
       {{'d', "s", 0755}, {'f', "s/a", 0644, "S"}, {'f', "a", 0640, "S"}}},
  });
}

// Backups as the options and the environment ask for them; an existing
// destination is never lost when a backup was asked for.
TEST(InstallScenarios, Backups) {
  const node old_b = {'f', "b", 0644, "old"};
  const node new_b = {'f', "b", 0755, "A"};
  auto backup = [](const char *name) { return node{'f', name, 0644, "old"}; };
  run_scenarios({
      {"-b with -S and no numbered backup: simple",
       {file_a, old_b},
       {"-v", "-b", "-S", ".bak", "a", "b"},
       {},
       0,
       "'a' -> 'b' (backup: 'b.bak')\n",
       "",
       {file_a, new_b, backup("b.bak")}},
      {"-b with -S next to a numbered backup: numbered",
       {file_a, old_b, {'f', "b.~1~", 0644, "one"}},
       {"-v", "-b", "-S", ".bak", "a", "b"},
       {},
       0,
       "'a' -> 'b' (backup: 'b.~2~')\n",
       "",
       {file_a, new_b, {'f', "b.~1~", 0644, "one"}, backup("b.~2~")}},
      {"numbered after the highest number",
       {file_a, old_b, {'f', "b.~9~", 0644, "9"}, {'f', "b.~10~", 0644, "10"}},
       {"-v", "--backup=existing", "a", "b"},
       {},
       0,
       "'a' -> 'b' (backup: 'b.~11~')\n",
       "",
       {file_a, new_b, {'f', "b.~9~", 0644, "9"}, {'f', "b.~10~", 0644, "10"}, backup("b.~11~")}},
      {"VERSION_CONTROL with -b",
       {file_a, old_b},
       {"-v", "-b", "a", "b"},
       {"VERSION_CONTROL=numbered"},
       0,
       "'a' -> 'b' (backup: 'b.~1~')\n",
       "",
       {file_a, new_b, backup("b.~1~")}},
      {"VERSION_CONTROL without a backup option is not read",
       {file_a, old_b},
       {"-v", "a", "b"},
       {"VERSION_CONTROL=bogus"},
       0,
       "removed 'b'\n'a' -> 'b'\n",
       "",
       {file_a, new_b}},
      {"VERSION_CONTROL=none turns -b off",
       {file_a, old_b},
       {"-v", "-b", "a", "b"},
       {"VERSION_CONTROL=none"},
       0,
       "removed 'b'\n'a' -> 'b'\n",
       "",
       {file_a, new_b}},
      {"--backup with a word wins over VERSION_CONTROL",
       {file_a, old_b},
       {"-v", "--backup=simple", "a", "b"},
       {"VERSION_CONTROL=numbered"},
       0,
       "'a' -> 'b' (backup: 'b~')\n",
       "",
       {file_a, new_b, backup("b~")}},
      {"--backup= with an empty word leaves it to VERSION_CONTROL",
       {file_a, old_b},
       {"-v", "--backup=", "a", "b"},
       {"VERSION_CONTROL=t"},
       0,
       "'a' -> 'b' (backup: 'b.~1~')\n",
       "",
       {file_a, new_b, backup("b.~1~")}},
      {"SIMPLE_BACKUP_SUFFIX",
       {file_a, old_b},
       {"-v", "-b", "a", "b"},
       {"SIMPLE_BACKUP_SUFFIX=.orig"},
       0,
       "'a' -> 'b' (backup: 'b.orig')\n",
       "",
       {file_a, new_b, backup("b.orig")}},
      {"-S wins over SIMPLE_BACKUP_SUFFIX",
       {file_a, old_b},
       {"-v", "-S", ".bak", "a", "b"},
       {"SIMPLE_BACKUP_SUFFIX=.orig", "VERSION_CONTROL=simple"},
       0,
       "'a' -> 'b' (backup: 'b.bak')\n",
       "",
       {file_a, new_b, backup("b.bak")}},
      {"an empty -S is the default suffix, not the environment's",
       {file_a, old_b},
       {"-v", "-S", "", "a", "b"},
       {"SIMPLE_BACKUP_SUFFIX=.orig"},
       0,
       "'a' -> 'b' (backup: 'b~')\n",
       "",
       {file_a, new_b, backup("b~")}},
      {"a SIMPLE_BACKUP_SUFFIX with a directory in it is the default suffix",
       {file_a, old_b, {'d', "x", 0755}},
       {"-v", "-b", "a", "b"},
       {"SIMPLE_BACKUP_SUFFIX=/x/y"},
       0,
       "'a' -> 'b' (backup: 'b~')\n",
       "",
       {file_a, new_b, backup("b~"), {'d', "x", 0755}}},
      {"a simple backup replaces the older one",
       {file_a, old_b, {'f', "b~", 0600, "older"}},
       {"-v", "--backup=simple", "a", "b"},
       {},
       0,
       "'a' -> 'b' (backup: 'b~')\n",
       "",
       {file_a, new_b, backup("b~")}},
      {"a suffix ending in a slash cannot name a file: the destination stays",
       {file_a, old_b},
       {"-v", "-S", "x/", "a", "b"},
       {"VERSION_CONTROL=simple"},
       1,
       "",
       "install: cannot backup 'b': Not a directory\n",
       {file_a, old_b}},
      {"the backup of a file in a target directory",
       {file_a, target_t, {'f', "t/a", 0644, "old"}},
       {"-v", "-b", "a", "t"},
       {},
       0,
       "'a' -> 't/a' (backup: 't/a~')\n",
       "",
       {file_a, target_t, {'f', "t/a", 0755, "A"}, backup("t/a~")}},
      {"with -D the backup is made in the existing directory",
       {file_a, target_t, {'f', "t/b", 0644, "old"}},
       {"-v", "-D", "--backup=numbered", "a", "t/b"},
       {},
       0,
       "'a' -> 't/b' (backup: 't/b.~1~')\n",
       "",
       {file_a, target_t, {'f', "t/b", 0755, "A"}, backup("t/b.~1~")}},
      {"a backup that would destroy the source is refused",
       {{'f', "b~", 0644, "src"}, old_b},
       {"-v", "-b", "b~", "b"},
       {"VERSION_CONTROL=simple"},
       1,
       "",
       "install: backing up 'b' might destroy source;  'b~' not copied\n",
       {{'f', "b~", 0644, "src"}, old_b}},
      // The rename to the backup name would leave the file the link names
      // with no name at all.
      {"a backup that would destroy the file a source link names is refused",
       {{'f', "b~", 0644, "src"}, old_b, {'l', "l", 0, "b~"}},
       {"-v", "-b", "l", "b"},
       {"VERSION_CONTROL=simple"},
       1,
       "",
       "install: backing up 'b' might destroy source;  'l' not copied\n",
       {{'f', "b~", 0644, "src"}, old_b, {'l', "l", 0, "b~"}}},
      {"the same through a target directory",
       {{'d', "d", 0755}, {'f', "d/l~", 0644, "src"}, {'f', "d/l", 0644, "old"},
        {'l', "l", 0, "d/l~"}},
       {"-v", "-b", "l", "d"},
       {"VERSION_CONTROL=simple"},
       1,
       "",
       "install: backing up 'd/l' might destroy source;  'l' not copied\n",
       {{'d', "d", 0755}, {'f', "d/l~", 0644, "src"}, {'f', "d/l", 0644, "old"},
        {'l', "l", 0, "d/l~"}}},
      {"a link source that is not the backup is installed as usual",
       {{'f', "x", 0644, "src"}, old_b, {'l', "l", 0, "x"}},
       {"-v", "-b", "l", "b"},
       {"VERSION_CONTROL=simple"},
       0,
       "'l' -> 'b' (backup: 'b~')\n",
       "",
       {{'f', "x", 0644, "src"}, {'f', "b", 0755, "src"}, backup("b~"), {'l', "l", 0, "x"}}},
  });
}

// Numbered backups count on from one run to the next, each keeping the
// contents it replaced.
TEST(InstallScenarios, NumberedBackupsTwice) {
  temp_dir dir;
  write_file(dir / "b", "first\n");
  for (const char *contents : {"second\n", "third\n"}) {
    write_file(dir / "a", contents);
    run_result r = run_install({"--backup=numbered", "a", "b"}, in_dir(dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(read_file(dir / "b.~1~"), "first\n");
  EXPECT_EQ(read_file(dir / "b.~2~"), "second\n");
  EXPECT_EQ(read_file(dir / "b"), "third\n");
  EXPECT_FALSE(exists(dir / "b.~3~"));
}

// Names with newlines, control bytes and bytes that are no character, in the
// copy engine's lines and messages, are quoted so that a shell reads them
// back; UTF-8 letters stay letters in a UTF-8 locale.
TEST(InstallScenarios, NamesInLinesAndMessagesQuotedInBothLocales) {
  struct name_case {
    const char *name;
    // The quoted name without its closing apostrophe (the names end in a
    // plain letter, so a suffix goes before it), in C and in UTF-8.
    const char *c_shown;
    const char *utf8_shown;
  };
  const name_case names[] = {
      {"n\nl", "'n'$'\\n''l", "'n'$'\\n''l"},
      {"c\x01" "d", "'c'$'\\001''d", "'c'$'\\001''d"},
      {"\xff" "y", "''$'\\377''y", "''$'\\377''y"},
      {"caf\xc3\xa9s", "'caf'$'\\303\\251''s", "'caf\xc3\xa9s"},
  };
  for (const char *locale : locales) {
    for (const name_case &n : names) {
      SCOPED_TRACE(std::string(n.c_shown) + " in " + locale);
      const std::string name = n.name;
      const std::string q = std::string(locale == std::string("C") ? n.c_shown : n.utf8_shown);
      temp_dir dir;
      write_file(dir / "a", "A");
      write_file(dir / name, "old");
      ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
      run_options options = in_dir(dir.path());

      run_result r = run_install({"-v", "-b", "a", name}, options, locale);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "'a' -> " + q + "' (backup: " + q + "~')\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(dir / (name + "~")), "old");

      r = run_install({"-v", "a", name}, options, locale);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "removed " + q + "'\n'a' -> " + q + "'\n");

      r = run_install({"-v", name, name, "t"}, options, locale);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, q + "' -> 't/" + q.substr(1) + "'\n");
      EXPECT_EQ(r.err, "install: will not overwrite just-created 't/" + q.substr(1) + "' with " +
                           q + "'\n");

      r = run_install({"-v", name, "./" + name}, options, locale);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "install: " + q + "' and './" + q.substr(1) + "' are the same file\n");

      r = run_install({"-v", name + "-missing", "x"}, options, locale);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "install: cannot stat " + q + "-missing': No such file or directory\n");

      ASSERT_EQ(mkdir((dir / (name + "-dir")).c_str(), 0755), 0);
      r = run_install({"-v", name + "-dir", "x"}, options, locale);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "install: omitting directory " + q + "-dir'\n");
      EXPECT_FALSE(exists(dir / "x"));
    }
  }
}

// A full disk: the copy fails with the system's reason, a backup is put
// back, and the other operands are still installed.
TEST(InstallScenarios, FullDisk) {
  MOUNT_OR_SKIP(fs, fs_type::tmpfs, 1 << 20);
  temp_dir dir;
  write_file(dir / "big", std::string(3 << 20, 'x'));
  write_file(dir / "small", "small\n");
  write_file(*fs / "dst", "old\n", 0640);
  const std::string m = fs->path();
  for (const char *locale : locales) {
    SCOPED_TRACE(locale);
    run_result r = run_install({"-v", "-b", "big", m + "/dst"}, in_dir(dir.path()), locale);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "'big' -> '" + m + "/dst' (backup: '" + m + "/dst~')\n'" + m +
                         "/dst~' -> '" + m + "/dst' (unbackup)\n");
    EXPECT_EQ(r.err, "install: error writing '" + m + "/dst': No space left on device\n");
    EXPECT_EQ(read_file(*fs / "dst"), "old\n");
    EXPECT_EQ(mode_of(*fs / "dst"), 0640u);
    EXPECT_FALSE(exists(*fs / "dst~"));

    r = run_install({"-v", "big", "small", m}, in_dir(dir.path()), locale);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "'big' -> '" + m + "/big'\n'small' -> '" + m + "/small'\n");
    EXPECT_EQ(r.err, "install: error writing '" + m + "/big': No space left on device\n");
    EXPECT_EQ(read_file(*fs / "small"), "small\n");
    EXPECT_EQ(read_file(*fs / "dst"), "old\n");
    ASSERT_EQ(unlink((*fs / "small").c_str()), 0);
    unlink((*fs / "big").c_str());
  }
}

// A read-only file system: every way of writing fails with the system's
// reason, and the files already there stay as they were.
TEST(InstallScenarios, ReadOnlyFileSystem) {
  MOUNT_OR_SKIP(fs, fs_type::tmpfs, 1 << 20);
  temp_dir dir;
  write_file(dir / "a", "A");
  write_file(*fs / "dst", "A", 0755);
  ASSERT_TRUE(fs->remount_read_only());
  const std::string m = fs->path();
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"-v", "a", m + "/new"}, "'a' -> '" + m + "/new'\n",
       "install: cannot create regular file '" + m + "/new': Read-only file system\n"},
      {{"-v", "a", m + "/dst"}, "",
       "install: cannot remove '" + m + "/dst': Read-only file system\n"},
      {{"-v", "-b", "a", m + "/dst"}, "",
       "install: cannot backup '" + m + "/dst': Read-only file system\n"},
      {{"-v", "-D", "a", m + "/x/y"}, "",
       "install: cannot create directory '" + m + "/x': Read-only file system\n"},
      {{"-v", "-D", "-t", m + "/t", "a"}, "",
       "install: cannot create directory '" + m + "/t': Read-only file system\n"},
  };
  for (const char *locale : locales) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back() + " in " + locale);
      run_result r = run_install(c.args, in_dir(dir.path()), locale);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(tree_of(m), describe({{'f', "dst", 0755, "A"}}));
    }
    // Identical: nothing is written, so nothing is refused.
    run_result r = run_install({"-v", "-C", "a", m + "/dst"}, in_dir(dir.path()), locale);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

// As an unprivileged user: a source that cannot be read after the backup
// was made gets the backup put back; without a backup the failure leaves
// nothing in the other places.
TEST(InstallScenarios, UnreadableSourceAsAnotherUser) {
  SKIP_UNLESS_ROOT("to run the program as another user");
  temp_dir dir;
  dir.hand_to(nobody_uid, nobody_gid);
  write_file(dir / "s", "secret\n", 0600);
  write_file(dir / "d", "old\n", 0644);
  ASSERT_EQ(chown((dir / "d").c_str(), nobody_uid, nobody_gid), 0);
  run_options options = in_dir(dir.path());
  options.uid = nobody_uid;
  options.gid = nobody_gid;
  for (const char *locale : locales) {
    run_result r = run_install({"-v", "-b", "s", "d"}, options, locale);
    EXPECT_EQ(r.status, 1) << locale;
    EXPECT_EQ(r.out, "'s' -> 'd' (backup: 'd~')\n'd~' -> 'd' (unbackup)\n") << locale;
    EXPECT_EQ(r.err, "install: cannot open 's' for reading: Permission denied\n") << locale;
    EXPECT_EQ(read_file(dir / "d"), "old\n");
    EXPECT_EQ(mode_of(dir / "d"), 0644u);
    EXPECT_FALSE(exists(dir / "d~"));
  }
  EXPECT_EQ(tree_of(dir.path()),
            describe({{'f', "d", 0644, "old\n"}, {'f', "s", 0600, "secret\n"}}));
}

// As an unprivileged user in a directory it may not write: the files there
// stay as they were, whatever was asked for.
TEST(InstallScenarios, UnwritableDirectoryAsAnotherUser) {
  SKIP_UNLESS_ROOT("to run the program as another user");
  temp_dir dir;
  dir.hand_to(nobody_uid, nobody_gid);
  make_tree(dir, {file_a, {'f', "f", 0644, "F"}, {'d', "ro", 0755}, {'f', "ro/f", 0666, "old"}});
  ASSERT_EQ(chown((dir / "ro/f").c_str(), nobody_uid, nobody_gid), 0);
  ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
  run_options options = in_dir(dir.path());
  options.uid = nobody_uid;
  options.gid = nobody_gid;
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } cases[] = {
      {{"-v", "a", "ro/f"}, "", "install: cannot remove 'ro/f': Permission denied\n"},
      {{"-v", "-b", "a", "ro/f"}, "", "install: cannot backup 'ro/f': Permission denied\n"},
      {{"-v", "--backup=numbered", "f", "ro"}, "",
       "install: cannot backup 'ro/f': Permission denied\n"},
      {{"-v", "a", "ro/new"}, "'a' -> 'ro/new'\n",
       "install: cannot create regular file 'ro/new': Permission denied\n"},
      {{"-v", "-D", "a", "ro/x/y"}, "", "install: cannot create directory 'ro/x': Permission denied\n"},
  };
  for (const char *locale : locales) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.args[c.args.size() - 2] + " " + c.args.back() + " in " + locale);
      run_result r = run_install(c.args, options, locale);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(tree_of(dir / "ro"), describe({{'f', "f", 0666, "old"}}));
    }
  }
}

// As an unprivileged user in a sticky directory that everyone may write:
// another user's file there cannot be replaced, and is reported as not
// removable before anything is copied, as it always was.
TEST(InstallScenarios, StickyDirectoryAsAnotherUser) {
  SKIP_UNLESS_ROOT("to run the program as another user");
  temp_dir dir;
  dir.hand_to(nobody_uid, nobody_gid);
  make_tree(dir, {file_a, {'d', "shared", 01777}, {'f', "shared/theirs", 0644, "old"}});
  ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
  ASSERT_EQ(chown((dir / "shared").c_str(), 0, 0), 0);
  ASSERT_EQ(chown((dir / "shared/theirs").c_str(), 0, 0), 0);
  run_options options = in_dir(dir.path());
  options.uid = nobody_uid;
  options.gid = nobody_gid;
  for (const char *locale : locales) {
    run_result r = run_install({"-v", "a", "shared/theirs"}, options, locale);
    EXPECT_EQ(r.status, 1) << locale;
    EXPECT_EQ(r.out, "") << locale;
    EXPECT_EQ(r.err, "install: cannot remove 'shared/theirs': Operation not permitted\n");
    r = run_install({"-v", "-b", "a", "shared/theirs"}, options, locale);
    EXPECT_EQ(r.status, 1) << locale;
    EXPECT_EQ(r.out, "") << locale;
    EXPECT_EQ(r.err, "install: cannot backup 'shared/theirs': Operation not permitted\n");
    // Its own file there it may replace.
    r = run_install({"-v", "a", "shared/mine"}, options, locale);
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_install({"-v", "a", "shared/mine"}, options, locale);
    EXPECT_EQ(r.out, "removed 'shared/mine'\n'a' -> 'shared/mine'\n") << locale;
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(unlink((dir / "shared/mine").c_str()), 0);
    EXPECT_EQ(tree_of(dir / "shared"), describe({{'f', "theirs", 0644, "old"}}));
  }
}

// -C leaves an identical destination alone (same inode, same time, no
// backup, no line) and writes a different one anew, with its backup.
TEST(InstallScenarios, CompareWithBackupsAndLinks) {
  temp_dir dir;
  run_options options = in_dir(dir.path());
  write_file(dir / "a", "same\n");
  ASSERT_EQ(run_install({"a", "b"}, options).status, 0);
  struct timespec old_times[2] = {{1000000000, 1}, {1100000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "b").c_str(), old_times, 0), 0);
  struct stat before = status_of(dir / "b");

  run_result r = run_install({"-C", "-v", "-b", "a", "b"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  struct stat after = status_of(dir / "b");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(after.st_mtim.tv_nsec, 123456789);
  // Not modified at all: no owner or mode change touched its change time.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_FALSE(exists(dir / "b~"));

  // Different contents of the same size: written anew, the old kept.
  write_file(dir / "a", "diff\n");
  r = run_install({"-C", "-v", "-b", "a", "b"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "'a' -> 'b' (backup: 'b~')\n");
  EXPECT_EQ(read_file(dir / "b"), "diff\n");
  EXPECT_EQ(read_file(dir / "b~"), "same\n");
  EXPECT_EQ(status_of(dir / "b~").st_ino, before.st_ino);

  // A destination that is a link to an identical file is replaced; the
  // file it names keeps its inode.
  ASSERT_EQ(symlink("b", (dir / "lb").c_str()), 0);
  ino_t b_inode = status_of(dir / "b").st_ino;
  r = run_install({"-C", "-v", "a", "lb"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "removed 'lb'\n'a' -> 'lb'\n");
  EXPECT_TRUE(S_ISREG(status_of(dir / "lb").st_mode));
  EXPECT_EQ(status_of(dir / "b").st_ino, b_inode);

  // A source that is a link to an identical file is copied.
  ASSERT_EQ(symlink("a", (dir / "la").c_str()), 0);
  r = run_install({"-C", "-v", "la", "b"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "removed 'b'\n'la' -> 'b'\n");
}

// -C with an owner and group: a destination that has them already is left
// alone; one that has another owner is written anew and given them.
TEST(InstallScenarios, CompareWithOwnerAndGroup) {
  SKIP_UNLESS_ROOT("to give files away");
  temp_dir dir;
  run_options options = in_dir(dir.path());
  write_file(dir / "a", "data\n");
  const std::string owner = std::to_string(nobody_uid), group = std::to_string(nobody_gid);
  ASSERT_EQ(run_install({"-o", owner, "-g", group, "-m", "640", "a", "b"}, options).status, 0);
  ino_t inode = status_of(dir / "b").st_ino;

  run_result r = run_install({"-C", "-v", "-o", owner, "-g", group, "-m", "640", "a", "b"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(status_of(dir / "b").st_ino, inode);

  // Without -o the process's own user is expected: nobody's file differs.
  r = run_install({"-C", "-v", "-m", "640", "a", "b"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "removed 'b'\n'a' -> 'b'\n");
  struct stat st = status_of(dir / "b");
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A sparse source stays sparse: the hole is not written as data.
TEST(InstallScenarios, SparseSourceStaysSparse) {
  temp_dir dir;
  const off_t size = 16 << 20;
  int fd = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  ASSERT_EQ(pwrite(fd, "x", 1, size / 2), 1);
  close(fd);
  if (status_of(dir / "sparse").st_blocks * 512 >= size / 2)
    GTEST_SKIP() << "this file system does not keep holes";
  run_result r = run_install({"-m", "644", "sparse", "copy"}, in_dir(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = status_of(dir / "copy");
  EXPECT_EQ(st.st_size, size);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(read_file(dir / "copy"), read_file(dir / "sparse"));
}

// -D with -t: the directory is made for the first source even when that
// source then fails, and the later sources go into it.
TEST(InstallScenarios, LeadingDirectoriesWhenTheFirstSourceFails) {
  for (const char *locale : locales) {
    SCOPED_TRACE(locale);
    temp_dir dir;
    make_tree(dir, {file_a});
    run_result r = run_install({"-v", "-D", "-t", "n/m", "nosuch", "a"}, in_dir(dir.path()), locale);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "install: creating directory 'n'\ninstall: creating directory 'n/m'\n"
                     "'a' -> 'n/m/a'\n");
    EXPECT_EQ(r.err, "install: cannot stat 'nosuch': No such file or directory\n");
    EXPECT_EQ(tree_of(dir.path()),
              describe({file_a, {'d', "n", 0755}, {'d', "n/m", 0755}, {'f', "n/m/a", 0755, "A"}}));

    // -T with -D: the last operand is the file's name.
    r = run_install({"-v", "-T", "-D", "a", "x/y"}, in_dir(dir.path()), locale);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "install: creating directory 'x'\n'a' -> 'x/y'\n");
    EXPECT_EQ(read_file(dir / "x/y"), "A");
  }
}

// -d over several operands: the failures are reported, the others made,
// and the status is 1.
TEST(InstallScenarios, DirectoryOperandsWithFailures) {
  for (const char *locale : locales) {
    SCOPED_TRACE(locale);
    temp_dir dir;
    make_tree(dir, {file_a, {'d', "e", 02775}});
    run_result r = run_install({"-v", "-d", "a", "x/y", "a/z", "e", "./w/"},
                               in_dir(dir.path()), locale);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "install: creating directory 'x'\ninstall: creating directory 'x/y'\n"
                     "install: creating directory './w/'\n");
    // These messages quote the name as words of the command line are.
    const std::string a = std::string(locale) == "C" ? "'a'" : "\u2018a\u2019";
    EXPECT_EQ(r.err, "install: cannot create directory " + a + ": File exists\n" +
                         "install: cannot create directory " + a + ": Not a directory\n");
    EXPECT_EQ(tree_of(dir.path()), describe({file_a,
                                             {'d', "e", 0755},
                                             {'d', "w", 0755},
                                             {'d', "x", 0755},
                                             {'d', "x/y", 0755}}));
  }
}

// With standard output closed the lines are lost and the run fails, but
// nothing is written into the files it creates.
TEST(InstallScenarios, VerboseWithStandardOutputClosed) {
  temp_dir dir;
  make_tree(dir, {file_a});
  run_options options = in_dir(dir.path());
  options.close_stdout = true;
  run_result r = run_install({"-v", "-D", "a", "n/b"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: write error: Bad file descriptor\n");
  EXPECT_EQ(tree_of(dir.path()),
            describe({file_a, {'d', "n", 0755}, {'f', "n/b", 0755, "A"}}));
}

}
}
