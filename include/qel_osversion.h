/* Operating-system version, detected once per process and reported in three forms.
 *
 * GetOSType    1 for the 95 family, 2 for the NT family (never 0 after a detection).
 * GetOSVersion an OS code that orders by release: every code above QEL_OS_NT4 (0x3001) is Windows
 *              2000 or later, a system with the "Global\" and "Local\" object namespaces; every code
 *              at or below it is an older system. Codes 0x2000..0x2003 are the 95 family (or a system
 *              whose version could not be read at all).
 * GetOSVersionString
 *              a constant narrow string ("0", "5.0", "5.1", "5.2", "6.0", "6.1", "6.2", "6.3") owned by
 *              the library; never free it or write to it. "0" means no string was decided (the 95
 *              family and NT 4.0 or older).
 *
 * Any thread may call them at any time; the first call detects, later calls answer from a cache.
 * Every version from 6.4 on that is not listed (6.4 and above, 7, 8, 9, 10.x, 11 and above) is
 * reported as the Windows 10 family: a newer system with object namespaces. An unknown 5.x (x above
 * 2) reports QEL_OS_NT_UNKNOWN (0x3000), below the namespace boundary. */
#ifndef QEL_OSVERSION_H
#define QEL_OSVERSION_H

#include "qel_base.h"

/* OS types. */
#define QEL_OS_TYPE_95 1u
#define QEL_OS_TYPE_NT 2u

/* OS codes callers compare against. */
#define QEL_OS_95_UNKNOWN 0x2000u /* 95 family of unknown minor, or version unreadable */
#define QEL_OS_95 0x2001u
#define QEL_OS_98 0x2002u
#define QEL_OS_ME 0x2003u
#define QEL_OS_NT_UNKNOWN 0x3000u
#define QEL_OS_NT4 0x3001u /* NT 4.0 and older: no object namespaces */
#define QEL_OS_2000 0x3002u
#define QEL_OS_XP 0x3003u
#define QEL_OS_2003 0x3004u

QEL_API(uint32_t) GetOSType(void);
QEL_API(uint32_t) GetOSVersion(void);
QEL_API(const char *) GetOSVersionString(void);

#endif /* QEL_OSVERSION_H */
