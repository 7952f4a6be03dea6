/*
 * Builds small binary message catalogues and puts them where gettext will find them.
 * run_with_catalogue binds the message domain to a scratch directory inside a forked child, while
 * show_catalogues_at_locale_dir mounts a directory over the place the programs look in. The latter
 * moves the calling process into new namespaces for good, so it belongs in a child, and
 * why_catalogues_cannot_be_shown tries it in one. The mount and locale helpers return "" for
 * success and otherwise the reason.
 */
#include "tests/support/message_catalogue.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <limits.h>
#include <locale.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "lib/gettext.h"
#include "lib/unique_dir.h"
#include "lib/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace kestrel::testing {

void write_message_catalogue(const std::string &path,
                             std::vector<std::pair<std::string, std::string>> entries) {
  // Sorted by identifier, as the lookup's binary search needs; no hash table.
  entries.emplace_back("", "Content-Type: text/plain; charset=UTF-8\n");
  // Strings compare as unsigned bytes, and the empty identifier of the header entry sorts first.
  std::sort(entries.begin(), entries.end());
  const uint32_t n = static_cast<uint32_t>(entries.size());
  // Seven header words take 28 bytes, then each table takes 8 bytes an entry. With one given pair
  // n is 2: originals at 28, translations at 44, texts from 60.
  const uint32_t originals = 28, translations = originals + 8 * n;
  uint32_t text_at = translations + 8 * n;
  std::vector<uint32_t> words = {0x950412de, 0, n, originals, translations, 0, text_at};
  std::string texts;
  std::vector<uint32_t> translation_table;
  for (const auto &[id, text] : entries) {
    words.insert(words.end(), {static_cast<uint32_t>(id.size()), text_at});
    // The recorded length leaves out the terminating NUL, but the offset steps over it: "" at 60
    // has length 0, and "abc" follows at 61 with length 3, so the next text starts at 65.
    text_at += static_cast<uint32_t>(id.size()) + 1;
    texts += id + '\0';
  }
  // Same order as the first loop, since an identifier and its translation are paired by their
  // index in the two tables.
  for (const auto &[id, text] : entries) {
    translation_table.insert(translation_table.end(),
                             {static_cast<uint32_t>(text.size()), text_at});
    text_at += static_cast<uint32_t>(text.size()) + 1;
    texts += text + '\0';
  }
  words.insert(words.end(), translation_table.begin(), translation_table.end());
  // words now holds 7 + 4n words, which is exactly the offset where the texts were said to start
  // (15 words, 60 bytes, for n = 2).
  std::string bytes(reinterpret_cast<const char *>(words.data()), words.size() * 4);
  write_file(path, bytes + texts);
}

}

namespace kestrel::testing {

namespace {

std::string failed(const std::string &what) { return what + ": " + strerror(errno); }

// Writes in a single call, as the kernel requires for the id maps; a short write counts as
// failure.
bool write_text(const char *path, const std::string &text) {
  unique_fd fd(open(path, O_WRONLY | O_CLOEXEC));
  return fd.get() >= 0 && write(fd.get(), text.data(), text.size()) ==
                              static_cast<ssize_t>(text.size());
}

// A mount namespace of this process's own; without root, inside a user
// namespace that maps the caller's ids to themselves.
std::string enter_mount_namespace() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0)
      return failed("unshare(CLONE_NEWNS)");
  } else {
    // Read before unshare: in the new user namespace the ids show as the overflow id until the
    // maps are written.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    // setgroups has to be denied first, or the kernel refuses an unprivileged gid_map. A map such
    // as "1000 1000 1" covers just the one id.
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return failed("user namespace id maps");
  }
  // Where / is a shared mount, the mounts made below could otherwise propagate out of this
  // namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failed("making / private");
  return "";
}

