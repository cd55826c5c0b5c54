/* Shared memory administration: the service-side keeper of named blocks. */
#ifndef QEL_SHMADMIN_H
#define QEL_SHMADMIN_H

#include "qel_base.h"

#endif /* QEL_SHMADMIN_H */
