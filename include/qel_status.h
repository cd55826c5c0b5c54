/* Container status values (dictionary and sorted set), laid out like the system's native status
 * codes: the two top bits give the severity (00 success, 01 information, 10 warning, 11 error). */
#ifndef QEL_STATUS_H
#define QEL_STATUS_H

#include "qel_base.h"

typedef int32_t QelStatus;
#define StatusSuccess ((QelStatus)0x00000000)
#define StatusAlreadyPresent ((QelStatus)0x40000001)
#define StatusBufferTooSmall ((QelStatus)0x80000001)
#define StatusNoMoreEntries ((QelStatus)0x80000002)
#define StatusUnknownSetting ((QelStatus)0x80000006)
#define StatusFailure ((QelStatus)0xC0000001)
#define StatusInvalidParameter ((QelStatus)0xC0000002)
#define StatusNoMemory ((QelStatus)0xC0000006)
#define StatusNotFound ((QelStatus)0xC000000A)

#endif /* QEL_STATUS_H */
