// Hard and symbolic links made at a destination name. When such a link must
// replace an existing name, the new link is made under a temporary name in
// the same directory and renamed over the old one, so the name always refers
// either to the old file or to the new link, and no temporary name is left
// behind whatever fails.
#pragma once

namespace kestrel {

// link_replacing and symlink_replacing print nothing and return 0 on
// success or a positive errno on failure, with *replaced (when not null)
// telling whether an existing name was replaced; make_hard_link prints its
// diagnostic and returns false.

// Makes dst_name (relative to dst_dir) a hard link to src_name (relative to
// src_dir) with linkat and flags (0 or AT_SYMLINK_FOLLOW). earlier_errno is
// negative when no link attempt was made yet, else the errno of the caller's
// own failed linkat to dst_name (the first attempt is then skipped). An
// existing dst_name is replaced only when replace is set and the link failed
// with EEXIST. On failure dst_name still refers to what it did before.
int link_replacing(int src_dir, const char *src_name, int dst_dir, const char *dst_name,
                   int flags, bool replace, int earlier_errno, bool *replaced);

// As link_replacing for a symbolic link dst_name with the given contents,
// made with symlinkat.
int symlink_replacing(const char *contents, int dst_dir, const char *dst_name, bool replace,
                      int earlier_errno, bool *replaced);

// Makes dst_rel (relative to dst_dir) a hard link to src_rel (relative to
// src_dir), following a symbolic link src_rel when follow is set, replacing
// an existing dst_rel when replace is set. src_name and dst_name are the
// names shown in messages; with src_name null the source is shown as
// dst_name's directory part (dst_name without its trailing dst_rel) followed
// by src_rel.
//
// Returns true when the link was made; after replacing a name, with announce,
// "removed %s\n" (dst_name) has been printed on standard output. Returns false
// after "cannot create hard link %s to %s" (dst_name, source, errno) has been
// printed.
bool make_hard_link(const char *src_name, int src_dir, const char *src_rel, const char *dst_name,
                    int dst_dir, const char *dst_rel, bool replace, bool announce, bool follow);

}
