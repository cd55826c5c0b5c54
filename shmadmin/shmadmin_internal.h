// Shared memory administration internals: the process-local records and tables, the names of the
// sections, and the routines the exports share.
//
// Locking protocol: BlockTableLock guards BlockTable and every AdminBlock; SlotTableLock guards
// SlotTable and every StagingSlot; ValidateLock serialises validations. ValidateLock is taken before
// BlockTableLock; SlotTableLock is never held together with another lock of the administration.
// The tables and locks exist between QELADM_Initialize and QELADM_Finalize; every export tests the
// tables before it touches a lock.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "os/os_internal.h"
#include "qel_locks.h"
#include "qel_shmadmin.h"

namespace qel {

// ---- layouts

constexpr uint32_t kBlockTableSize = QELADM_MAX_BLOCKS;
constexpr uint32_t kSlotTableSize = QELADM_STAGING_SLOTS;
constexpr size_t kBlockNameBytes = QELADM_MAX_BLOCK_NAME + 1;  // with the terminator
// A longer name cannot name a kernel object; reading a caller's name stops there.
constexpr size_t kMaxPassedNameBytes = 32767;
constexpr uint32_t kExpiryMs = QELADM_EXPIRY_MS;

// The 8-byte control section every client maps: a contract with processes built from other code.
static_assert(sizeof(BlockControl) == 8);
static_assert(offsetof(BlockControl, version_id) == 0);
static_assert(offsetof(BlockControl, size) == 4);

// One block the administration holds; allocated zero-filled with Qcalloc.
struct AdminBlock {
  char name[kBlockNameBytes];  // the block name proper
  uint32_t size;               // of the current version
  uint32_t version;            // kept equal to the id in the control section
  HANDLE version_section;      // of the current version
  HANDLE control_section;      // INVALID_HANDLE_VALUE between a probe's close and its reopen
  BlockControl *control;       // the mapped control section
  uint32_t time_stamp;         // tick count of the creation or of the last published version
};
static_assert(offsetof(AdminBlock, size) == 100);
static_assert(offsetof(AdminBlock, version_section) == 108);
static_assert(offsetof(AdminBlock, time_stamp) == 120);

// One staging section; allocated zero-filled with Qcalloc. serial tells a slot from a later one of the
// same number, so that a validation frees only the slot it validated.
struct StagingSlot {
  HANDLE section;
  uint32_t size;
  uint32_t time_stamp;  // tick count of the creation
  uint32_t serial;
};

// ---- process-wide state (see the locking protocol above)

extern AdminBlock **BlockTable;   // kBlockTableSize entries, each NULL or a record
extern StagingSlot **SlotTable;   // kSlotTableSize entries; the index is the staging number
extern QelLockHandle BlockTableLock;
extern QelLockHandle SlotTableLock;
extern QelLockHandle ValidateLock;

// True between QELADM_Initialize and QELADM_Finalize. False leaves ERROR_NOT_READY.
bool AdministrationReady();

// ---- names

// A caller's block name, copied once it was read without faulting.
struct BlockName {
  QelBuffer<char> passed;       // the name as passed, terminated
  const char *proper = nullptr;  // inside passed: the part after the last backslash
};
// QELADM_OK with *name filled in; QELADM_INVALID_ARGUMENT (ERROR_INVALID_NAME) for a NULL or
// unreadable name, one longer than kMaxPassedNameBytes, or a block name proper longer than 99 bytes;
// QELADM_NO_RESOURCES when the copy cannot be allocated.
int32_t ReadBlockName(const char *caller_name, BlockName *name);

// Names built from a block name proper ("<proper>_CTRL", "<proper>_<id>") and staging names.
struct ShortName {
  char text[128];
};
ShortName ProperSectionName(const char *proper, const char *suffix);
ShortName ProperVersionName(const char *proper, uint32_t id);
// "QELADM_SHM_NAME_<n>", with "Global\" in front when os_code is above 0x3001.
ShortName StagingSectionName(uint32_t n, uint32_t os_code);

// "<passed>_<suffix>" for a name as passed (of any length up to kMaxPassedNameBytes); an empty buffer
// (ERROR_NOT_ENOUGH_MEMORY) when it cannot be allocated.
QelBuffer<char> PassedSectionName(const char *passed, const char *suffix);

// ---- time

// True when more than kExpiryMs passed from stamp to now, on the unsigned 32-bit difference.
constexpr bool IsExpired(uint32_t now, uint32_t stamp) { return now - stamp > kExpiryMs; }
// GetTickCount, or the source a test installed.
uint32_t AdminTickCount();

// ---- sections

// Paging-file section of that size with the open security attributes (ERROR_ALREADY_EXISTS tells
// that it existed).
HANDLE CreateAdminSection(const char *name, uint32_t size);
// Maps bytes of a section (a seam for tests can make it fail).
void *MapAdminView(HANDLE section, DWORD access, uint32_t bytes);
// Writes a version into a control section: the size first, so a client that sees the new id reads
// its size.
void WriteControl(BlockControl *control, uint32_t id, uint32_t size);

// ---- blocks (BlockTableLock held)

// Unmaps the control view and closes both handles a record holds (each when present), then frees it;
// the last-error value is kept.
void ReleaseBlock(AdminBlock *block);
// Owns a record not (yet) stored in BlockTable; releases it with ReleaseBlock.
class BlockOwner {
 public:
  explicit BlockOwner(AdminBlock *block) : block_(block) {}
  BlockOwner(const BlockOwner &) = delete;
  BlockOwner &operator=(const BlockOwner &) = delete;
  ~BlockOwner() {
    if (block_ != nullptr) ReleaseBlock(block_);
  }
  AdminBlock *get() const { return block_; }
  AdminBlock *operator->() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  AdminBlock *release() {
    AdminBlock *block = block_;
    block_ = nullptr;
    return block;
  }

