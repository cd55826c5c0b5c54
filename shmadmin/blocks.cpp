// Shared memory administration: publishing versions of blocks.
#include <windows.h>

#include <cstring>
#include <utility>

#include "frame/lock_hold.h"
#include "os/os_internal.h"
#include "qel_memory.h"
#include "shmadmin/shmadmin_internal.h"

namespace qel {

namespace {

struct BlockScan {
  uint32_t found;       // first entry of that name, or kBlockTableSize
  uint32_t first_free;  // lowest NULL entry before found, or kBlockTableSize
};

BlockScan ScanBlockTable(const char *proper) {
  BlockScan scan{kBlockTableSize, kBlockTableSize};
  for (uint32_t i = 0; i < kBlockTableSize; ++i) {
    if (BlockTable[i] == nullptr) {
      if (scan.first_free == kBlockTableSize) scan.first_free = i;
    } else if (std::strcmp(BlockTable[i]->name, proper) == 0) {
      scan.found = i;
      break;
    }
  }
  return scan;
}

}  // namespace

int32_t PublishBlockVersion(AdminBlock *record) {
  BlockOwner owner(record);
  const BlockScan scan = ScanBlockTable(record->name);

  if (scan.found != kBlockTableSize) {
    AdminBlock *block = BlockTable[scan.found];
    const uint32_t id = block->control->version_id + 1;
    const ShortName name = ProperVersionName(block->name, id);
    HANDLE section = CreateAdminSection(name.text, record->size);
    // The block keeps its current version, id and size.
    if (section == nullptr) return QELADM_NO_RESOURCES;
    CloseHandle(std::exchange(block->version_section, section));
    block->size = record->size;
    block->version += 1;
    block->time_stamp = AdminTickCount();
    WriteControl(block->control, id, record->size);
    return QELADM_OK;  // the record's handle of the control section goes with it
  }

  // The control section survives from an earlier life of the block: continue its ids.
  if (scan.first_free == kBlockTableSize) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return QELADM_TABLE_FULL;
  }
  record->control = static_cast<BlockControl *>(
      MapAdminView(record->control_section, FILE_MAP_ALL_ACCESS, sizeof(BlockControl)));
  if (record->control == nullptr) return QELADM_NO_RESOURCES;
  const uint32_t id = record->control->version_id + 1;
  const ShortName name = ProperVersionName(record->name, id);
  record->version_section = CreateAdminSection(name.text, record->size);
  if (record->version_section == nullptr) return QELADM_NO_RESOURCES;
  WriteControl(record->control, id, record->size);
  record->version = id;
  record->time_stamp = AdminTickCount();
  BlockTable[scan.first_free] = owner.release();
  return QELADM_OK;
}

int32_t MallocBlock(uint32_t size, const char *passed, const char *proper) {
  BlockOwner record(static_cast<AdminBlock *>(Qcalloc(1, sizeof(AdminBlock), 0)));
  if (!record) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return QELADM_NO_RESOURCES;
  }
  std::memcpy(record->name, proper, std::strlen(proper) + 1);  // checked: at most 99 bytes
  record->size = size;

  // Held from the control section's creation to the record's storing: a second thread publishing
  // the same new block meanwhile would find the control section but no record, and record the block
  // twice with ids and sizes that disagree.
  LockHold hold(BlockTableLock);
  {
    QelBuffer<char> control_name(PassedSectionName(passed, "CTRL"));
    if (!control_name) return QELADM_NO_RESOURCES;
    record->control_section = CreateAdminSection(control_name.get(), sizeof(BlockControl));
  }
  if (record->control_section == nullptr) return QELADM_NO_RESOURCES;
  // The block exists, or a client still holds its control section.
  if (GetLastError() == ERROR_ALREADY_EXISTS) return PublishBlockVersion(record.release());
  if (CurrentTestHooks.control_created != nullptr) CurrentTestHooks.control_created(0);

  record->control = static_cast<BlockControl *>(
      MapAdminView(record->control_section, FILE_MAP_READ | FILE_MAP_WRITE, sizeof(BlockControl)));
  if (record->control == nullptr) return QELADM_NO_RESOURCES;
  WriteControl(record->control, 0, 0);
  {
    QelBuffer<char> version_name(PassedSectionName(passed, "1"));
    if (!version_name) return QELADM_NO_RESOURCES;
    record->version_section = CreateAdminSection(version_name.get(), size);
  }
  if (record->version_section == nullptr) return QELADM_NO_RESOURCES;
  if (GetLastError() == ERROR_ALREADY_EXISTS) return QELADM_EXISTS;
  // The id goes out only once its section exists.
  WriteControl(record->control, 1, size);
  record->version = 1;
  const int32_t added = AddBlock(record.get());
  if (added == QELADM_OK) record.release();
  return added;
}

}  // namespace qel

using namespace qel;

QEL_API(int32_t) QELADM_MallocSHM(uint32_t size, const char *name) {
  if (!AdministrationReady()) return QELADM_NOT_INITIALIZED;
  BlockName block_name;
  const int32_t read = ReadBlockName(name, &block_name);
  if (read != QELADM_OK) return read;
  return MallocBlock(size, block_name.passed.get(), block_name.proper);
}
