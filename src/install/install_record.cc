#include "src/install/install_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "lib/current_dir_name.h"
#include "lib/fd_above_stdio.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/sha256.h"
#include "src/copy/io_retry.h"

namespace kestrel {

namespace {

const char *quoted(const std::string &name) {
  return quote_with_style(0, shell_escape_always_quoting_style, name.c_str());
}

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

}

bool open_install_record(install_record &record, const char *file, const char *root,
                         mode_t creation_mask) {
  record.file = file;
  record.fd.reset(open_above_stdio(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY,
                                   static_cast<int>(0666 & ~creation_mask)));
  if (!record.fd) {
    report_error(0, errno, _("cannot open %s"), quoted(record.file));
    return false;
  }
  // Relative names are taken from where the run started, whatever
  // directories it enters later.
  char *cwd = current_dir_name(nullptr, 0);
  if (!cwd) {
    report_error(0, errno, _("cannot open %s"), quoted(record.file));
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

bool append_record_line(install_record &record, const std::string &line) {
  int fd = record.fd.get();
  if (record.has_header) {
    // Each line is one write to a file opened for appending.
    if (write_all(fd, line.data(), line.size()) == line.size())
      return true;
    report_error(0, errno, _("error writing %s"), quoted(record.file));
    return false;
  }
  // Until the header is known to be there, the lock makes "is it empty,
  // then the header" one step among writers.
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      break;
  }
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && st.st_size == 0)
    text = "#mtree\n" + record.root_line;
  text += line;
  bool ok = write_all(fd, text.data(), text.size()) == text.size();
  int write_errno = errno;
  flock(fd, LOCK_UN);
  record.has_header = ok;
  if (!ok) {
    report_error(0, write_errno, _("error writing %s"), quoted(record.file));
    return false;
  }
  return true;
}

int file_sha256(int fd, off_t size, char hex[65]) {
  sha256 digest;
  // Below the size at which the allocator maps fresh pages for each call.
  constexpr size_t buffer_size = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  for (off_t at = 0; size < 0 || at < size;) {
    ssize_t n = pread(fd, buffer.get(), buffer_size, at);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (n == 0)
      break;
    digest.update(buffer.get(), static_cast<size_t>(n));
    at += n;
  }
  digest.finish_hex(hex);
  return 0;
}

}