 private:
  AdminBlock *block_;
};

// The index of the first entry named proper (byte for byte), or kBlockTableSize.
uint32_t FindBlock(const char *proper);
// Stores the record in the lowest free entry with a fresh time stamp: QELADM_OK, or QELADM_TABLE_FULL.
int32_t AddBlock(AdminBlock *block);
// Publishes a new version for a record whose control section existed already (the block is recorded,
// or the section survives from an earlier life of the block); disposes of the record in every case.
int32_t PublishBlockVersion(AdminBlock *block);
// Reopens the block's control section by name: true while another process still holds it, and when
// the probe cannot be made for lack of memory (the block is then left as it was).
bool ProbeBlock(AdminBlock *block);
// Probes entry index and drops it (closing its version section) when the block is gone.
void DropBlockIfGone(uint32_t index);

// QELADM_MallocSHM once its name was read: the control and first version sections under passed,
// later versions under proper. Takes BlockTableLock for the whole publication.
int32_t MallocBlock(uint32_t size, const char *passed, const char *proper);

// ---- staging (SlotTableLock held)

// Closes the section and frees the record; the last-error value is kept.
void ReleaseSlot(StagingSlot *slot);
// Frees entry n when it holds the slot of that serial.
void InvalidateSlot(uint32_t n, uint32_t serial);

// ---- seams for tests

using TickCountSource = uint32_t (*)();
void SetTickCountSourceForTest(TickCountSource source);  // nullptr restores GetTickCount
using MapViewCall = void *(*)(HANDLE section, DWORD access, uint32_t bytes);
void SetMapViewForTest(MapViewCall call);  // nullptr restores the system's
// Points where a test parks a thread: QELADM_CreateSHM once it has chosen the staging number n
// (SlotTableLock held); QELADM_ValidateSHM after the copy, before it frees slot n (no lock held);
// MallocBlock once it has created a new block's control section (BlockTableLock held; argument 0);
// QELADM_ValidateSHM once it has published the new version for slot n, before the copy (ValidateLock
// and BlockTableLock held).
struct AdminTestHooks {
  void (*slot_chosen)(uint32_t n);
  void (*validated)(uint32_t n);
  void (*control_created)(uint32_t unused);
  void (*published)(uint32_t n);
};
void SetAdminTestHooks(const AdminTestHooks &hooks);
extern AdminTestHooks CurrentTestHooks;

}  // namespace qel
