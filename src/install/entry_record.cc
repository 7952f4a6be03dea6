#include "src/install/entry_record.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "lib/final_component.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/trusted_links.h"
#include "lib/unique_fd.h"
#include "src/install/mtree_entry.h"

namespace kestrel {

namespace {

const char *quoted(int slot, const char *name) {
  return quote_with_style(slot, shell_escape_always_quoting_style, name);
}

constexpr uid_t no_owner = static_cast<uid_t>(-1);
constexpr gid_t no_group = static_cast<gid_t>(-1);

// The owner and group an entry is recorded with: what it has, or under
// --unprivileged what root's install would have given it (the -o and -g
// asked for, else user and group 0). By name, as the system database gives
// it; a number without a name is written as the number.
void recorded_owner(const install_run &install, const struct stat &st, std::string *user,
                    std::string *group) {
  const install_settings &settings = install.settings;
  uid_t uid = st.st_uid;
  gid_t gid = st.st_gid;
  if (settings.unprivileged) {
    uid = settings.new_owner != no_owner ? settings.new_owner : 0;
    gid = settings.new_group != no_group ? settings.new_group : 0;
  }
  if (uid != install.recorded_uid || install.recorded_user.empty()) {
    const struct passwd *pw = getpwuid(uid);
    install.recorded_user = pw ? pw->pw_name : std::to_string(uid);
    install.recorded_uid = uid;
  }
  if (gid != install.recorded_gid || install.recorded_group.empty()) {
    const struct group *gr = getgrgid(gid);
    install.recorded_group = gr ? gr->gr_name : std::to_string(gid);
    install.recorded_gid = gid;
  }
  *user = install.recorded_user;
  *group = install.recorded_group;
}

void report_outside_root(const install_run &install, const char *path) {
  const char *root = install.settings.record_root ? install.settings.record_root : "/";
  report_error(0, 0, _("%s is outside the record root %s"), quoted(0, path), quoted(1, root));
}

// The entry for the file or directory name with status st: name, owner and
// group as recorded (kept in *user and *group, which the entry points
// into), and mode; the caller adds the rest.
mtree_entry recorded_entry(const install_run &install, std::string_view name,
                           const struct stat &st, std::string *user, std::string *group) {
  recorded_owner(install, st, user, group);
  mtree_entry entry;
  entry.name = name;
  entry.user = *user;
  entry.group = *group;
  entry.mode = st.st_mode & 07777;
  return entry;
}

bool append_line(const install_run &install, const std::string &line) {
  // The record's own bookkeeping (whether its header is there) changes as
  // it is written; the run's settings do not.
  if (append_record_line(const_cast<install_record &>(install.record), line))
    return true;
  install.record_failed = true;
  return false;
}

// fsync of the directory dest was placed in (dir_fd and rel_name as given
// to install_one_file). install_one_file has opened that directory and
// works in it, so rel_name is a last component and dir_fd the directory
// itself: an O_PATH descriptor cannot be synced, but "." opened from it is
// the same directory, not whatever its name leads to by now. A rel_name
// that still has a directory part is reached as the copy reached it
// (check_links as for the run). 0, or -1 with errno.
int sync_directory_of(int dir_fd, const char *rel_name, bool check_links) {
  const char *last = final_component(rel_name);
  unique_fd dir(open_dir_part_checking_links(check_links, dir_fd, rel_name,
                                             static_cast<size_t>(last - rel_name),
                                             O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && fsync(dir.get()) == 0 ? 0 : -1;
}

}

bool record_name(const install_run &install, const char *dest, std::string *name) {
  if (!install.record.fd || name_under_root(install.record, dest, name))
    return true;
  report_outside_root(install, dest);
  return false;
}

bool prepare_file_entry(const install_run &install, int fd, const char *dest,
                        const std::string &name) {
  const install_settings &settings = install.settings;
  if (settings.sync_files && fsync(fd) != 0) {
    report_error(0, errno, _("error writing %s"), quoted(0, dest));
    return false;
  }
  install.pending_line.clear();
  if (!install.record.fd)
    return true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    report_error(0, errno, _("cannot fstat %s"), quoted(0, dest));
    return false;
  }
  char digest[65];
  if (file_sha256(fd, st.st_size, digest) != 0) {
    report_error(0, errno, _("error reading %s"), quoted(0, dest));
    return false;
  }
  std::string user, group;
  mtree_entry entry = recorded_entry(install, name, st, &user, &group);
  entry.size = st.st_size;
  entry.modified = st.st_mtim;
  entry.sha256_hex = digest;
  append_mtree_line(entry, &install.pending_line);
  return true;
}

bool complete_file_entry(const install_run &install, const char *dest, int dir_fd,
                         const char *rel_name) {
  // The file has its name by now (and its backup, if any, was made): only
  // the entry's way to stable storage is in doubt.
  if (install.settings.sync_files &&
      sync_directory_of(dir_fd, rel_name, install.options.privileged_owner) != 0) {
    report_error(0, errno, _("installed %s, but its directory entry may not be on stable storage"),
                 quoted(0, dest));
    return false;
  }
  if (install.pending_line.empty())
    return true;
  bool ok = append_line(install, install.pending_line);
  install.pending_line.clear();
  return ok;
}

namespace {

std::string directory_line(const install_run &install, const std::string &name,
                           const struct stat &st) {
  std::string user, group;
  mtree_entry entry = recorded_entry(install, name, st, &user, &group);
  entry.is_directory = true;
  std::string line;
  append_mtree_line(entry, &line);
  return line;
}

}

bool prepare_root_line(install_run &install) {
  struct stat st;
  if (stat(install.record.root.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      report_error(0, errno, _("cannot stat %s"), quoted(0, install.record.root.c_str()));
      return false;
    }
    // Not made yet (install -d makes it, say): as install makes directories.
    st = {};
    st.st_mode = S_IFDIR | 0755;
    st.st_uid = geteuid();
    st.st_gid = getegid();
  }
  install.record.root_line = directory_line(install, "", st);
  return true;
}

void record_directory(const install_run &install, const char *path, const char *reach) {
  if (!install.record.fd)
    return;
  std::string name;
  if (!name_under_root(install.record, path, &name)) {
    report_outside_root(install, path);
    install.record_failed = true;
    return;
  }
  struct stat st;
  if (stat(reach, &st) != 0) {
    report_error(0, errno, _("cannot stat %s"), quoted(0, path));
    install.record_failed = true;
    return;
  }
  append_line(install, directory_line(install, name, st));
}

}
