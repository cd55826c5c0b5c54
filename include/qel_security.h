/* Operating-system layer: the open security attributes and access-token wrappers.
 *
 * GetNULLSecurityAttr returns one process-wide SECURITY_ATTRIBUTES (length 12, not inheritable)
 * whose descriptor carries a NULL DACL: every process of every account and session that knows an
 * object's name may open it with any access. The library creates every object it shares between
 * processes with it. The record belongs to the library: pass it on, never modify or free it. NULL
 * when the descriptor could not be built (the next call tries again); callers then pass NULL, i.e.
 * the creator's default security.
 *
 * The token wrappers pass every argument to the system call of the same name and return its result
 * (nonzero on success) with its last-error value. What the system would fault on gives FALSE with
 * ERROR_INVALID_PARAMETER without a system call: an address for the resulting token that is NULL or
 * cannot be written, security attributes, SID or privilege arrays (for their counts) and SIDs that
 * cannot be read. Tokens are closed with QCloseHandle.
 *
 * Failure: GetNULLSecurityAttr returns NULL with the last-error value of the system call that failed
 * (InitializeSecurityDescriptor or SetSecurityDescriptorDacl); the token wrappers FALSE as above
 * (e.g. ERROR_NO_TOKEN from QOpenThreadToken on a thread that is not impersonating,
 * ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE).
 *
 * Threads: every export may be called from any thread, also at once. The first GetNULLSecurityAttr
 * builds the record under a process-wide lock (threads that arrive meanwhile wait for it and get the
 * same record); every later call reads it without a lock. The record is shared by every caller and
 * every thread: it is never written again, which is why callers must not write to it either. A
 * thread's token is its own: QOpenThreadToken opens the token of the thread it is given. */
#ifndef QEL_SECURITY_H
#define QEL_SECURITY_H

#include <windows.h>

#include "qel_base.h"

QEL_API(SECURITY_ATTRIBUTES *) GetNULLSecurityAttr(void);

QEL_API(BOOL) QCreateRestrictedToken(HANDLE existing_token, DWORD flags, DWORD disable_sid_count,
                                     PSID_AND_ATTRIBUTES sids_to_disable, DWORD delete_privilege_count,
                                     PLUID_AND_ATTRIBUTES privileges_to_delete,
                                     DWORD restricted_sid_count, PSID_AND_ATTRIBUTES sids_to_restrict,
                                     PHANDLE new_token);
QEL_API(BOOL) QOpenThreadToken(HANDLE thread, DWORD desired_access, BOOL open_as_self, PHANDLE token);
QEL_API(BOOL) QDuplicateToken(HANDLE existing_token, SECURITY_IMPERSONATION_LEVEL level,
                              PHANDLE new_token);
QEL_API(BOOL) QDuplicateTokenEx(HANDLE existing_token, DWORD desired_access,
                                LPSECURITY_ATTRIBUTES token_attributes,
                                SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE token_type,
                                PHANDLE new_token);
QEL_API(BOOL) QOpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token);

#endif /* QEL_SECURITY_H */