// Covers the existing directory above with a tmpfs holding the same entries
// (bind mounts of the originals, symbolic links copied), so that names can be
// made inside it without touching the real one.
std::string cover_with_writable_copy(const std::string &above) {
  // Opened before the tmpfs goes on top: afterwards the path leads to the tmpfs, and only this
  // descriptor still reaches the covered entries. The bind mounts below name their sources through
  // it too.
  unique_dir original(opendir(above.c_str()));
  if (!original)
    return failed("opendir " + above);
  if (mount("kestrel-catalogues", above.c_str(), "tmpfs", 0, "mode=0755") != 0)
    return failed("tmpfs on " + above);
  const std::string original_fd = "/proc/self/fd/" + std::to_string(dirfd(original.get()));
  while (dirent *e = readdir(original.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..")
      continue;
    std::string target = above + "/" + name;
    struct stat st;
    if (fstatat(dirfd(original.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failed("stat " + target);
    // A link is made anew because a bind mount would follow it and mount its target instead.
    if (S_ISLNK(st.st_mode)) {
      char link[PATH_MAX];
      ssize_t n = readlinkat(dirfd(original.get()), e->d_name, link, sizeof link - 1);
      if (n < 0)
        return failed("readlink " + target);
      link[n] = '\0';
      if (symlink(link, target.c_str()) != 0)
        return failed("symlink " + target);
      continue;
    }
    // A bind mount needs an existing target of the matching kind: a directory for a directory, an
    // empty file for anything else.
    if (S_ISDIR(st.st_mode) ? mkdir(target.c_str(), 0755) != 0
                            : unique_fd(open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC,
                                             0644)).get() < 0)
      return failed("mount point " + target);
    if (mount((original_fd + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC,
              nullptr) != 0)
      return failed("bind mount " + target);
  }
  return "";
}

}

std::string show_catalogues_at_locale_dir(const std::string &directory) {
  std::string why = enter_mount_namespace();
  if (!why.empty())
    return why;
  std::string where = locale_dir;
  if (access(where.c_str(), F_OK) != 0) {
    std::string above = where;
    // Drops the last component until something exists; the minimum length of 1 turns "/usr" into
    // "/" and not into an empty string.
    while (access(above.c_str(), F_OK) != 0)
      above = above.substr(0, std::max<size_t>(above.rfind('/'), 1));
    if (above == "/")
      return "nothing above " + where + " exists to cover but /";
    why = cover_with_writable_copy(above);
    if (!why.empty())
      return why;
    // Makes each missing level in turn: with above "/usr" and where "/usr/share/locale", first
    // "/usr/share", then the whole path when no slash is left. The break must come before the next
    // step, as npos + 1 wraps to 0.
    for (size_t slash = where.find('/', above.size() + 1);; slash = where.find('/', slash + 1)) {
      std::string part = where.substr(0, slash);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
        return failed("mkdir " + part);
      if (slash == std::string::npos)
        break;
    }
  }
  if (mount(directory.c_str(), where.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return failed("bind mount " + directory + " on " + where);
  return "";
}

}

namespace kestrel::testing {

std::string why_catalogues_cannot_be_shown(const std::string &directory) {
  run_result probe = run_function([&] {
    std::string why = show_catalogues_at_locale_dir(directory);
    if (!why.empty())
      return child_failure("%s", why.c_str());
    return 0;
  });
  if (probe.status == 0)
    return "";
  if (probe.err.ends_with('\n'))
    probe.err.pop_back();
  // An empty message is replaced by the status, so that a failure cannot be taken for the "" of
  // success.
  return probe.err.empty() ? "status " + std::to_string(probe.status) : probe.err;
}

std::string generate_locale(const std::string &localedef, const std::string &source,
                            const std::string &charmap, const std::string &locpath,
                            const std::string &name) {
  run_result r = run_program(localedef, {"-i", source, "-f", charmap, locpath + "/" + name});
  // The status alone decides; anything localedef printed is dropped when it is 0.
  if (r.status == 0)
    return "";
  return localedef + " failed (status " + std::to_string(r.status) + "): " + r.err;
}

run_result run_with_catalogue(std::vector<std::pair<std::string, std::string>> entries,
                              const std::function<int()> &body) {
  temp_dir dir;
  std::filesystem::create_directories(dir / "C.UTF-8/LC_MESSAGES");
  write_message_catalogue(dir / "C.UTF-8/LC_MESSAGES/kestrel.mo", std::move(entries));
  // The environment, locale and domain binding belong to the whole process, so they are changed in
  // the child only.
  return run_function([&] {
    // LANGUAGE takes precedence over the locale's name in gettext's search, so an inherited value
    // could lead it past this catalogue.
    unsetenv("LANGUAGE");
    if (!setlocale(LC_ALL, "C.UTF-8"))
      return child_failure("setting the C.UTF-8 locale failed");
    bindtextdomain("kestrel", dir.path().c_str());
    textdomain("kestrel");
    return body();
  });
}

}
