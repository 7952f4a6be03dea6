SHELL := /bin/bash
# Front door of the build: configures and drives CMake (Ninja).
#   make                 build build/bin/test, build/bin/[, build/bin/install
#                        and the message catalogues
#   make check           build and run the whole test suite
#   make check-sanitize  the suite under ASan and UBSan, then short fuzz runs,
#                        then check-tsan
#   make check-tsan      install's tests of its copying threads under
#                        ThreadSanitizer
#   make bench           the benchmarks (bench/run: every bench/NAME.sh)
#   make install         into DESTDIR under the directories below
#   make install-strip   the same with the installed programs stripped
#   make uninstall       removes what make install installed with the same
#                        DESTDIR and prefix (refuses when there is no such
#                        install)
#   make dist            kestrel-VERSION.tar.gz of the commit checked out,
#                        the same bytes every time (DISTDIR: where, default .)
#   make update-po       regenerates po/kestrel.pot and merges the translations
#
# Installation directories, as the GNU coding standards name them; they are
# configure-time settings (the programs look their catalogues up in
# localedir), so changing one reconfigures:
#   prefix (or PREFIX)  /usr/local     bindir      $(exec_prefix)/bin
#   exec_prefix         $(prefix)      datarootdir $(prefix)/share
#   datadir    $(datarootdir)          mandir      $(datarootdir)/man
#   infodir    $(datarootdir)/info     localedir   $(datarootdir)/locale
# CC, CXX, CPPFLAGS, CFLAGS, CXXFLAGS and LDFLAGS are read when configuring
# (the packager's flags come after the project's own, so they win); a change
# of any of them between two runs configures again from an empty cache.
# CMAKE_FLAGS is passed to every configure step, e.g.
#   make check check-sanitize CMAKE_FLAGS=-DKESTREL_WERROR=ON   (as CI does)
# BUILD_TESTING=OFF builds only the programs, the manuals and the catalogues
# and needs no GoogleTest. INSTALL_DEPS=no never installs missing build
# dependencies with apt-get: it names them and stops.
#
# Every one of these settings given once, on the command line or in the
# environment, is kept in BUILD/kestrel-choices.mk and holds for every later
# make with the same BUILD until it is given again with another value: make
# BUILD_TESTING=OFF, then make install, installs the build without tests
# that the first configured. make clean forgets them.

BUILD ?= build
choice_vars := PREFIX prefix exec_prefix bindir datarootdir datadir mandir infodir localedir \
  BUILD_TESTING INSTALL_DEPS CMAKE_FLAGS CC CXX CPPFLAGS CFLAGS CXXFLAGS LDFLAGS
choices_file := $(BUILD)/kestrel-choices.mk
-include $(choices_file)
$(foreach v,$(choice_vars),$(if $(filter undefined default,$(origin $(v))),\
  $(if $(filter-out undefined,$(origin kept_$(v))),$(eval $(v) = $$(kept_$(v))))))
given_vars := $(foreach v,$(choice_vars),$(if $(filter-out undefined default,$(origin $(v))),$(v)))
define newline


endef
# The file's lines, kept_NAME := VALUE, with the characters make would read
# as a reference or a comment escaped.
hash := \#
choices_text = $(foreach v,$(given_vars),\
  kept_$(v) := $(subst $(hash),\$(hash),$(subst $$,$$$$,$($(v))))$(newline))
remember_choices = $(shell mkdir -p '$(BUILD)')$(file >$(choices_file),$(choices_text))

SANITIZE_BUILD ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
PREFIX ?= /usr/local
prefix ?= $(PREFIX)
exec_prefix ?= $(prefix)
bindir ?= $(exec_prefix)/bin
datarootdir ?= $(prefix)/share
datadir ?= $(datarootdir)
mandir ?= $(datarootdir)/man
infodir ?= $(datarootdir)/info
localedir ?= $(datarootdir)/locale
DESTDIR ?=
BUILD_TESTING ?= ON
INSTALL_DEPS ?= yes
DISTDIR ?= .
FUZZ_SECONDS ?= 15
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# The compilers and flags the user set (make's built-in CC=cc is not one).
build_env := $(foreach v,CC CXX CPPFLAGS CFLAGS CXXFLAGS LDFLAGS,\
  $(if $(filter-out default undefined,$(origin $(v))),$(v)='$($(v))'))
install_dirs = -DCMAKE_INSTALL_PREFIX='$(prefix)' -DCMAKE_INSTALL_BINDIR='$(bindir)' \
  -DCMAKE_INSTALL_DATAROOTDIR='$(datarootdir)' -DCMAKE_INSTALL_DATADIR='$(datadir)' \
  -DCMAKE_INSTALL_MANDIR='$(mandir)' -DCMAKE_INSTALL_INFODIR='$(infodir)' \
  -DCMAKE_INSTALL_LOCALEDIR='$(localedir)'
deps_env = BUILD='$(BUILD)' INSTALL_DEPS='$(INSTALL_DEPS)' BUILD_TESTING='$(BUILD_TESTING)' CMAKE_FLAGS='$(CMAKE_FLAGS)'

.PHONY: all deps check check-sanitize check-tsan fuzz bench install install-strip uninstall dist update-po clean

all: deps
	@$(build_env) scripts/configure $(BUILD) -DBUILD_TESTING=$(BUILD_TESTING) $(install_dirs) \
	  $(CMAKE_FLAGS)
	@$(remember_choices)
	cmake --build $(BUILD)

deps:
	@$(deps_env) scripts/install-deps

check: all
	@$(deps_env) scripts/install-deps check
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Exhaustion tests ask for impossible sizes: let the allocator say no.
check-sanitize: deps
	@$(build_env) scripts/configure $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTREL_SANITIZE=ON \
	  $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD)
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) fuzz
	$(MAKE) check-tsan

# Only what runs threads: the whole suite under ThreadSanitizer would take
# long and find nothing more. A report fails the run (halt_on_error).
check-tsan: deps
	@$(build_env) scripts/configure $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKESTREL_TSAN=ON \
	  $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) --target kestrel_install install_tests
	TSAN_OPTIONS=halt_on_error=1:exitcode=66 \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R '^ParallelCopies\.'

fuzz:
	@$(deps_env) scripts/install-deps fuzz
	@CC=clang CXX=clang++ scripts/configure $(FUZZ_BUILD) -DKESTREL_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD)
	fuzz/run $(FUZZ_BUILD)/bin $(FUZZ_SECONDS)

bench: all
	bench/run $(BUILD)

# What an install put in place, kept per DESTDIR and prefix (BUILD/installed).
installed = scripts/installed-files $(1) $(BUILD)/installed '$(DESTDIR)' '$(prefix)'

# New directories are made 0755 whatever the caller's umask (CMake gives
# files their modes itself, but makes directories through the umask).
install: all
	umask 022 && DESTDIR='$(DESTDIR)' cmake --install $(BUILD)
	@$(call installed,record) $(BUILD)/install_manifest.txt

install-strip: all
	umask 022 && DESTDIR='$(DESTDIR)' cmake --install $(BUILD) --strip
	@$(call installed,record) $(BUILD)/install_manifest.txt

uninstall:
	@$(call installed,remove)

dist:
	@scripts/dist '$(DISTDIR)'

update-po:
	po/messages update

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
