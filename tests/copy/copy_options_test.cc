/*
 * Checks how the options and per-run tables of a copy are set up and validated. Cases that abort,
 * exit, or change process-wide state such as the umask, the user or the table allocator run
 * through testing::run_function in a child, and the parent judges the exit status and captured
 * output. The option checks spoil a minimal valid record and match the assertion text that
 * valid_options prints, while the table tests inspect the sizes, callbacks and duplicate handling
 * of the tables held by a copy_run. The last test follows the operand names that copy_item leaves
 * in the run.
 */
#include "lib/current_umask.h"
#include "src/copy/copy_item.h"
#include "src/copy/copy_options.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/htable_testing.h"
#include "src/copy/copy_item.h"
#include "src/copy/tracking.h"
#include "tests/support/options_for.h"
#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

// These strings must equal the stringified assertion conditions character for character, spacing
// included, because the whole message is compared. Cases must refer to the constants themselves,
// since the test later finds the check by comparing pointers, not text.
const char *const backup_text = "((unsigned int) (co->backup_type) <= numbered_backups)";
const char *const sparse_text =
    "((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == SPARSE_AUTO || "
    "(co->sparse_mode) == SPARSE_ALWAYS)";
const char *const reflink_text =
    "((co->reflink_mode) == REFLINK_NEVER || (co->reflink_mode) == REFLINK_AUTO || "
    "(co->reflink_mode) == REFLINK_ALWAYS)";
const char *const links_text = "!(co->hard_link && co->symbolic_link)";
const char *const reflink_sparse_text =
    "! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO)";

// The entry checks and callers rely on these numbers.
static_assert(FOLLOW_UNSET == 1 && FOLLOW_NEVER == 2 && FOLLOW_ARGS == 3 && FOLLOW_ALWAYS == 4);
static_assert(OVERWRITE_FORCE == 1 && OVERWRITE_REFUSE == 2 && OVERWRITE_SKIP == 3 &&
              OVERWRITE_ASK == 4 && OVERWRITE_UNSET == 5);
// No enumerator is 0, so a record that was only cleared fails the sparse check until a caller
// picks a mode. The "fresh record" case depends on this.
static_assert(SPARSE_NEVER == 1 && SPARSE_AUTO == 2 && SPARSE_ALWAYS == 3);
// REFLINK_NEVER is 0, so clearing a record already gives a valid reflink mode, unlike the sparse
// mode.
static_assert(REFLINK_NEVER == 0 && REFLINK_AUTO == 1 && REFLINK_ALWAYS == 2);
static_assert(sizeof(follow_mode) == 4 && sizeof(overwrite_policy) == 4 &&
              sizeof(sparse_mode) == 4 && sizeof(reflink_mode) == 4);
static_assert(sizeof(copy_options::prior_rename_error) == 4);

// Each call builds a new record, so one case can spoil its copy without affecting the next.
copy_options valid_record() { return testing::options_for(testing::copy_use::minimal); }

// What the system's assertion routine prints for a failed check, apart from
// the line number, which is returned in *line.
bool is_assertion_message(const std::string &err, const std::string &expression, int *line) {
  // The assertion message starts with the program's short name and the source path, so the digits
  // of the line number begin right after this prefix.
  std::string prefix = std::string(program_invocation_short_name) + ": src/copy:";
  if (err.compare(0, prefix.size(), prefix) != 0)
    return false;
  size_t digits_end = err.find_first_not_of("0123456789", prefix.size());
  // Rejects a message with no digits and one that ends in digits, so stoi gets at least one digit
  // and the substr below a valid position.
  if (digits_end == prefix.size() || digits_end == std::string::npos)
    return false;
  *line = std::stoi(err.substr(prefix.size(), digits_end - prefix.size()));
  // Comparing the whole remainder, newline included, means that extra output after the message
  // also counts as a mismatch.
  return err.substr(digits_end) ==
         ": valid_options: Assertion `" + expression + "' failed.\n";
}

// One row of the validation table: a change made to a valid record and the outcome it must have.
struct check_case {
  const char *what;
  // Runs in the child, on a fresh valid record, before valid_options sees it.
  std::function<void(copy_options *)> spoil;
  const char *expression;  // null: the record is valid
};

