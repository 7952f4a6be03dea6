#include "src/install/install_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "lib/current_dir_name.h"
#include "lib/fd_above_stdio.h"
#include "lib/final_component.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/trusted_links.h"
#include "src/copy/io_retry.h"

namespace kestrel {

namespace {

// The components of an absolute name with "." dropped and ".." taking the
// one before it away (never above the root), joined with single slashes.
std::string resolved_as_text(std::string_view absolute) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at < absolute.size()) {
    size_t end = absolute.find('/', at);
    if (end == std::string_view::npos)
      end = absolute.size();
    std::string_view part = absolute.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string joined;
  for (std::string_view part : parts) {
    joined += '/';
    joined += part;
  }
  return joined.empty() ? "/" : joined;
}

std::string absolute_name(const install_record &record, std::string_view path) {
  if (!path.empty() && path[0] == '/')
    return std::string(path);
  return record.work_dir + "/" + std::string(path);
}

// Opens the record as root: a name that another user can write beside is
// never a way to make root append to, or create, a file elsewhere. A
// descriptor, or -1 with errno as open_dir_path_trusting_links and openat
// give it.
int open_record_as_root(const char *file, int flags, int mode) {
  flags |= O_NOFOLLOW;
  const char *last = final_component(file);
  // A name without a directory is opened where the run is, and a name of
  // slashes only as the directory it is (which is then refused).
  if (last == file || !*last)
    return openat_above_stdio(AT_FDCWD, file, flags, mode);
  std::string directory(file, static_cast<size_t>(last - file));
  unique_fd dir(open_dir_path_trusting_links(AT_FDCWD, directory.c_str()));
  if (!dir)
    return -1;
  return openat_above_stdio(dir.get(), last, flags, mode);
}

// Why the open file with status st cannot be the record, as an errno value;
// 0 when it can. A file with a second name may be another file of root's
// that someone linked into place.
int unfit_record(const struct stat &st, bool privileged) {
  if (!S_ISREG(st.st_mode))
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (privileged && st.st_nlink != 1)
    return st.st_nlink == 0 ? ENOENT : EMLINK;
  return 0;
}

bool open_record_file(install_record &record, mode_t creation_mask) {
  // O_NONBLOCK: a FIFO never makes the run wait for a reader. It changes
  // nothing for the regular file that is kept.
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int mode = static_cast<int>(0666 & ~creation_mask);
  bool privileged = links_need_owner_check();
  const char *file = record.file.c_str();
  record.fd.reset(privileged ? open_record_as_root(file, flags, mode)
                             : open_above_stdio(file, flags, mode));
  if (!record.fd)
    return false;
  struct stat st;
  int unfit = fstat(record.fd.get(), &st) != 0 ? errno : unfit_record(st, privileged);
  if (unfit) {
    record.fd.reset();
    errno = unfit;
    return false;
  }
  return true;
}

}

bool open_install_record(install_record &record, const char *file, const char *root,
                         mode_t creation_mask) {
  record.file = file;
  if (!open_record_file(record, creation_mask)) {
    report_error(0, errno, _("cannot open %s"), quote_name(record.file.c_str()));
    return false;
  }
  // Relative names are taken from where the run started, whatever
  // directories it enters later.
  char *cwd = current_dir_name(nullptr, 0);
  if (!cwd) {
    report_error(0, errno, _("cannot open %s"), quote_name(record.file.c_str()));
    return false;
  }
  record.work_dir = cwd;
  free(cwd);
  record.root = resolved_as_text(absolute_name(record, root ? root : "/"));
  return true;
}

bool name_under_root(const install_record &record, std::string_view path, std::string *relative) {
  std::string name = resolved_as_text(absolute_name(record, path));
  const std::string &root = record.root;
  if (root == "/") {
    *relative = name.substr(1);
    return true;
  }
  if (name == root) {
    relative->clear();
    return true;
  }
  if (name.size() > root.size() && name.compare(0, root.size(), root) == 0 &&
      name[root.size()] == '/') {
    *relative = name.substr(root.size() + 1);
    return true;
  }
  return false;
}

namespace {

// Holds the record's lock from construction to destruction. Where the file
// system has no locks the lines are written without it, as they would be
// anyway, and held() says so.
class record_lock {
public:
  explicit record_lock(int fd) : fd_(fd) {
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        fd_ = -1;
        break;
      }
    }
  }
  ~record_lock() {
    if (fd_ >= 0)
      flock(fd_, LOCK_UN);
  }
  record_lock(const record_lock &) = delete;
  record_lock &operator=(const record_lock &) = delete;
  bool held() const { return fd_ >= 0; }

private:
  int fd_;
};

// Takes back the written bytes just appended through fd, the file's last
// ones: the record then ends where it did before, with a whole line. 0, or
// -1 with errno (an append-only file keeps the part line).
int cut_back(int fd, size_t written) {
  off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(written)) {
    errno = EINVAL;
    return -1;
  }
  return ftruncate(fd, end - static_cast<off_t>(written));
}

}

bool append_record_line(install_record &record, const std::string &line) {
  int fd = record.fd.get();
  // Every writer holds the lock for each line, so that "is it empty, then
  // the header" is one step among writers, and so that a line cut short is
  // still the file's end when it is taken back: no other run's line can
  // have been appended after it (or glued to it) in between.
  record_lock lock(fd);
  std::string with_header;
  const std::string *text = &line;
  struct stat st;
  if (!record.has_header && fstat(fd, &st) == 0 && st.st_size == 0) {
    with_header = "#mtree\n" + record.root_line + line;
    text = &with_header;
  }
  size_t written = write_all(fd, text->data(), text->size());
  if (written == text->size()) {
    record.has_header = true;
    return true;
  }
  int write_errno = errno;
  // Without the lock the end may be another run's line by now: it stays.
  // The write's error is the one to report, whether or not the cut works.
  if (written > 0 && lock.held())
    cut_back(fd, written);
  report_error(0, write_errno, _("error writing %s"), quote_name(record.file.c_str()));
  return false;
}

bool close_install_record(install_record &record, bool sync) {
  bool ok = true;
  if (sync && fsync(record.fd.get()) != 0) {
    report_error(0, errno, _("error writing %s"), quote_name(record.file.c_str()));
    ok = false;
  }
  // Some file systems report a write they could not do only here.
  if (record.fd.close_checked() != 0) {
    report_error(0, errno, _("failed to close %s"), quote_name(record.file.c_str()));
    ok = false;
  }
  return ok;
}

}
