#include "src/copy/directory_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "lib/dir_relative.h"
#include "lib/gettext.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "src/copy/announce_copy.h"
#include "src/copy/directory_members.h"
#include "src/copy/tracking.h"

namespace kestrel::entry {

namespace {

bool in_ancestors(const entry_state &e) {
  for (const ancestor_dir *a = e.ancestors; a; a = a->next)
    if (a->device == e.src_st.st_dev && a->inode == e.src_st.st_ino)
      return true;
  return false;
}

// Copies the members of the source directory into the destination
// directory. Returns false when any member failed (each has reported).
bool copy_members(entry_state &e) {
  member_list list;
  if (list_directory_members(e.source_name, &list) != 0) {
    report_error(0, errno, _("cannot access %s"), quote_name(e.source_name));
    return false;
  }
  copy_options member_options = e.options;
  if (member_options.follow_mode == FOLLOW_ARGS)
    member_options.follow_mode = FOLLOW_NEVER;
  ancestor_dir here = {e.src_st.st_dev, e.src_st.st_ino, e.ancestors};
  bool ok = true;
  for (size_t i = 0; i < list.count; i++) {
    const char *name = list.members[i].name;
    char *source = join_name(e.source_name, name);
    char *dest = join_name(e.dest_name, name);
    char *rel = join_name(e.dest_rel_given, name);
    entry_result member;
    ok &= copy_entry({.source_name = source,
                      .dest_name = dest,
                      .dest_dir_fd = e.dest_dir_fd,
                      .dest_rel_name = rel,
                      .dest_absent_hint = e.new_dest ? 1 : 0,
                      .options = member_options,
                      .parent_status = &e.src_st,
                      .ancestors = &here,
                      .is_operand = false,
                      .first_dir_created = e.first_dir_created},
                     e.run, &member);
    free(source);
    free(dest);
    free(rel);
    if (member.copied_into_self) {
      // Going on would copy the copy again.
      e.result.copied_into_self = true;
      break;
    }
  }
  release_member_list(&list);
  return ok;
}

}

// A directory source: the directory is made (opened up for its members
// until its metadata is applied) and the members are copied into it.
step create_directory(entry_state &e) {
  const copy_options &options = e.options;
  if (in_ancestors(e)) {
    report_error(0, 0, _("cannot copy cyclic symbolic link %s"), quote_name(e.source_name));
    return step::undo;
  }
  if (e.new_dest) {
    if (mkdirat(e.dest_dir_fd, e.dest_rel, e.dst_mode_bits & ~e.omitted) != 0) {
      report_error(0, errno, _("cannot create directory %s"), quote_name(e.dest_name));
      return step::undo;
    }
    if (fstatat(e.dest_dir_fd, e.dest_rel, &e.dst_st, AT_SYMLINK_NOFOLLOW) != 0) {
      report_error(0, errno, _("cannot stat %s"), quote_name(e.dest_name));
      return step::undo;
    }
    e.have_dst_st = true;
    if ((e.dst_st.st_mode & S_IRWXU) != S_IRWXU) {
      // The members must be creatable inside; the mode as created comes
      // back with the metadata.
      e.created_mode = e.dst_st.st_mode & 07777;
      e.restore_dst_mode = true;
      if (chmod_at(e.dest_dir_fd, e.dest_rel, e.created_mode | S_IRWXU, AT_SYMLINK_NOFOLLOW) !=
          0) {
        report_error(0, errno, _("setting permissions for %s"), quote_name(e.dest_name));
        return step::undo;
      }
    }
    if (!*e.first_dir_created) {
      // Meeting this directory again while copying the source means the
      // copy is inside the source.
      if (e.run.copied_sources_map)
        remember_source_copy(e.run.copied_sources_map, e.dest_rel, e.dst_st.st_ino,
                             e.dst_st.st_dev);
      *e.first_dir_created = true;
    }
    if (options.report_actions) {
      if (options.moving)
        printf(_("created directory %s\n"), quote_name(e.dest_name));
      else
        announce_copy(e.source_name, e.dest_name, nullptr);
    }
  }
  if (!(options.stay_on_device && e.parent_status && e.parent_status->st_dev != e.src_st.st_dev))
    e.members_ok = copy_members(e);
  return step::go_on;
}

}
