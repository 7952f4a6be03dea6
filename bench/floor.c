/* The least a program can do for one file test: the same locale start-up as
   the real program, then one stat. Its cost per run is the floor that the
   benchmark holds build/bin/test against. */
#include <libintl.h>
#include <locale.h>
#include <sys/stat.h>

int main(int argc, char **argv) {
  struct stat st;
  setlocale(LC_ALL, "");
  bindtextdomain("kestrel", "/usr/share/locale");
  textdomain("kestrel");
  return argc > 2 && stat(argv[2], &st) == 0 && S_ISREG(st.st_mode) ? 0 : 1;
}
