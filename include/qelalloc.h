/* qelalloc.dll: the whole exported interface. */
#ifndef QELALLOC_H
#define QELALLOC_H

#include "qel_base.h"
#include "qel_memory.h"
#include "qel_locks.h"
#include "qel_list.h"

#endif /* QELALLOC_H */