TEST(ValidOptions, EachViolationAbortsWithItsOwnText) {
  // Values just outside a range sit beside accepted ones. Backup type -1 exercises the cast in the
  // check: as an unsigned int it becomes 4294967295, which is above numbered_backups, so a single
  // comparison rejects values past either end.
  const check_case cases[] = {
      {"fresh record", [](copy_options *o) { copy_options_init(o); }, sparse_text},
      {"backup type 4", [](copy_options *o) { o->backup_type = static_cast<backup_type>(4); },
       backup_text},
      {"backup type -1",
       [](copy_options *o) { o->backup_type = static_cast<backup_type>(-1); }, backup_text},
      {"backup type numbered",
       [](copy_options *o) { o->backup_type = numbered_backups; }, nullptr},
      {"sparse 0", [](copy_options *o) { o->sparse_mode = static_cast<sparse_mode>(0); },
       sparse_text},
      {"sparse 4", [](copy_options *o) { o->sparse_mode = static_cast<sparse_mode>(4); },
       sparse_text},
      {"sparse never", [](copy_options *o) { o->sparse_mode = SPARSE_NEVER; }, nullptr},
      {"sparse always", [](copy_options *o) { o->sparse_mode = SPARSE_ALWAYS; }, nullptr},
      {"reflink 3", [](copy_options *o) { o->reflink_mode = static_cast<reflink_mode>(3); },
       reflink_text},
      {"hard and symbolic",
       [](copy_options *o) { o->hard_link = o->symbolic_link = true; }, links_text},
      {"hard only", [](copy_options *o) { o->hard_link = true; }, nullptr},
      {"reflink always, sparse never",
       [](copy_options *o) {
         // Both modes are legal alone and pass their own range checks, so only the combined check
         // can fail here.
         o->reflink_mode = REFLINK_ALWAYS;
         o->sparse_mode = SPARSE_NEVER;
       },
       reflink_sparse_text},
      {"reflink always, sparse always",
       [](copy_options *o) {
         o->reflink_mode = REFLINK_ALWAYS;
         o->sparse_mode = SPARSE_ALWAYS;
       },
       reflink_sparse_text},
      {"reflink always, sparse auto",
       [](copy_options *o) { o->reflink_mode = REFLINK_ALWAYS; }, nullptr},
      {"reflink auto, sparse never",
       [](copy_options *o) {
         // The combined rule binds REFLINK_ALWAYS only; with REFLINK_AUTO a sparse mode other than
         // SPARSE_AUTO is accepted.
         o->reflink_mode = REFLINK_AUTO;
         o->sparse_mode = SPARSE_NEVER;
       },
       nullptr},
      // The first violated check is the one reported.
      {"backup and sparse",
       [](copy_options *o) {
         // Both fields are out of range, yet only the backup text may appear, because the first
         // failed assertion ends the process.
         o->backup_type = static_cast<backup_type>(7);
         o->sparse_mode = static_cast<sparse_mode>(0);
       },
       backup_text},
      {"links and reflink",
       [](copy_options *o) {
         // Breaks the links rule and the combined reflink rule together; the links check comes
         // first, so its text is expected.
         o->hard_link = o->symbolic_link = true;
         o->reflink_mode = REFLINK_ALWAYS;
         o->sparse_mode = SPARSE_NEVER;
       },
       links_text},
  };
  // Slot i holds the source line reported for order[i]. A slot after the first that no case fills
  // stays -1 and makes the ordering comparison at the end fail.
  std::vector<int> lines(5, -1);
  const char *const order[] = {backup_text, sparse_text, reflink_text, links_text,
                               reflink_sparse_text};
  for (const check_case &c : cases) {
    // A failed check aborts the process, so every case gets its own child and the loop can go on
    // to the next row.
    testing::run_result r = testing::run_function([&] {
      copy_options o = valid_record();
      c.spoil(&o);
      valid_options(o);
      return 0;
    });
    if (!c.expression) {
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(r.err, "") << c.what;
      continue;
    }
    // A child killed by a signal is reported as 128 plus the signal number; SIGABRT is 6 on Linux,
    // which gives 134.
    EXPECT_EQ(r.status, 128 + SIGABRT) << c.what;
    int line = 0;
    EXPECT_TRUE(is_assertion_message(r.err, c.expression, &line)) << c.what << ": " << r.err;
    // Finds the check by pointer identity. Several cases share a text, and each simply stores the
    // line again.
    for (int i = 0; i < 5; i++)
      if (order[i] == c.expression)
        lines[i] = line;
  }
  // The checks are made in their documented order.
  for (int i = 1; i < 5; i++)
    EXPECT_LT(lines[i - 1], lines[i]) << i;
}

