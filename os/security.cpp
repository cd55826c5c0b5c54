// The open security attributes (a NULL DACL, built once per process) and the access-token wrappers.
#include <windows.h>

#include <cstddef>

#include "frame/frame_internal.h"
#include "frame/lock_hold.h"
#include "os/os_internal.h"
#include "qel_locks.h"
#include "qel_security.h"

static_assert(sizeof(SECURITY_ATTRIBUTES) == 12, "SECURITY_ATTRIBUTES of a 32-bit process");
static_assert(sizeof(SECURITY_DESCRIPTOR) == 20, "absolute SECURITY_DESCRIPTOR of a 32-bit process");

namespace qel {
namespace {

// Fills the state's descriptor and attributes; publishes them only when both calls succeeded.
void BuildNullSecurityAttr(NullSecurityState &state, const SecurityDescriptorCalls &calls) {
  state.attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  state.attributes.lpSecurityDescriptor = &state.descriptor;
  state.attributes.bInheritHandle = FALSE;
  const bool built = calls.initialize(&state.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                     calls.set_dacl(&state.descriptor, TRUE, nullptr, FALSE);
  if (!built) {
    state.published = nullptr;
    return;
  }
  state.published = &state.attributes;
  // An interlocked exchange: whoever sees the flag set also sees the pointer.
  state.ready.exchange(1);
}

}  // namespace

SECURITY_ATTRIBUTES *GetNullSecurityAttrFrom(NullSecurityState &state, QelLockHandle lock,
                                             const SecurityDescriptorCalls &calls) {
  // Fast path: once built, nothing changes again, so no lock is needed to read.
  if (state.ready.load(std::memory_order_acquire) != 0) return state.published;

  if (lock != nullptr) {
    LockHold hold(lock);
    // Tested again under the lock: another thread may have built it while this one waited.
    if (state.ready.load(std::memory_order_acquire) == 0) BuildNullSecurityAttr(state, calls);
    return state.published;
  }

  // No lock: the library is not attached (its attach work always leaves one). One builder at a time
  // by an interlocked flag; the others yield until it is done, then read its outcome (or try
  // themselves after a failure).
  for (;;) {
    int32_t idle = 0;
    if (state.building.compare_exchange_strong(idle, 1)) {
      if (state.ready.load(std::memory_order_acquire) == 0) BuildNullSecurityAttr(state, calls);
      SECURITY_ATTRIBUTES *result = state.published;
      state.building.store(0);
      return result;
    }
    Sleep(0);
    if (state.ready.load(std::memory_order_acquire) != 0) return state.published;
  }
}

namespace {
constinit NullSecurityState process_null_security{};
}  // namespace

}  // namespace qel

QEL_API(SECURITY_ATTRIBUTES *) GetNULLSecurityAttr(void) {
  return qel::GetNullSecurityAttrFrom(qel::process_null_security, qel::SecurityAttrLock,
                                      qel::kSystemSecurityDescriptorCalls);
}

// ---- access tokens: pass-through, except that what the system would fault on, or be handed without
// being able to use it, never reaches it: an address for the result that cannot be written, security
// attributes, SIDs and privileges that cannot be read.

using qel::UnreadableSecurity;
using qel::UnwritableArgument;

namespace {

bool UnwritableToken(PHANDLE token) { return UnwritableArgument(token, sizeof *token); }

// The system measures every SID of the array in the caller's process.
bool UnreadableSids(const SID_AND_ATTRIBUTES *sids, DWORD count) {
  if (count == 0) return false;
  if (!qel::IsReadableRecord(sids) || qel::UnreadableArgument(sids, qel::BytesOf(count, sizeof *sids))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return true;
  }
  for (DWORD i = 0; i < count; ++i) {
    // The header says how many sub-authorities follow it.
    const auto *sid = static_cast<const SID *>(sids[i].Sid);
    if (qel::UnreadableArgument(sid, offsetof(SID, SubAuthority)) ||
        qel::UnreadableArgument(sid, GetSidLengthRequired(sid->SubAuthorityCount))) {
      return true;
    }
  }
  return false;
}

bool UnreadablePrivileges(const LUID_AND_ATTRIBUTES *privileges, DWORD count) {
  return count != 0 && qel::UnreadableArgument(privileges, qel::BytesOf(count, sizeof *privileges));
}

}  // namespace

QEL_API(BOOL)
QCreateRestrictedToken(HANDLE existing_token, DWORD flags, DWORD disable_sid_count,
                       PSID_AND_ATTRIBUTES sids_to_disable, DWORD delete_privilege_count,
                       PLUID_AND_ATTRIBUTES privileges_to_delete, DWORD restricted_sid_count,
                       PSID_AND_ATTRIBUTES sids_to_restrict, PHANDLE new_token) {
  if (UnwritableToken(new_token) || UnreadableSids(sids_to_disable, disable_sid_count) ||
      UnreadablePrivileges(privileges_to_delete, delete_privilege_count) ||
      UnreadableSids(sids_to_restrict, restricted_sid_count)) {
    return FALSE;
  }
  return CreateRestrictedToken(existing_token, flags, disable_sid_count, sids_to_disable,
                               delete_privilege_count, privileges_to_delete, restricted_sid_count,
                               sids_to_restrict, new_token);
}

QEL_API(BOOL) QOpenThreadToken(HANDLE thread, DWORD desired_access, BOOL open_as_self, PHANDLE token) {
  if (UnwritableToken(token)) return FALSE;
  return OpenThreadToken(thread, desired_access, open_as_self, token);
}

QEL_API(BOOL)
QDuplicateToken(HANDLE existing_token, SECURITY_IMPERSONATION_LEVEL level, PHANDLE new_token) {
  if (UnwritableToken(new_token)) return FALSE;
  return DuplicateToken(existing_token, level, new_token);
}

QEL_API(BOOL)
QDuplicateTokenEx(HANDLE existing_token, DWORD desired_access, LPSECURITY_ATTRIBUTES token_attributes,
                  SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE token_type, PHANDLE new_token) {
  if (UnwritableToken(new_token) || UnreadableSecurity(token_attributes)) return FALSE;
  return DuplicateTokenEx(existing_token, desired_access, token_attributes, level, token_type,
                          new_token);
}

QEL_API(BOOL) QOpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token) {
  if (UnwritableToken(token)) return FALSE;
  return OpenProcessToken(process, desired_access, token);
}
