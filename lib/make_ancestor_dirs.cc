#include "lib/make_ancestor_dirs.h"

#include <errno.h>

#include "lib/trusted_links.h"

namespace kestrel {

ptrdiff_t make_ancestor_dirs(char *name, savewd *wd, make_ancestor_fn make, void *data) {
  // component is the start of the component being scanned; sep, once set,
  // the slash just after it. A leading slash belongs to the first component.
  char *component = name;
  char *sep = nullptr;
  bool made_dir = false;
  // chdir_check_links as root, else 0; -1 until known.
  int check_links = -1;

  // c is the character at p[-1], *p the one after it.
  char *p = name;
  char c;
  while ((c = *p++)) {
    if (*p == '/') {
      if (c != '/')
        sep = p;
      continue;
    }
    if (c != '/' || !*p || !sep)
      continue;

    // p starts the component after a separator run, so the one before the
    // run is an ancestor. "." changes nothing and is skipped.
    if (!(sep - component == 1 && component[0] == '.')) {
      int make_errno = 0;
      *sep = '\0';
      // ".." exists when its parent does; it also leaves what was created.
      if (sep - component == 2 && component[0] == '.' && component[1] == '.')
        made_dir = false;
      else if (make(name, component, data) < 0)
        make_errno = errno;
      else
        made_dir = true;

      // Below a directory made here a symbolic link can only have been
      // planted by someone else: never follow one. Elsewhere root follows
      // only its own links; whether this is root is asked at the first
      // component that needs it.
      int follow = chdir_no_follow;
      if (!made_dir) {
        if (check_links < 0)
          check_links = links_need_owner_check() ? chdir_check_links : 0;
        follow = check_links;
      }
      int result = savewd_chdir(wd, component, follow, nullptr);
      // On failure the name stays cut, so that it names this ancestor.
      if (result != -1)
        *sep = '/';
      if (result != 0) {
        // A directory that neither could be made nor exists: the reason is
        // make's.
        if (make_errno != 0 && errno == ENOENT)
          errno = make_errno;
        return result;
      }
    }
    component = p;
  }
  return component - name;
}

}
