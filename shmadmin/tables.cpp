// Shared memory administration: the tables and locks, their lifetime, the existence probe and the
// housekeeping that drops blocks no client holds.
#include <windows.h>

#include <cstring>
#include <utility>

#include "frame/lock_hold.h"
#include "os/os_internal.h"
#include "qel_kobjects.h"
#include "qel_locks.h"
#include "qel_memory.h"
#include "shmadmin/shmadmin_internal.h"

namespace qel {

AdminBlock **BlockTable = nullptr;
StagingSlot **SlotTable = nullptr;
QelLockHandle BlockTableLock = nullptr;
QelLockHandle SlotTableLock = nullptr;
QelLockHandle ValidateLock = nullptr;
AdminTestHooks CurrentTestHooks = {};

namespace {

TickCountSource CurrentTickCount = nullptr;

void DeleteLocks() {
  QDeleteCriticalSection(&ValidateLock);
  QDeleteCriticalSection(&SlotTableLock);
  QDeleteCriticalSection(&BlockTableLock);
}

}  // namespace

bool AdministrationReady() {
  if (BlockTable != nullptr && SlotTable != nullptr) return true;
  SetLastError(ERROR_NOT_READY);
  return false;
}

uint32_t AdminTickCount() {
  return CurrentTickCount != nullptr ? CurrentTickCount() : static_cast<uint32_t>(GetTickCount());
}

void SetTickCountSourceForTest(TickCountSource source) { CurrentTickCount = source; }

void SetAdminTestHooks(const AdminTestHooks &hooks) { CurrentTestHooks = hooks; }

void ReleaseBlock(AdminBlock *block) {
  PreservingLastError([block] {
    if (block->control != nullptr) QUnmapViewOfFile(block->control);
    if (block->control_section != nullptr && block->control_section != INVALID_HANDLE_VALUE) {
      CloseHandle(block->control_section);
    }
    if (block->version_section != nullptr) CloseHandle(block->version_section);
    Qfree(block);
  });
}

void ReleaseSlot(StagingSlot *slot) {
  PreservingLastError([slot] {
    if (slot->section != nullptr) CloseHandle(slot->section);
    Qfree(slot);
  });
}

uint32_t FindBlock(const char *proper) {
  for (uint32_t i = 0; i < kBlockTableSize; ++i) {
    if (BlockTable[i] != nullptr && std::strcmp(BlockTable[i]->name, proper) == 0) return i;
  }
  return kBlockTableSize;
}

int32_t AddBlock(AdminBlock *block) {
  for (uint32_t i = 0; i < kBlockTableSize; ++i) {
    if (BlockTable[i] == nullptr) {
      block->time_stamp = AdminTickCount();
      BlockTable[i] = block;
      return QELADM_OK;
    }
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return QELADM_TABLE_FULL;
}

bool ProbeBlock(AdminBlock *block) {
  // The name is converted before our own handle goes: a probe that cannot be made for lack of memory
  // changes nothing and counts the block as held, since dropping a block that a client still holds
  // would take away its current version.
  const ShortName name = ProperSectionName(block->name, "CTRL");
  const WideName wide_name(NarrowToWide(name.text));
  if (!wide_name) return true;
  // Our own handle would keep the section alive: give it up, then see whether it can still be opened.
  if (block->control != nullptr) {
    QUnmapViewOfFile(block->control);
    block->control = nullptr;
    CloseHandle(block->control_section);
    block->control_section = INVALID_HANDLE_VALUE;
  }
  UniqueHandle section(TOpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, wide_name.get()));
  if (!section) return false;
  void *view = MapAdminView(section.get(), FILE_MAP_ALL_ACCESS, sizeof(BlockControl));
  if (view == nullptr) return false;
  block->control_section = section.release();
  block->control = static_cast<BlockControl *>(view);
  return true;
}

void DropBlockIfGone(uint32_t index) {
  AdminBlock *block = BlockTable[index];
  if (ProbeBlock(block)) return;
  BlockTable[index] = nullptr;
  ReleaseBlock(block);
}

}  // namespace qel

using namespace qel;

QEL_API(int32_t) QELADM_Initialize(void) {
  // A second call keeps the administration it finds: replacing it would leak every block's handles
  // (keeping the blocks alive for good) and swap the locks under their holders.
  if (BlockTable != nullptr && SlotTable != nullptr) return QELADM_OK;
  QelBuffer<AdminBlock *> blocks(
      static_cast<AdminBlock **>(Qcalloc(kBlockTableSize, sizeof(AdminBlock *), 0)));
  QelBuffer<StagingSlot *> slots(
      static_cast<StagingSlot **>(Qcalloc(kSlotTableSize, sizeof(StagingSlot *), 0)));
  QInitializeCriticalSection(&BlockTableLock);
  QInitializeCriticalSection(&SlotTableLock);
  QInitializeCriticalSection(&ValidateLock);
  // A lock that could not be allocated would be entered as NULL: fail as a table would.
  if (!blocks || !slots || BlockTableLock == nullptr || SlotTableLock == nullptr ||
      ValidateLock == nullptr) {
    DeleteLocks();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return QELADM_NO_RESOURCES;
  }
  // The tables come last: their presence is what the exports test.
  SlotTable = slots.release();
  BlockTable = blocks.release();
  return QELADM_OK;
}

QEL_API(int32_t) QELADM_Finalize(void) {
  if (BlockTable != nullptr) {
    for (uint32_t i = 0; i < kBlockTableSize; ++i) {
      if (BlockTable[i] != nullptr) ReleaseBlock(std::exchange(BlockTable[i], nullptr));
    }
    Qfree(std::exchange(BlockTable, nullptr));
  }
  if (SlotTable != nullptr) {
    for (uint32_t i = 0; i < kSlotTableSize; ++i) {
      if (SlotTable[i] != nullptr) ReleaseSlot(std::exchange(SlotTable[i], nullptr));
    }
    Qfree(std::exchange(SlotTable, nullptr));
  }
  DeleteLocks();
  return QELADM_OK;
}

QEL_API(int32_t) QELADM_FreeSHM(const char *name) {
  if (!AdministrationReady()) return QELADM_NOT_INITIALIZED;
  BlockName block_name;
  const int32_t read = ReadBlockName(name, &block_name);
  if (read != QELADM_OK) return read;
  LockHold hold(BlockTableLock);
  // Blocks are recorded under their block name proper, whatever prefix the caller adds.
  const uint32_t index = FindBlock(block_name.proper);
  if (index != kBlockTableSize) DropBlockIfGone(index);
  return QELADM_OK;
}

QEL_API(void) QELADM_CheckList(void) {
  if (BlockTable == nullptr || SlotTable == nullptr) return;
  {
    LockHold hold(BlockTableLock);
    // Read under the lock: no stamp can then be newer than now (which would look 49 days old).
    const uint32_t now = AdminTickCount();
    for (uint32_t i = 0; i < kBlockTableSize; ++i) {
      // A held block keeps its old stamp, so every later call probes it again.
      if (BlockTable[i] != nullptr && IsExpired(now, BlockTable[i]->time_stamp)) DropBlockIfGone(i);
    }
  }
  LockHold hold(SlotTableLock);
  const uint32_t now = AdminTickCount();
  for (uint32_t i = 0; i < kSlotTableSize; ++i) {
    if (SlotTable[i] != nullptr && IsExpired(now, SlotTable[i]->time_stamp)) {
      ReleaseSlot(std::exchange(SlotTable[i], nullptr));
    }
  }
}
