// Opening a directory only to enter it or to name files relative to it.
#pragma once

#include <fcntl.h>

// The system library has no O_SEARCH. On Linux an O_PATH descriptor serves
// the same purpose: fchdir and the *at calls accept it, and it needs search
// permission only, not read permission.
#ifndef O_SEARCH
#define O_SEARCH O_PATH
#endif
