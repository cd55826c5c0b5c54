/* Sync elements: reader/writer locks inside one process and, by name, across processes. */
#ifndef QEL_SYNC_H
#define QEL_SYNC_H

#include "qel_base.h"

#endif /* QEL_SYNC_H */
