// Shared memory administration: staging sections, and publishing their content by validation.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "frame/lock_hold.h"
#include "frame/memory_probe.h"
#include "os/os_internal.h"
#include "qel_memory.h"
#include "qel_osversion.h"
#include "shmadmin/shmadmin_internal.h"

namespace qel {

namespace {

// Tells every slot from every later one of the same number (SlotTableLock held).
uint32_t NextSlotSerial = 0;

int32_t InvalidNumber() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return QELADM_INVALID_ARGUMENT;
}

int32_t EmptySlot() {
  SetLastError(ERROR_NOT_FOUND);
  return QELADM_SLOT_EMPTY;
}

}  // namespace

void InvalidateSlot(uint32_t n, uint32_t serial) {
  LockHold hold(SlotTableLock);
  StagingSlot *slot = SlotTable[n];
  if (slot != nullptr && slot->serial == serial) ReleaseSlot(std::exchange(SlotTable[n], nullptr));
}

}  // namespace qel

using namespace qel;

QEL_API(int32_t) QELADM_CreateSHM(uint32_t size, uint32_t *staging_number) {
  if (!AdministrationReady()) return QELADM_NOT_INITIALIZED;
  if (!IsWritableMemory(staging_number, sizeof *staging_number)) return InvalidNumber();
  QelBuffer<StagingSlot> slot(static_cast<StagingSlot *>(Qcalloc(1, sizeof(StagingSlot), 0)));
  if (!slot) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return QELADM_NO_RESOURCES;
  }

  LockHold hold(SlotTableLock);
  uint32_t n = 0;
  while (n < kSlotTableSize && SlotTable[n] != nullptr) ++n;
  if (n == kSlotTableSize) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return QELADM_TABLE_FULL;
  }
  if (CurrentTestHooks.slot_chosen != nullptr) CurrentTestHooks.slot_chosen(n);
  // A section of that name that a client still holds is taken over as it is.
  const ShortName name = StagingSectionName(n, GetOSVersion());
  HANDLE section = CreateAdminSection(name.text, size);
  if (section == nullptr) return QELADM_NO_RESOURCES;
  *staging_number = n;
  StagingSlot *record = slot.release();
  record->section = section;
  record->size = size;
  record->time_stamp = AdminTickCount();
  record->serial = NextSlotSerial++;
  SlotTable[n] = record;
  return QELADM_OK;
}

QEL_API(int32_t) QELADM_InvalidateSHM(uint32_t staging_number) {
  if (!AdministrationReady()) return QELADM_NOT_INITIALIZED;
  if (staging_number >= kSlotTableSize) return InvalidNumber();
  LockHold hold(SlotTableLock);
  if (SlotTable[staging_number] == nullptr) return EmptySlot();
  ReleaseSlot(std::exchange(SlotTable[staging_number], nullptr));
  return QELADM_OK;
}

QEL_API(int32_t) QELADM_ValidateSHM(uint32_t staging_number, const char *name) {
  if (!AdministrationReady()) return QELADM_NOT_INITIALIZED;
  BlockName block_name;
  const int32_t read = ReadBlockName(name, &block_name);
  if (read != QELADM_OK) return read;
  if (staging_number >= kSlotTableSize) return InvalidNumber();

  // The view keeps the staging section alive after SlotTableLock is given up, whatever happens to the
  // slot meanwhile.
  UniqueView staged;
  uint32_t staged_size = 0;
  uint32_t serial = 0;
  {
    LockHold hold(SlotTableLock);
    const StagingSlot *slot = SlotTable[staging_number];
    if (slot == nullptr) return EmptySlot();
    staged.reset(MapAdminView(slot->section, FILE_MAP_ALL_ACCESS, slot->size));
    if (!staged) return QELADM_NO_RESOURCES;
    staged_size = slot->size;
    serial = slot->serial;
  }

  {
    LockHold validating(ValidateLock);
    // Held from the publication to the copy: the staged bytes go into the version made for them,
    // never into one that another thread publishes in between (of another size, perhaps).
    LockHold hold(BlockTableLock);
    const int32_t published = MallocBlock(staged_size, block_name.proper, block_name.proper);
    if (published != QELADM_OK) return published;
    if (CurrentTestHooks.published != nullptr) CurrentTestHooks.published(staging_number);
    const uint32_t index = FindBlock(block_name.proper);
    if (index == kBlockTableSize) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return QELADM_EXISTS;
    }
    const AdminBlock *block = BlockTable[index];
    // On failure the block keeps its new, zero-filled version: record, handles and control section
    // agree on it.
    UniqueView version(MapAdminView(block->version_section, FILE_MAP_WRITE, block->size));
    if (!version) return QELADM_NO_RESOURCES;
    std::memcpy(version.get(), staged.get(), std::min(block->size, staged_size));
  }
  staged.reset();

  if (CurrentTestHooks.validated != nullptr) CurrentTestHooks.validated(staging_number);
  // Only the slot validated here: another thread may have freed it and a third got the number anew.
  InvalidateSlot(staging_number, serial);
  return QELADM_OK;
}
