#include "src/install/mode_string.h"

#include <stdlib.h>

#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace kestrel {
namespace {

struct free_deleter {
  void operator()(perm_change *p) const { free(p); }
};
using compiled_mode = std::unique_ptr<perm_change, free_deleter>;

compiled_mode compile(const char *text) { return compiled_mode(compile_mode_string(text)); }

std::string octal(mode_t m) {
  char buf[16];
  snprintf(buf, sizeof buf, "%#o", static_cast<unsigned>(m));
  return buf;
}

// What install derives from -m: the file mode, and the directory mode with the
// bits it sets or clears, each applied to old mode 0 with mask 0.
struct install_case {
  const char *text;
  mode_t file_mode;
  mode_t file_touched;
  mode_t dir_mode;
  mode_t dir_touched;
};

TEST(ModeString, InstallResultsForFilesAndDirectories) {
  const install_case cases[] = {
      {"0", 0, 07777, 0, 01777},
      {"7777", 07777, 07777, 07777, 07777},
      {"755", 0755, 07777, 0755, 01777},
      {"0755", 0755, 07777, 0755, 01777},
      {"00755", 0755, 07777, 0755, 07777},
      {"0000755", 0755, 07777, 0755, 07777},
      {"2755", 02755, 07777, 02755, 03777},  // names set-group-ID only
      {"=", 0, 07777, 0, 01777},
      {"u=", 0, 04700, 0, 0700},  // a directory's set-user-ID is not mentioned
      {"+755", 0755, 0755, 0755, 0755},
      {"=755", 0755, 07777, 0755, 07777},
      {"a=rX", 0444, 07777, 0555, 01777},
      {"u=rwx,g=u-w,o=", 0750, 07777, 0750, 01777},
      {"ug+s", 06000, 06000, 06000, 06000},
      {"u+x", 0100, 0100, 0100, 0100},
      {"+X", 0, 0, 0111, 0111},
      {"a+X,a-X", 0, 0, 0, 0111},
      {"u+rw,g+r,o+r", 0644, 0644, 0644, 0644},
      {"go=u", 0, 03077, 0, 01077},  // copying from an empty class
      {"u+rwx,go=u", 0777, 03777, 0777, 01777},
      {"u=rwxs,g=rxs,o=t", 07750, 07777, 07750, 07777},
      {"g+s", 02000, 02000, 02000, 02000},
      {"ug=rw", 0660, 06770, 0660, 0770},
      {"u+r+w-r", 0200, 0600, 0200, 0600},
      {"+t,o-t", 0, 01000, 0, 01000},
      {"u=g+", 0, 04700, 0, 0700},  // a copy letter before another operator
  };
  for (const install_case &c : cases) {
    compiled_mode m = compile(c.text);
    ASSERT_NE(m, nullptr) << c.text;
    mode_t touched = 0123456;
    EXPECT_EQ(octal(apply_mode_changes(0, false, 0, m.get(), &touched)), octal(c.file_mode))
        << c.text;
    EXPECT_EQ(octal(touched), octal(c.file_touched)) << c.text;
    touched = 0123456;
    EXPECT_EQ(octal(apply_mode_changes(0, true, 0, m.get(), &touched)), octal(c.dir_mode))
        << c.text;
    EXPECT_EQ(octal(touched), octal(c.dir_touched)) << c.text;
  }
}

TEST(ModeString, NumericNamedBitsFollowDigitCount) {
  const struct {
    const char *text;
    mode_t value;
    mode_t named;
  } cases[] = {
      {"0", 0, 01777},       {"755", 0755, 01777},    {"4755", 04755, 05777},
      {"7777", 07777, 07777}, {"00000", 0, 07777},    {"000000000000007777", 07777, 07777},
  };
  for (const auto &c : cases) {
    compiled_mode m = compile(c.text);
    ASSERT_NE(m, nullptr) << c.text;
    const perm_change *p = m.get();
    EXPECT_EQ(p[0].op, '=') << c.text;
    EXPECT_EQ(p[0].kind, PERM_PLAIN) << c.text;
    EXPECT_EQ(octal(p[0].who_mask), "07777") << c.text;
    EXPECT_EQ(octal(p[0].perm_bits), octal(c.value)) << c.text;
    EXPECT_EQ(octal(p[0].named_bits), octal(c.named)) << c.text;
    EXPECT_EQ(p[1].kind, PERM_END) << c.text;
  }
}

TEST(ModeString, SymbolicRecordsInOrder) {
  compiled_mode m = compile("ug+rX-s,o=g,=644");
  ASSERT_NE(m, nullptr);
  const perm_change *p = m.get();
  EXPECT_EQ(p[0].op, '+');
  EXPECT_EQ(p[0].kind, PERM_EXEC_IF_ANY);
  EXPECT_EQ(octal(p[0].who_mask), "06770");
  EXPECT_EQ(octal(p[0].perm_bits), "0444");
  EXPECT_EQ(octal(p[0].named_bits), "0440");
  EXPECT_EQ(p[1].op, '-');
  EXPECT_EQ(p[1].kind, PERM_PLAIN);
  EXPECT_EQ(octal(p[1].who_mask), "06770");
  EXPECT_EQ(octal(p[1].named_bits), "06000");
  EXPECT_EQ(p[2].op, '=');
  EXPECT_EQ(p[2].kind, PERM_COPY_CLASS);
  EXPECT_EQ(octal(p[2].who_mask), "01007");
  EXPECT_EQ(octal(p[2].perm_bits), "070");
  EXPECT_EQ(octal(p[2].named_bits), "0");
  EXPECT_EQ(p[3].kind, PERM_PLAIN);
  EXPECT_EQ(octal(p[3].who_mask), "07777");
  EXPECT_EQ(octal(p[3].perm_bits), "0644");
  EXPECT_EQ(octal(p[3].named_bits), "07777");
  EXPECT_EQ(p[4].kind, PERM_END);
}

struct old_mode_case {
  const char *text;
  mode_t old_mode;
  bool directory;
  mode_t mask;
  mode_t result;
  mode_t touched;
};

// Existing bits, the directory set-ID rule and the mask, as chmod-style
// callers use them.
TEST(ModeString, AppliesToExistingModesAndMask) {
  const old_mode_case cases[] = {
      {"u+x", 0644, false, 0, 0744, 0100},
      {"+X", 0644, false, 0, 0644, 0},
      {"+X", 0744, false, 0, 0755, 0111},
      {"g=u", 0640, false, 0, 0660, 02070},
      {"o=g", 0750, false, 0, 0755, 01007},
      {"g-g", 0775, false, 0, 0705, 070},
      {"o+u", 04700, false, 0, 04707, 07},  // the copied class brings no set-ID bit
      {"755", 02700, true, 0, 02755, 01777},
      {"755", 06700, true, 0, 06755, 01777},
      {"755", 02700, false, 0, 0755, 07777},
      {"00755", 02700, true, 0, 0755, 07777},
      {"=", 06777, true, 0, 06000, 01777},
      {"u=rwx", 06000, true, 0, 06700, 0700},
      {"u=rwxs", 06000, true, 0, 06700, 04700},
      {"ug-s", 06755, true, 0, 0755, 06000},
      {"a=", 07777, false, 0, 0, 07777},
      {"a=", 07777, true, 0, 06000, 01777},
      // File type bits are dropped: the result is permission bits only.
      {"u+w", 0100444, false, 0, 0644, 0200},
      // Without class letters the mask limits the change; with them it does not.
      {"+w", 0444, false, 022, 0644, 0200},
      {"a+w", 0444, false, 022, 0666, 0222},
      {"=rwx", 0777, false, 027, 0750, 07777},
      {"-w", 0666, false, 022, 0466, 0200},
      // Digits after an operator stand for every class, so the mask does not
      // limit them.
      {"+755", 0, false, 077, 0755, 0755},
      {"=X", 0, true, 022, 0111, 01777},
  };
  for (const old_mode_case &c : cases) {
    compiled_mode m = compile(c.text);
    ASSERT_NE(m, nullptr) << c.text;
    mode_t touched = 0;
    mode_t result = apply_mode_changes(c.old_mode, c.directory, c.mask, m.get(), &touched);
    std::string where = std::string(c.text) + " on " + octal(c.old_mode) +
                        (c.directory ? " dir" : " file") + " mask " + octal(c.mask);
    EXPECT_EQ(octal(result), octal(c.result)) << where;
    EXPECT_EQ(octal(touched), octal(c.touched)) << where;
  }
}

TEST(ModeString, TouchedPointerIsOptional) {
  compiled_mode m = compile("u+x");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(apply_mode_changes(0600, false, 0, m.get(), nullptr), 0700u);
}

const char *const invalid_modes[] = {
    "",           // empty
    "8",          // not octal
    "75a",        // digits followed by a letter
    "0755,",      // numeric mode followed by a comma
    "10000",      // above 07777
    "77777",
    "00000000000000000000010000",  // above 07777 however many leading zeros
    "+10000",     // above 07777 after an operator
    "u+755",      // digits after class letters
    "a=0",
    "=7+x",       // digits followed by an operator
    "+7x",        // digits followed by a letter
    "g+gx",       // a copy letter must stand alone
    "u+xg",
    "u=gw",
    "u",          // a clause without operator
    "ux",
    "r",
    "u+x,",       // an empty clause
    ",u+x",
    "u+x,,g+x",
    "+8",         // a trailing character after an action
    "u+x g+x",
    "u+rwq",
    "U+x",
    "u!x",
    "+x\n",
};

TEST(ModeString, RejectsInvalidText) {
  for (const char *text : invalid_modes)
    EXPECT_EQ(compile(text), nullptr) << '"' << text << '"';
}

TEST(ModeString, RejectionPrintsNothing) {
  testing::run_result r = testing::run_function([] {
    int accepted = 0;
    for (const char *text : invalid_modes) {
      perm_change *p = compile_mode_string(text);
      accepted += p != nullptr;
      free(p);
    }
    return accepted;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// The changes of a mode compiled into room the caller offers are those of
// the mode compiled on its own; the room is used exactly when they fit
// (clauses plus the end record), and nothing else is to be released.
TEST(ModeString, CompiledIntoOfferedRoomWhenTheChangesFit) {
  struct room_case {
    const char *text;
    size_t records;  // with the end record
  };
  const room_case cases[] = {
      {"0644", 2}, {"4755", 2}, {"u+x", 2}, {"u+x,g-w", 3}, {"=,+,-", 4}, {"a=rX,u+w,go-st", 4},
  };
  for (const room_case &c : cases) {
    compiled_mode alone = compile(c.text);
    ASSERT_NE(alone, nullptr) << c.text;
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{8}}) {
      perm_change room[8];
      perm_change *changes = compile_mode_string(c.text, {room, capacity});
      ASSERT_NE(changes, nullptr) << c.text;
      EXPECT_EQ(changes == room, c.records <= capacity) << c.text << " in " << capacity;
      for (size_t i = 0; i < c.records; i++) {
        SCOPED_TRACE(std::string(c.text) + " record " + std::to_string(i));
        EXPECT_EQ(changes[i].op, alone.get()[i].op);
        EXPECT_EQ(changes[i].kind, alone.get()[i].kind);
        EXPECT_EQ(changes[i].who_mask, alone.get()[i].who_mask);
        EXPECT_EQ(changes[i].perm_bits, alone.get()[i].perm_bits);
        EXPECT_EQ(changes[i].named_bits, alone.get()[i].named_bits);
      }
      EXPECT_EQ(changes[c.records - 1].kind, PERM_END);
      if (changes != room)
        free(changes);
    }
  }
  // Rejected text leaves nothing to release, whichever room was used.
  perm_change room[8];
  for (const char *text : invalid_modes)
    EXPECT_EQ(compile_mode_string(text, {room, std::size(room)}), nullptr) << '"' << text << '"';
}

TEST(ModeString, AcceptsEdgesOfTheGrammar) {
  const char *const valid[] = {
      "07777", "+07777", "-0", "=0,u+x", "+7,-1", "u=g+", "o=u,g=o", "a+rwxXst",
      "ugoa+", "-", "+", "u+r,g-w,o=x", "+r+7",
  };
  for (const char *text : valid)
    EXPECT_NE(compile(text), nullptr) << '"' << text << '"';
}

}
}
