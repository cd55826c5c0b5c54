/* qelalloc.dll: the whole exported interface. */
#ifndef QELALLOC_H
#define QELALLOC_H

#include "qel_base.h"
#include "qel_memory.h"
#include "qel_locks.h"
#include "qel_list.h"
#include "qel_status.h"
#include "qel_avltree.h"
#include "qel_dictionary.h"
#include "qel_sortedset.h"
#include "qel_sharedheap.h"
#include "qel_shmadmin.h"
#include "qel_sync.h"
#include "qel_kobjects.h"
#include "qel_osversion.h"
#include "qel_security.h"
#include "qel_syswrap.h"
#include "qel_fileinfo.h"

#endif /* QELALLOC_H */
