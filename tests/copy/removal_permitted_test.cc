#include "src/copy/removal_permitted.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/skip_unless_root.h"
#include "tests/support/temp_dir.h"

namespace kestrel {
namespace {

using testing::temp_dir;

// Run as nobody in a directory of its own holding "open" (nobody's),
// "sticky" (root's, 01777) and "closed" (root's, 0755). The name's own file
// need not exist: only its directory is asked.
TEST(RemovalPermitted, AccessAndStickyRulesOfTheNamesDirectory) {
  SKIP_UNLESS_ROOT("to drop to nobody");
  temp_dir dir;
  dir.hand_to(testing::nobody_uid, testing::nobody_gid);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  ASSERT_EQ(chown((dir / "open").c_str(), testing::nobody_uid, testing::nobody_gid), 0);
  ASSERT_EQ(mkdir((dir / "sticky").c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(mkdir((dir / "closed").c_str(), 0755), 0);

  uid_t nobody = testing::nobody_uid;
  const struct {
    const char *name;
    uid_t owner;       // of the name to be removed
    bool privileged;   // may remove others' files from sticky directories
    int expected;      // 0, or the errno removal would meet
    const char *why;
  } cases[] = {
      {"open/f", 0, false, 0, "a directory nobody may write"},
      {"sticky/f", 0, false, EPERM, "sticky: neither the file's nor the directory's owner"},
      {"sticky/f", nobody, false, 0, "sticky: the file's owner may"},
      {"sticky/f", 0, true, 0, "sticky: a privileged process may"},
      {"sticky//f", 0, false, EPERM, "repeated slashes name the same directory"},
      {"closed/f", 0, false, EACCES, "no write access to the directory"},
      {"closed/f", nobody, true, EACCES, "privilege is no write access"},
      {"f", 0, false, 0, "a bare name: the directory given, nobody's own"},
      {"missing/f", 0, false, ENOENT, "no such directory"},
  };
  testing::run_options as_nobody;
  as_nobody.uid = testing::nobody_uid;
  as_nobody.gid = testing::nobody_gid;
  as_nobody.cwd = dir.path();
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.why);
    testing::run_result r = testing::run_function([&] {
      errno = 0;
      int result = removal_permitted(AT_FDCWD, c.name, c.owner, c.privileged);
      int error = result == 0 ? 0 : errno;
      if ((result == 0) != (c.expected == 0) || error != c.expected)
        return testing::child_failure("%d: %s", result, strerror(error));
      return 0;
    }, as_nobody);
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // Relative to a directory descriptor, as the copy asks.
  testing::run_result r = testing::run_function([&] {
    int closed = open((dir / "closed").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (closed < 0 || removal_permitted(closed, "f", 0, false) != -1 || errno != EACCES)
      return testing::child_failure("a bare name in a closed directory: %s", strerror(errno));
    return 0;
  }, as_nobody);
  EXPECT_EQ(r.status, 0) << r.err;
}

}
}