TEST(CopyOptionsInit, ClearsEverythingAndSetsPrivilegeAndRenameDefaults) {
  copy_options o;
  // Garbage everywhere first: the record is trivially copyable, so its bytes
  // may be overwritten.
  memset(static_cast<void *>(&o), 0xa5, sizeof o);
  // With every byte preset to a nonzero pattern, a field that the call leaves untouched shows up
  // as a wrong value below.
  copy_options_init(&o);
  // Taken from the effective user, so the test holds whether or not it is run as root.
  bool root = geteuid() == 0;
  EXPECT_EQ(o.privileged_chown, root);
  EXPECT_EQ(o.privileged_owner, root);
  EXPECT_EQ(o.prior_rename_error, -1);
  EXPECT_EQ(o.backup_type, disabled_backups);
  // 0 is not an enumerator of the follow, overwrite or sparse modes, which start at 1, so these
  // are compared as integers. It marks a choice the caller still has to make.
  EXPECT_EQ(static_cast<int>(o.follow_mode), 0);
  EXPECT_EQ(static_cast<int>(o.overwrite_policy), 0);
  EXPECT_EQ(static_cast<int>(o.sparse_mode), 0);
  EXPECT_EQ(o.reflink_mode, REFLINK_NEVER);
  EXPECT_EQ(o.forced_mode, 0u);
  EXPECT_EQ(o.target_context, nullptr);
  // The tables of a run exist only once the caller asks for them.
  copy_run run;
  EXPECT_EQ(run.created_names, nullptr);
  EXPECT_EQ(run.seen_sources, nullptr);
  EXPECT_EQ(run.copied_sources_map, nullptr);
  // Gathering the flags lets one loop check them; a failure prints the index, which is the
  // position in this list.
  const bool flags[] = {o.special_as_regular, o.remove_dest_first, o.remove_dest_on_open_error,
                        o.hard_link, o.moving, o.forbid_cross_device_copy, o.installing,
                        o.stay_on_device, o.keep_owner, o.keep_mode, o.keep_times,
                        o.mode_explicitly_dropped, o.keep_hard_links, o.copy_contents,
                        o.strict_keep, o.keep_context, o.strict_keep_context, o.keep_xattrs,
                        o.strict_keep_xattrs, o.quiet_unsupported, o.descend,
                        o.use_forced_mode, o.symbolic_link, o.only_if_newer, o.report_actions,
                        o.report_debug, o.input_is_terminal, o.write_through_dangling,
                        o.final_operand};
  for (size_t i = 0; i < sizeof flags / sizeof flags[0]; i++)
    EXPECT_FALSE(flags[i]) << i;
}

TEST(CopyOptionsInit, UnprivilegedUserGetsNoPrivilegedFlags) {
  // Switching to another user and group needs root, so the test is skipped otherwise.
  SKIP_UNLESS_ROOT("to run a child as another user");
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  testing::run_result r = testing::run_function([] {
    copy_options o;
    copy_options_init(&o);
    // Packs both flags into the exit status: 1 is privileged_chown, 2 is privileged_owner and 3 is
    // both, so a failure tells which one was set.
    return (o.privileged_chown ? 1 : 0) | (o.privileged_owner ? 2 : 0);
  }, as_nobody);
  EXPECT_EQ(r.status, 0);
}

