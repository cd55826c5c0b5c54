/* The shared heap's argument-less exports as callers use them: with no arguments and with any.
 * check_headers.sh compiles this file in every language mode it checks (as C and as C++). */
#include "qel_sharedheap.h"

int CallArgumentLessExports(void);

int CallArgumentLessExports(void) {
  return QSHrealloc() + QSHrealloc((void *)0, 5, "name") + QSHcanupdate() + QSHcanupdate(1) +
         QSHsynclost() + QSHsynclost(2, 3.5, (void *)0);
}
