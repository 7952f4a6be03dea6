#include "src/install/entry_record.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/directory_part.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/sha256.h"
#include "lib/trusted_links.h"
#include "lib/unique_fd.h"
#include "src/install/mtree_entry.h"

namespace kestrel {

namespace {

// Whose owner and group an entry is recorded with under --unprivileged:
// what the command line asked for, or root's.
enum class owner_source { asked, root };

const account_files *account_source(const install_run &install) {
  return install.settings.accounts_from ? &install.accounts : nullptr;
}

// The name of a user or group ID ("" when it has none), looked up once for
// a run of entries with the same one: *cached_id and *cached_name hold the
// last lookup.
std::string_view name_for(const install_run &install, uint32_t id, uint32_t *cached_id,
                          std::string *cached_name,
                          bool (*name_of)(uint32_t, const account_files *, std::string *)) {
  if (id != *cached_id) {
    if (!name_of(id, account_source(install), cached_name))
      cached_name->clear();
    *cached_id = id;
  }
  return *cached_name;
}

// The owner and group an entry is recorded with: what it has, or under
// --unprivileged what root's install would have given it: the -o and -g
// asked for (a name as given, with its number when it is known), else user
// and group 0; and always user and group 0 for the directories a root run
// makes on the way. By name and by number; the name as the database gives
// it (or --accounts-from's files), none for an ID without one. The names
// stay valid until the next entry.
void record_owner(install_run &install, const struct stat &st, owner_source source,
                  mtree_entry *entry) {
  const install_settings &settings = install.settings;
  uid_t uid = st.st_uid;
  gid_t gid = st.st_gid;
  const char *given_user = nullptr, *given_group = nullptr;
  if (settings.unprivileged) {
    bool asked = source == owner_source::asked;
    uid = asked && (settings.owner_name || settings.new_owner != no_owner) ? settings.new_owner : 0;
    gid = asked && (settings.group_name || settings.new_group != no_group) ? settings.new_group : 0;
    if (asked) {
      given_user = settings.owner_name;
      given_group = settings.group_name;
    }
  }
  entry->uid = uid;
  entry->gid = gid;
  entry->user = given_user ? given_user
                           : name_for(install, uid, &install.account_names.uid,
                                      &install.account_names.user, user_name_of);
  entry->group = given_group ? given_group
                             : name_for(install, gid, &install.account_names.gid,
                                        &install.account_names.group, group_name_of);
}

void report_outside_root(const install_run &install, const char *path) {
  const char *root = install.settings.record_root ? install.settings.record_root : "/";
  report_error(0, 0, _("%s is outside the record root %s"), quote_name(0, path),
               quote_name(1, root));
}

// The entry for the file or directory name with status st: name, owner and
// group as recorded, and mode; the caller adds the rest.
mtree_entry recorded_entry(install_run &install, std::string_view name,
                           const struct stat &st, owner_source source) {
  mtree_entry entry;
  entry.name = name;
  record_owner(install, st, source, &entry);
  entry.mode = st.st_mode & 07777;
  return entry;
}

bool append_line(install_run &install, const std::string &line) {
  if (append_record_line(install.record, line))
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
  unique_fd dir(
      open_directory_part(check_links, dir_fd, rel_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && fsync(dir.get()) == 0 ? 0 : -1;
}

}

bool record_name(const install_run &install, const char *dest, std::string *name) {
  if (!install.record.fd || name_under_root(install.record, dest, name))
    return true;
  report_outside_root(install, dest);
  return false;
}

bool prepare_file_entry(install_run &install, int fd, const char *dest,
                        const std::string &name) {
  const install_settings &settings = install.settings;
  if (settings.sync_files && fsync(fd) != 0) {
    report_error(0, errno, _("error writing %s"), quote_name(dest));
    return false;
  }
  install.pending.line.clear();
  if (!install.record.fd)
    return true;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    report_error(0, errno, _("cannot fstat %s"), quote_name(dest));
    return false;
  }
  char digest[65];
  if (file_sha256(fd, st.st_size, digest) != 0) {
    report_error(0, errno, _("error reading %s"), quote_name(dest));
    return false;
  }
  prepare_file_line(install, st, digest, name);
  return true;
}

void prepare_file_line(install_run &install, const struct stat &st, const char *digest,
                       const std::string &name) {
  mtree_entry entry = recorded_entry(install, name, st, owner_source::asked);
  // The file may carry fewer set-ID bits than asked for (install_file.cc):
  // the record says what root's install would have made.
  if (install.settings.unprivileged)
    entry.mode = install.settings.file_mode;
  entry.size = st.st_size;
  entry.modified = st.st_mtim;
  entry.sha256_hex = digest;
  install.pending.line.clear();
  append_mtree_line(entry, &install.pending.line);
}

bool complete_file_entry(install_run &install, const char *dest, int dir_fd,
                         const char *rel_name) {
  // The file has its name by now (and its backup, if any, was made): only
  // the entry's way to stable storage is in doubt.
  if (install.settings.sync_files &&
      sync_directory_of(dir_fd, rel_name, install.options.privileged_owner) != 0) {
    report_error(0, errno, _("installed %s, but its directory entry may not be on stable storage"),
                 quote_name(dest));
    return false;
  }
  if (install.pending.line.empty())
    return true;
  bool ok = append_line(install, install.pending.line);
  install.pending.line.clear();
  return ok;
}

namespace {

std::string directory_line(install_run &install, const std::string &name,
                           const struct stat &st, owner_source source) {
  mtree_entry entry = recorded_entry(install, name, st, source);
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
      report_error(0, errno, _("cannot stat %s"), quote_name(install.record.root.c_str()));
      return false;
    }
    // Not made yet (install -d makes it, say): as install makes directories.
    st = {};
    st.st_mode = S_IFDIR | 0755;
    st.st_uid = geteuid();
    st.st_gid = getegid();
  }
  // The root of a package is root's, as the directories install makes on
  // the way are.
  install.record.root_line = directory_line(install, "", st, owner_source::root);
  return true;
}

void record_directory(install_run &install, const char *path, const char *reach,
                      directory_role role) {
  if (!install.record.fd)
    return;
  std::string name;
  if (!name_under_root(install.record, path, &name)) {
    report_outside_root(install, path);
    install.record_failed = true;
    return;
  }
  // The root made on the way is what the record's first line says already.
  if (name.empty() && role == directory_role::leading)
    return;
  struct stat st;
  if (stat(reach, &st) != 0) {
    report_error(0, errno, _("cannot stat %s"), quote_name(path));
    install.record_failed = true;
    return;
  }
  append_line(install, directory_line(install, name, st,
                                      role == directory_role::operand ? owner_source::asked
                                                                      : owner_source::root));
}

}
