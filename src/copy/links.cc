#include "src/copy/links.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/temporary_name.h"
#include "src/copy/signal_cleanup.h"

namespace kestrel {

namespace {

constexpr char temporary_pattern[] = "CuXXXXXX";
constexpr size_t temporary_x_count = 6;
constexpr size_t stack_name_size = 256;

// The temporary name next to dst_name: its directory part followed by
// "CuXXXXXX". Short names stay on the stack.
class temporary_name {
public:
  explicit temporary_name(const char *dst_name) {
    const char *slash = strrchr(dst_name, '/');
    size_t dir_length = slash ? static_cast<size_t>(slash + 1 - dst_name) : 0;
    size_t size = dir_length + sizeof temporary_pattern;
    if (size > stack_name_size) {
      heap_ = static_cast<char *>(malloc(size));
      if (!heap_)
        return;
      name_ = heap_;
    }
    memcpy(name_, dst_name, dir_length);
    memcpy(name_ + dir_length, temporary_pattern, sizeof temporary_pattern);
    ok_ = true;
  }
  temporary_name(const temporary_name &) = delete;
  temporary_name &operator=(const temporary_name &) = delete;
  ~temporary_name() { free(heap_); }

  bool ok() const { return ok_; }
  char *get() { return name_; }

private:
  char stack_[stack_name_size];
  char *heap_ = nullptr;
  char *name_ = stack_;
  bool ok_ = false;
};

struct hard_link_request {
  int src_dir;
  const char *src_name;
  int dst_dir;
  int flags;
};

int try_hard_link(char *name, void *arg) {
  auto *r = static_cast<hard_link_request *>(arg);
  return linkat(r->src_dir, r->src_name, r->dst_dir, name, r->flags);
}

struct symlink_request {
  const char *contents;
  int dst_dir;
};

int try_symlink(char *name, void *arg) {
  auto *r = static_cast<symlink_request *>(arg);
  return symlinkat(r->contents, r->dst_dir, name);
}

// Makes the new link under a temporary name with attempt and renames it over
// dst_name. 0 when the name was replaced, else a positive errno; the
// temporary name never outlives the call.
int replace_through_temporary(int dst_dir, const char *dst_name, void *request,
                              temporary_name_attempt_fn attempt, bool unlink_after_rename) {
  temporary_name tmp(dst_name);
  if (!tmp.ok())
    return ENOMEM;
  if (try_temporary_names(tmp.get(), 0, request, attempt, temporary_x_count) < 0)
    return errno;
  int slot = register_temporary_name(dst_dir, tmp.get(), nullptr);
  int result = renameat(dst_dir, tmp.get(), dst_dir, dst_name) == 0 ? 0 : errno;
  // Removes the temporary name after a failed rename, and after a rename
  // between two links of the same file, which leaves both names in place.
  if (result != 0 || unlink_after_rename)
    unlinkat(dst_dir, tmp.get(), 0);
  forget_temporary(slot);
  return result;
}

}

int link_replacing(int src_dir, const char *src_name, int dst_dir, const char *dst_name,
                   int flags, bool replace, int earlier_errno, bool *replaced) {
  if (replaced)
    *replaced = false;
  if (earlier_errno < 0) {
    if (linkat(src_dir, src_name, dst_dir, dst_name, flags) == 0)
      return 0;
    earlier_errno = errno;
  }
  if (earlier_errno != EEXIST || !replace)
    return earlier_errno;
  hard_link_request request = {src_dir, src_name, dst_dir, flags};
  int error = replace_through_temporary(dst_dir, dst_name, &request, try_hard_link, true);
  if (replaced)
    *replaced = error == 0;
  return error;
}

int symlink_replacing(const char *contents, int dst_dir, const char *dst_name, bool replace,
                      int earlier_errno, bool *replaced) {
  if (replaced)
    *replaced = false;
  if (earlier_errno < 0) {
    if (symlinkat(contents, dst_dir, dst_name) == 0)
      return 0;
    earlier_errno = errno;
  }
  if (earlier_errno != EEXIST || !replace)
    return earlier_errno;
  symlink_request request = {contents, dst_dir};
  int error = replace_through_temporary(dst_dir, dst_name, &request, try_symlink, false);
  if (replaced)
    *replaced = error == 0;
  return error;
}

bool make_hard_link(const char *src_name, int src_dir, const char *src_rel, const char *dst_name,
                    int dst_dir, const char *dst_rel, bool replace, bool announce, bool follow) {
  bool replaced;
  int result = link_replacing(src_dir, src_rel, dst_dir, dst_rel, follow ? AT_SYMLINK_FOLLOW : 0,
                              replace, -1, &replaced);
  if (result == 0) {
    if (replaced && announce)
      printf(_("removed %s\n"), quote_name(dst_name));
    return true;
  }

  std::string source;
  if (src_name) {
    source = src_name;
  } else {
    // The source is named relative to the destination's directory: show it
    // with the directory part the destination was named with.
    size_t dst_length = strlen(dst_name);
    size_t rel_length = strlen(dst_rel);
    source.assign(dst_name, dst_length >= rel_length ? dst_length - rel_length : 0);
    source += src_rel;
  }
  report_error(0, result, _("cannot create hard link %s to %s"),
               quote_name(dst_name),
               quote_name(1, source.c_str()));
  return false;
}

}
