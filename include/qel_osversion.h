/* Operating-system version, detected once per process and reported in three forms.
 *
 * GetOSType    1 for the 95 family, 2 for the NT family (never 0 after a detection).
 * GetOSVersion an OS code that orders by release: every code above QEL_OS_NT4 (0x3001) is Windows
 *              2000 or later, a system with the "Global\" and "Local\" object namespaces; every code
 *              at or below it is an older system. Codes 0x2000..0x2003 are the 95 family (or a system
 *              whose version could not be read at all). Each code detection can give has a constant
 *              below; compare with QEL_OS_NT4 rather than list codes, so later codes keep working.
 * GetOSVersionString
 *              a constant narrow string ("0", "5.0", "5.1", "5.2", "6.0", "6.1", "6.2", "6.3") owned by
 *              the library; never free it or write to it. "0" means no string was decided (the 95
 *              family and NT 4.0 or older).
 *
 * Every version from 6.4 on that is not listed (6.4 and above, 7, 8, 9, 10.x, 11 and above) is
 * reported as the Windows 10 family: a newer system with object namespaces. An unknown 5.x (x above
 * 2) reports QEL_OS_NT_UNKNOWN (0x3000), below the namespace boundary.
 *
 * Failure: none is reported. When the system will not tell its version at all the answers are
 * QEL_OS_TYPE_95 and QEL_OS_95_UNKNOWN. No last-error value of the library's own is set; the system
 * queries of the first call may leave one.
 *
 * Threads: any thread may call them at any time, also at once and before any other export; they
 * take no lock. The first call detects, later calls answer from a cache of single aligned words
 * (threads racing through the first detection all compute and store the same values). */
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
#define QEL_OS_2003 0x3004u /* 5.2 on x86 and others, or any 5.2 not reporting its product type */

/* 5.2 on 64-bit processors; the server codes are the workstation codes + 0x10. */
#define QEL_OS_XP_X64 0x3031u
#define QEL_OS_XP_IA64 0x3032u
#define QEL_OS_2003_X64 0x3041u
#define QEL_OS_2003_IA64 0x3042u

/* 6.0 and 6.1 by product type and processor; the server codes are the workstation codes + 3.
 * QEL_OS_VISTA and QEL_OS_7 also stand for any 6.0 or 6.1 not reporting its product type. */
#define QEL_OS_VISTA 0x3050u
#define QEL_OS_VISTA_X64 0x3051u
#define QEL_OS_VISTA_IA64 0x3052u
#define QEL_OS_2008 0x3053u
#define QEL_OS_2008_X64 0x3054u
#define QEL_OS_2008_IA64 0x3055u
#define QEL_OS_7 0x3056u
#define QEL_OS_7_X64 0x3057u
#define QEL_OS_7_IA64 0x3058u
#define QEL_OS_2008R2 0x3059u /* 6.1 server on x86 or another processor */
#define QEL_OS_2008R2_X64 0x305Au
#define QEL_OS_2008R2_IA64 0x305Bu

/* 6.2, 6.3 and the Windows 10 family by processor alone (workstations and servers alike); the
 * processor, not the release, sets the low digit. The plain names are x86 and other processors. */
#define QEL_OS_8 0x305Cu
#define QEL_OS_81 0x305Du
#define QEL_OS_8_X64 0x305Eu
#define QEL_OS_81_X64 0x305Fu
#define QEL_OS_8_IA64 0x3060u
#define QEL_OS_81_IA64 0x3061u
#define QEL_OS_10 0x3062u /* 10.0, and every release the table does not know from 6.4 on */
#define QEL_OS_10_X64 0x3063u
#define QEL_OS_10_IA64 0x3064u

QEL_API(uint32_t) GetOSType(void);
QEL_API(uint32_t) GetOSVersion(void);
QEL_API(const char *) GetOSVersionString(void);

#endif /* QEL_OSVERSION_H */
