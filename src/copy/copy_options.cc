#include "src/copy/copy_options.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/consistency_check.h"

namespace kestrel {

namespace {

// Process-wide, as the umask itself is. -1: not read yet. Reading the umask
// means changing it, so it is read once.
constinit int umask_cache = -1;


}

void copy_options_init(copy_options *options) {
  *options = copy_options{};
  bool root = geteuid() == 0;
  options->privileged_chown = root;
  options->privileged_owner = root;
}

mode_t current_umask() {
  if (umask_cache < 0) {
    mode_t old = umask(0);
    umask(old);
    umask_cache = static_cast<int>(old);
  }
  return static_cast<mode_t>(umask_cache);
}

// A violated check is the caller's programming error; the texts reported are
// fixed wording, independent of how the conditions are spelt here.
void valid_options(const copy_options *options) {
  KESTREL_CHECK_TEXT("src/copy",
                     static_cast<unsigned int>(options->backup_type) <= numbered_backups,
                     "((unsigned int) (co->backup_type) <= numbered_backups)");
  KESTREL_CHECK_TEXT("src/copy",
                     options->sparse_mode == SPARSE_NEVER || options->sparse_mode == SPARSE_AUTO ||
                         options->sparse_mode == SPARSE_ALWAYS,
                     "((co->sparse_mode) == SPARSE_NEVER || (co->sparse_mode) == SPARSE_AUTO"
                     " || (co->sparse_mode) == SPARSE_ALWAYS)");
  KESTREL_CHECK_TEXT("src/copy",
                     options->reflink_mode == REFLINK_NEVER ||
                         options->reflink_mode == REFLINK_AUTO ||
                         options->reflink_mode == REFLINK_ALWAYS,
                     "((co->reflink_mode) == REFLINK_NEVER || (co->reflink_mode) == REFLINK_AUTO"
                     " || (co->reflink_mode) == REFLINK_ALWAYS)");
  KESTREL_CHECK_TEXT("src/copy", !(options->hard_link && options->symbolic_link),
                     "!(co->hard_link && co->symbolic_link)");
  KESTREL_CHECK_TEXT("src/copy",
                     !(options->reflink_mode == REFLINK_ALWAYS &&
                       options->sparse_mode != SPARSE_AUTO),
                     "! (co->reflink_mode == REFLINK_ALWAYS && co->sparse_mode != SPARSE_AUTO)");
}

}
