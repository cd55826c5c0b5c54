/* File information: a file's times, size and attributes read through its directory entry. */
#ifndef QEL_FILEINFO_H
#define QEL_FILEINFO_H

#include "qel_base.h"

#endif /* QEL_FILEINFO_H */
