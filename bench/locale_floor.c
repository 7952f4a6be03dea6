/* One file test after setting the locale up at start-up, the way test did
   before the set-up waited for its first need: the benchmark reports it next
   to the program to show what the deferral saves. */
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
