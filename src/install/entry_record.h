// What install writes to its record (--record) for each file and directory
// it puts in place, and the durability of --sync: the glue between an
// install_run and the record file of install_record.h.
#pragma once

#include <sys/stat.h>

#include <string>

#include "src/install/install_run.h"

namespace kestrel {

// The name dest (as the user gave it) is recorded under: relative to the
// record's root. True without a record; false after "%s is outside the
// record root %s" when dest lies outside the root (the operand is then not
// installed).
bool record_name(const install_run &install, const char *dest, std::string *name);

// For a file about to take its name: under --sync its data and metadata
// reach stable storage; with a record its line is made ready from the open
// file (status and digest) in install.pending.line. False after "error
// writing %s" (a failed sync) or "error reading %s" / "cannot fstat %s"
// (dest).
bool prepare_file_entry(install_run &install, int fd, const char *dest,
                        const std::string &name);

// prepare_file_entry's line, from what was read off the open file already
// (with a record): its status st and the digest of its data.
void prepare_file_line(install_run &install, const struct stat &st, const char *digest,
                       const std::string &name);

// Once the file has its name: under --sync the directory entry reaches
// stable storage (dir_fd and rel_name as for install_one_file), then the
// prepared line is appended. False after "installed %s, but its directory
// entry may not be on stable storage" (the directory under --sync) or
// "error writing %s" (the record); the installed file stays.
bool complete_file_entry(install_run &install, const char *dest, int dir_fd,
                         const char *rel_name);

// Makes the record's root line ready (see install_record): the root as it
// is (as install would make it, when it does not exist yet), with the owner
// recording gives it (under --unprivileged root's, as for a leading
// directory). False after "cannot stat %s".
bool prepare_root_line(install_run &install);

// What a recorded directory is to the run, which decides its owner and
// group under --unprivileged.
enum class directory_role {
  operand,  // an operand of -d: -o and -g, as for a file
  leading,  // made on the way (-D, the missing ancestors of -d): root's, as a
            // root run makes it whatever -o and -g say
};

// Records a directory that install made or changed: path as the user named
// it, reach a name of it from the present working directory. A failure is
// reported ("cannot stat %s", "error writing %s") and remembered in
// install.record_failed.
void record_directory(install_run &install, const char *path, const char *reach,
                      directory_role role);

}