TEST(CurrentUmask, ReadOnceAndLeftUnchanged) {
  testing::run_result r = testing::run_function([] {
    // The umask belongs to the whole process, so it is changed in a child only. It must be set
    // before the first current_umask call, whose result is kept for later calls.
    umask(027);
    if (current_umask() != 027)
      return testing::child_failure("the umask read is not 027");
    // umask returns the previous mask while setting a new one, so this call both checks that 027
    // is still in force and installs 022 for the cache check.
    mode_t now = umask(022);  // the process umask is still what was set
    if (now != 027)
      return testing::child_failure("reading the umask changed it");
    // Cached: the change just made is not seen.
    if (current_umask() != 027)
      return testing::child_failure("the umask was read again");
    // Getting 022 back shows that the second current_umask call did not disturb the mask either.
    if (umask(022) != 022)
      return testing::child_failure("reading the umask changed it");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CreateTables, SizesAndRules) {
  testing::temp_dir dir;
  // The tables identify entries by file status, so a real file is needed to supply one.
  testing::write_file(dir / "f", "x");
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);

  copy_run o;
  create_created_names(o);
  create_seen_sources(o);
  ASSERT_NE(o.created_names, nullptr);
  ASSERT_NE(o.seen_sources, nullptr);
  // Size hint 61 under the default tuning: the smallest prime not below
  // 61 / 0.8.
  EXPECT_EQ(htable_bucket_count(o.created_names), 79u);
  // 61 / 0.8 is 76.25; 77 is 7 * 11 and 78 is even, so 79 is the first prime that fits.
  EXPECT_EQ(htable_bucket_count(o.seen_sources), 79u);
  // The two tables differ only in their hash function. Sharing the equality function is what makes
  // the choice of hash decide whether another spelling is found.
  EXPECT_EQ(o.created_names->hash_fn, identity_hash);
  EXPECT_EQ(o.seen_sources->hash_fn, identity_hash_inode);
  EXPECT_EQ(o.created_names->equal_fn, identity_same_entry);
  EXPECT_EQ(o.seen_sources->equal_fn, identity_same_entry);
  EXPECT_EQ(o.created_names->free_fn, identity_free);
  EXPECT_EQ(o.seen_sources->free_fn, identity_free);
  EXPECT_EQ(o.created_names->tuning, &default_htable_tuning);
  EXPECT_EQ(o.seen_sources->tuning, &default_htable_tuning);

  // seen_sources hashes by inode only, so the same entry named two ways is
  // one entry there; created_names hashes the name too, so only the same
  // spelling is found.
  std::string name = dir / "f";
  // Names the same file through an extra "./", so the status matches while the string does not.
  std::string other = dir.path() + "/./f";
  record_name(o.seen_sources, name.c_str(), &st);
  EXPECT_TRUE(holds_name(o.seen_sources, other.c_str(), &st));
  // The entry is already present under its other spelling, so recording it again must leave the
  // count at 1.
  record_name(o.seen_sources, other.c_str(), &st);
  EXPECT_EQ(htable_entry_count(o.seen_sources), 1u);
  record_name(o.created_names, name.c_str(), &st);
  record_name(o.created_names, name.c_str(), &st);
  EXPECT_EQ(htable_entry_count(o.created_names), 1u);
  EXPECT_TRUE(holds_name(o.created_names, name.c_str(), &st));

  create_copied_sources_map(o);
  htable *copied_sources_map = o.copied_sources_map;
  ASSERT_NE(copied_sources_map, nullptr);
  // 103 / 0.8 = 128.75, the next prime is 131.
  EXPECT_EQ(htable_bucket_count(copied_sources_map), 131u);
  EXPECT_EQ(htable_entry_count(copied_sources_map), 0u);
  EXPECT_EQ(copied_sources_map->hash_fn, source_copy_hash);
  EXPECT_EQ(copied_sources_map->equal_fn, source_copy_equal);
  EXPECT_EQ(copied_sources_map->free_fn, source_copy_free);
  EXPECT_EQ(copied_sources_map->tuning, &default_htable_tuning);
}

TEST(CreateTables, ExhaustedMemoryEndsTheProgram) {
  // Lambdas without captures convert to plain function pointers, so the three creators fit in one
  // array. Each builds its own run.
  void (*const creators[])() = {
      [] {
        copy_run run;
        create_created_names(run);
      },
      [] {
        copy_run run;
        create_seen_sources(run);
      },
      [] {
        copy_run run;
        create_copied_sources_map(run);
      },
  };
  for (auto create : creators) {
    testing::run_result r = testing::run_function([&] {
      // The failing allocator is installed in the child only, so the parent's tables are
      // unaffected and nothing has to be restored.
      htable_allocator = [](size_t, size_t) -> void * {
        errno = ENOMEM;
        return nullptr;
      };
      create();
      // Reached only if the creator returns despite the failed allocation; status 0 then fails the
      // check for 1.
      return 0;
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(program_invocation_short_name) + ": memory exhausted\n");
  }
}

TEST(TopLevelNames, KeptUntilTheNextCall) {
  // copy_item keeps the operand names of its latest call in the run (the
  // caller's pointers), whatever becomes of the copy: here the sources do
  // not exist.
  testing::temp_dir dir;
  // The change of directory stays in the child, and the relative operands resolve inside the empty
  // scratch directory.
  testing::run_result r = testing::run_function([&] {
    if (chdir(dir.path().c_str()) != 0)
      return testing::child_failure("chdir: %s", strerror(errno));
    copy_options o = valid_record();
    copy_run run;
    if (run.top_source_name || run.top_dest_name)
      return testing::child_failure("a new run already has top-level names");
    const char *source = "src/a";
    const char *dest = "dest/b";
    bool into_self = false;
    // The result is ignored on purpose: the source is missing, and only the names kept in the run
    // matter here.
    copy_item(source, dest, AT_FDCWD, dest, 0, o, run, &into_self, nullptr);
    // Compares addresses, not text, to prove that the run holds the caller's own pointers. The
    // strings must therefore outlive their use through the run.
    if (run.top_source_name != source || run.top_dest_name != dest)
      return testing::child_failure("the first call's names are not kept");
    copy_item("x", "y", AT_FDCWD, "y", 0, o, run, &into_self, nullptr);
    // Uses strcmp because equal string literals need not share one address.
    if (strcmp(run.top_source_name, "x") != 0 || strcmp(run.top_dest_name, "y") != 0)
      return testing::child_failure("the second call's names are not kept");
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
