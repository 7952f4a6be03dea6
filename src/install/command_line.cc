#include "src/install/command_line.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "lib/backup_policy.h"
#include "lib/file_status.h"
#include "lib/getopt.h"
#include "lib/gettext.h"
#include "lib/package_info.h"
#include "lib/quote.h"
#include "lib/report_error.h"
#include "lib/savewd.h"
#include "lib/version_banner.h"
#include "src/copy/copy_item.h"
#include "src/install/command_line_testing.h"
#include "src/install/directory_operands.h"
#include "src/install/entry_record.h"
#include "src/install/install_file.h"
#include "src/install/parallel_copies.h"
#include "src/install/install_help.h"
#include "src/install/install_run.h"
#include "src/install/long_options.h"
#include "src/install/mode_string.h"
#include "src/install/owner_lookup.h"
#include "src/install/target_directory.h"

namespace kestrel {

// The copy engine's record as installation needs it: a followed source
// copied into a fresh regular file left at 0600 (or made with the final
// mode at once, see stage_installed_files), whatever kind of file it was;
// replaced without questions; no metadata but the times under -p.
void fill_copy_options(copy_options *options) {
  copy_options_init(options);
  options->backup_type = disabled_backups;
  options->follow_mode = FOLLOW_ALWAYS;
  options->overwrite_policy = OVERWRITE_UNSET;
  options->sparse_mode = SPARSE_AUTO;
  options->forced_mode = S_IRUSR | S_IWUSR;
  options->use_forced_mode = true;
  options->special_as_regular = true;
  options->remove_dest_first = true;
  options->installing = true;
  options->copy_contents = true;
  options->reflink_mode = REFLINK_AUTO;
}

namespace {

[[noreturn]] void usage_error(const char *message, const char *name = nullptr) {
  if (name)
    report_error(0, 0, message, quote_name(name));
  else
    report_error(0, 0, "%s", message);
  install_help(EXIT_FAILURE);
}

[[noreturn]] void fatal(int errnum, const char *message, const char *name = nullptr) {
  if (name)
    report_error(EXIT_FAILURE, errnum, message, quote_name(name));
  else
    report_error(EXIT_FAILURE, errnum, "%s", message);
  // report_error has exited; this keeps the promise of [[noreturn]].
  exit(EXIT_FAILURE);
}

void warn(const char *message) { report_error(0, 0, "%s", message); }

[[noreturn]] void print_version() {
  const char *authors[] = {author_display_name(install_author_ascii, install_author_utf8),
                           nullptr};
  print_version_banner(stdout, "install", package_name, package_version, authors);
  exit(EXIT_SUCCESS);
}

void scan_options(int argc, char **argv, command_line *cl) {
  int c;
  while ((c = getopt_long(argc, argv, install_short_options, install_long_options, nullptr)) !=
         -1) {
    switch (c) {
    case 'b':
      cl->want_backups = true;
      // -b and a bare --backup keep a CONTROL given earlier.
      if (optarg)
        cl->backup_control = optarg;
      break;
    case 'c':
      break;
    case 'C':
      cl->compare_before_copy = true;
      break;
    case 'd':
      cl->directories_only = true;
      break;
    case 'D':
      cl->create_leading = true;
      break;
    case 'g':
      cl->group_text = optarg;
      break;
    case 'm':
      cl->mode_text = optarg;
      break;
    case 'o':
      cl->owner_text = optarg;
      break;
    case 'p':
      cl->keep_times = true;
      break;
    case 's':
      cl->strip_after_copy = true;
      // The strip child must be waitable, whatever disposition install was
      // started with.
      signal(SIGCHLD, SIG_DFL);
      break;
    case strip_program_option:
      // The argument itself: a copy would be lost to a second
      // --strip-program, and the argument lives as long as the run.
      cl->strip_command = optarg;
      break;
    case 'S':
      cl->want_backups = true;
      cl->suffix_text = optarg;
      break;
    case 't':
      if (cl->target_dir)
        fatal(0, _("multiple target directories specified"));
      cl->target_dir = optarg;
      break;
    case 'T':
      cl->no_target_dir = true;
      break;
    case 'v':
      cl->verbose = true;
      break;
    case debug_option:
      cl->verbose = true;
      cl->debug = true;
      break;
    case preserve_context_option:
      warn(_("WARNING: ignoring --preserve-context; this kernel is not SELinux-enabled"));
      break;
    case 'Z':
      if (optarg)
        warn(_("warning: ignoring --context; it requires an SELinux-enabled kernel"));
      break;
    case help_option:
      install_help(EXIT_SUCCESS);
    case version_option:
      print_version();
    case record_option:
      cl->record_file = optarg;
      break;
    case record_root_option:
      cl->record_root = optarg;
      break;
    case unprivileged_option:
      cl->unprivileged = true;
      break;
    case sync_option:
      cl->sync_files = true;
      break;
    case accounts_from_option:
      cl->accounts_from = optarg;
      break;
    default:
      install_help(EXIT_FAILURE);
    }
  }
  cl->operands = argv + optind;
  cl->operand_count = argc - optind;
}

void check_directory_form(const command_line &cl) {
  if (!cl.directories_only)
    return;
  if (cl.strip_after_copy)
    fatal(0, _("the strip option may not be used when installing a directory"));
  if (cl.target_dir)
    fatal(0, _("target directory not allowed when installing a directory"));
}

void check_operand_count(const command_line &cl) {
  int minimum = cl.target_dir || cl.directories_only ? 1 : 2;
  if (cl.operand_count >= minimum)
    return;
  if (cl.operand_count == 1)
    usage_error(_("missing destination file operand after %s"), cl.operands[0]);
  usage_error(_("missing file operand"));
}

// Decides between the forms: the first matching rule wins. check_links:
// the directory is reached as trusted_links.h says (the run is root's).
void select_target(command_line *cl, bool check_links) {
  struct stat st;
  if (cl->no_target_dir) {
    if (cl->target_dir)
      fatal(0, _("cannot combine --target-directory (-t) and --no-target-directory (-T)"));
    if (cl->operand_count > 2)
      usage_error(_("extra operand %s"), cl->operands[2]);
    cl->target_fd = AT_FDCWD;
    return;
  }
  if (cl->target_dir) {
    cl->target_fd = open_target_directory(cl->target_dir, &st, check_links);
    // A missing -D target is made before the first file; so is one behind a
    // link that is not followed, so that making it names the link refused.
    bool made_later = errno == ENOENT || (check_links && errno == EACCES);
    if (cl->target_fd == -1 && !(cl->create_leading && made_later))
      fatal(errno, _("failed to access %s"), cl->target_dir);
    return;
  }
  if (cl->directories_only) {
    cl->target_fd = AT_FDCWD;
    return;
  }
  const char *last = cl->operands[cl->operand_count - 1];
  // Of two operands, a second with no entry at all, or one that is neither a
  // directory nor a link, is form 1's destination: one look settles that,
  // and one that found nothing spares the copy its own look.
  // (The copy takes an empty name for the current directory.)
  if (cl->operand_count == 2 && *last && !names_current_directory(last)) {
    bool found = link_status(last, &st) == 0;
    if (found ? !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) : errno == ENOENT) {
      cl->dest_absent = !found;
      cl->target_fd = AT_FDCWD;
      return;
    }
  }
  int fd = open_target_directory(last, &st, check_links);
  if (fd != -1) {
    cl->target_dir = last;
    cl->target_fd = fd;
    cl->operand_count--;
  } else if (cl->operand_count > 2 || (check_links && errno == EACCES)) {
    // Of two operands, a directory behind a link that is not followed is
    // still the target meant: replacing the link by the file instead would
    // report a success that was never asked for.
    fatal(errno, _("target %s"), last);
  } else {
    // Two operands and the second no directory to enter: form 1, whatever
    // the reason; the copy reports what is wrong with the name.
    cl->target_fd = AT_FDCWD;
  }
}

// The old mode and the mask are 0 in both applications, so the result never
// depends on the file-creation mask install was started with.
void compile_mode(const command_line &cl, install_settings *settings) {
  if (!cl.mode_text)
    return;
  // A mode of a few clauses needs no allocation.
  perm_change room[8];
  perm_change *changes = compile_mode_string(cl.mode_text, {room, std::size(room)});
  if (!changes)
    report_error(EXIT_FAILURE, 0, _("invalid mode %s"), quote_for_message(cl.mode_text));
  settings->file_mode = apply_mode_changes(0, false, 0, changes, nullptr);
  settings->directory_mode =
      apply_mode_changes(0, true, 0, changes, &settings->directory_mode_mask);
  if (changes != room)
    free(changes);
}

void check_option_combinations(const command_line &cl, const install_settings &settings) {
  if (cl.strip_command && !cl.strip_after_copy)
    warn(_("WARNING: ignoring --strip-program option as -s option was not specified"));
  if (!cl.compare_before_copy)
    return;
  if (cl.keep_times)
    usage_error(_("options --compare (-C) and --preserve-timestamps are mutually exclusive"));
  if (cl.strip_after_copy)
    usage_error(_("options --compare (-C) and --strip are mutually exclusive"));
  // The flag stays: the per-file work copies every file under such a mode.
  if (settings.file_mode & (S_ISUID | S_ISGID | S_ISVTX))
    warn(_("the --compare (-C) option is ignored when you specify a mode with "
           "non-permission bits"));
}

// -o and -g, looked up in --accounts-from's files when given (read here,
// once), else in the system's databases.
void resolve_owner_and_group(const command_line &cl, install_run *install) {
  install_settings &settings = install->settings;
  settings.accounts_from = cl.accounts_from;
  owner_lookup lookup;
  if (cl.accounts_from) {
    if (!read_account_files(cl.accounts_from, &install->accounts))
      exit(EXIT_FAILURE);
    lookup.files = &install->accounts;
  }
  lookup.unknown_name_recorded = cl.unprivileged;
  if (cl.owner_text) {
    resolved_id owner = resolve_owner(cl.owner_text, lookup);
    settings.new_owner = owner.id;
    settings.owner_name = owner.name;
  }
  if (cl.group_text) {
    resolved_id group = resolve_group(cl.group_text, lookup);
    settings.new_group = group.id;
    settings.group_name = group.name;
  }
}

int install_files(command_line *cl, install_run &install) {
  // No copied-sources map: install neither descends, moves nor keeps hard
  // links, the only copies that look for an earlier copy of their source.
  // Numbered backups are counted from one read of each directory, not a
  // read per backup.
  if (install.options.backup_type == numbered_backups ||
      install.options.backup_type == follow_existing_backups)
    create_known_backups(install.run);
  stage_installed_files(install);
  if (!cl->target_dir) {
    const char *source = cl->operands[0], *dest = cl->operands[1];
    bool ok = cl->create_leading ? install_with_leading_directories(source, dest, install)
                                 : install_one_file(source, dest, AT_FDCWD, dest, install,
                                                    {.dest = cl->dest_absent
                                                                 ? listed_kind::absent
                                                                 : listed_kind::unknown});
    return ok ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  create_created_names(install.run, static_cast<size_t>(cl->operand_count));
  if (cl->target_fd != -1) {
    install.listing.take(cl->target_fd, static_cast<size_t>(cl->operand_count));
    install.listing.count_names(cl->operands, static_cast<size_t>(cl->operand_count));
    // The listing is kept only where names compare byte for byte, on the
    // file systems whose new files are alike (copy_run).
    install.run.new_files_alike = install.listing.kept();
  }
  install.source_names.take(cl->operands, static_cast<size_t>(cl->operand_count));
  size_t count = static_cast<size_t>(cl->operand_count);
  if (parallel_copies_allowed(install, count, cl->target_fd, cl->create_leading)) {
    unsigned workers = parallel_copy_workers();
    if (workers > 1)
      return install_in_parallel(cl->operands, count, cl->target_dir, cl->target_fd, workers,
                                 install);
  }
  int status = EXIT_SUCCESS;
  for (int i = 0; i < cl->operand_count; i++) {
    // Only the first source may make a missing -D target directory.
    bool make_dir_first = i == 0 && cl->create_leading;
    if (!install_into_directory(cl->operands[i], make_dir_first, cl->target_dir, &cl->target_fd,
                                install))
      status = EXIT_FAILURE;
  }
  return status;
}

}

void read_command_line(int argc, char **argv, command_line *cl, install_run *install) {
  // Never restored: every mode install asks for is to be applied exactly.
  install->creation_mask_at_start = umask(0);
  scan_options(argc, argv, cl);

  // The settings are built here, once, in the order whose first failure
  // decides the message.
  install_settings &settings = install->settings;
  copy_options &options = install->options;
  fill_copy_options(&options);
  settings.compare_before_copy = cl->compare_before_copy;
  settings.directories_only = cl->directories_only;
  settings.strip_after_copy = cl->strip_after_copy;
  if (cl->strip_command)
    settings.strip_command = cl->strip_command;
  if (cl->compare_before_copy) {
    // Asked once: every comparison needs them.
    settings.real_user = getuid();
    settings.real_group = getgid();
  }
  settings.record_file = cl->record_file;
  settings.record_root = cl->record_root;
  settings.unprivileged = cl->unprivileged;
  settings.sync_files = cl->sync_files;
  options.keep_times = cl->keep_times;
  options.report_actions = cl->verbose;
  options.report_debug = cl->debug;

  check_directory_form(*cl);
  options.backup_type = cl->want_backups
                            ? decide_backup_type(_("backup type"), cl->backup_control)
                            : disabled_backups;
  choose_backup_suffix(cl->suffix_text);
  check_operand_count(*cl);
  select_target(cl, options.privileged_owner);
  compile_mode(*cl, &settings);
  check_option_combinations(*cl, settings);
  resolve_owner_and_group(*cl, install);
}

int install_operands(command_line *cl, install_run &install) {
  const install_settings &settings = install.settings;
  if (settings.record_file &&
      (!open_install_record(install.record, settings.record_file, settings.record_root,
                            install.creation_mask_at_start) ||
       !prepare_root_line(install)))
    return EXIT_FAILURE;
  int status = settings.directories_only
                   ? savewd_apply_to_names(cl->operand_count, cl->operands,
                                           process_directory_operand, &install)
                   : install_files(cl, install);
  // The record's last lines may be lost only now: its close says so.
  if (install.record.fd && !close_install_record(install.record, settings.sync_files))
    status = EXIT_FAILURE;
  return install.record_failed ? EXIT_FAILURE : status;
}

int run_install(int argc, char **argv) {
  command_line cl;
  install_run install;
  read_command_line(argc, argv, &cl, &install);
  return install_operands(&cl, install);
}

}
