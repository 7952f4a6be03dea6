// Taking the locale from the environment, on first need.
//
// Setting the locale up looks every category up on disk, which costs more
// than the rest of a successful test run. So the programs do not do it at
// start-up: start_program (lib/program_start.h) only defers it, and every
// routine whose result depends on the locale calls ensure_locale() first -
// the message lookup (_() in lib/gettext.h), the quoting routines, the
// diagnostic routine (system error texts) and the encoding name. A program
// that would rather have the locale at once calls ensure_locale() right
// after start_program; so does a caller about to use a locale-dependent
// system routine directly (isblank on a byte outside ASCII, mbrtoc32,
// nl_langinfo).
#pragma once

namespace kestrel {

// Makes the next ensure_locale() set the locale up. Called by start_program;
// until it is, ensure_locale() does nothing, so code that runs the library
// without the program frame (in-process tests, fuzz targets) keeps whatever
// locale it chose itself.
void defer_locale_setup();

// When the set-up is deferred and not yet done: setlocale(LC_ALL, ""), then
// binds the message catalogue domain to its directory and makes it the
// default domain (text_domain and locale_dir in lib/gettext.h) - the calls
// and the order of an eager start-up. Otherwise it only tests a flag. errno
// is left as it was, so a caller can set the locale up between a failure
// and its report.
void ensure_locale();

}
