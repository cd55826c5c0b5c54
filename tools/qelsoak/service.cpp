// The administration's service role: serving the workers' requests and the housekeeping.
#include "service.h"

#include <cstdio>

#include "common/sections.h"
#include "qelalloc.h"

namespace qelsoak {

namespace {

// Answers the requests that client threads leave in the board's cells and checks at an audit that
// the administration left nothing behind. Serving threads scan the cells, and the one that moves a
// cell from requested to serving runs Perform, which makes the QELADM call, stores the reply,
// marks the cell done and sets its event. One more thread calls QELADM_CheckList periodically.
// Perform and Audit share issued_, the count of staging numbers out with clients, under
// staging_lock_. Start must come before any request is served, and Stop ends the threads before it
// finalizes the administration.
constexpr int kServiceThreads = 3;
constexpr DWORD kHousekeepingPeriodMs = 250;

// Arguments are printed as unsigned, so a result of -1 appears as 4294967295.
std::string Format(const char *format, unsigned long a, unsigned long b = 0, unsigned long c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

}  // namespace

Service::Service(Board *board, const std::string &tag) : board_(board), tag_(tag) {}

// Stop returns at once when threads_ is empty, so an earlier explicit Stop does no harm here.
Service::~Service() { Stop(); }

bool Service::Start(HANDLE service_event, const std::vector<HANDLE> &reply_events) {
  if (QELADM_Initialize() != QELADM_OK) return false;
  service_event_ = service_event;
  // Indexed by cell number, so it needs an event for each of the workers * kMaxThreads cells. It
  // is set before the threads start because they read it without a lock.
  reply_events_ = reply_events;
  for (int i = 0; i < kServiceThreads; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, &ServeMain, this, 0, nullptr);
    if (thread == nullptr) return false;
    threads_.push_back(thread);
  }
  HANDLE thread = CreateThread(nullptr, 0, &HousekeepingMain, this, 0, nullptr);
  if (thread == nullptr) return false;
  threads_.push_back(thread);
  return true;
}

void Service::Stop() {
  if (threads_.empty()) return;
  InterlockedExchange(&quit_, 1);
  // Each thread looks at quit_ at least every 250 ms.
  WaitForMultipleObjects(static_cast<DWORD>(threads_.size()), threads_.data(), TRUE, 30000);
  for (HANDLE thread : threads_) CloseHandle(thread);
  threads_.clear();
  QELADM_Finalize();
}

void Service::PauseHousekeeping() {
  InterlockedExchange(&housekeeping_paused_, 1);
  // Without threads nobody would ever set housekeeping_idle_, so the wait is skipped.
  for (int i = 0; i < 10000 && housekeeping_idle_ == 0 && !threads_.empty(); ++i) Sleep(1);
}

void Service::ResumeHousekeeping() {
  InterlockedExchange(&housekeeping_paused_, 0);
  InterlockedExchange(&housekeeping_idle_, 0);
}

DWORD WINAPI Service::ServeMain(void *self) {
  static_cast<Service *>(self)->Serve();
  return 0;
}

DWORD WINAPI Service::HousekeepingMain(void *self) {
  static_cast<Service *>(self)->Housekeep();
  return 0;
}

void Service::Serve() {
  const int cells = board_->workers * kMaxThreads;
  while (quit_ == 0) {
    // The result is ignored on purpose: after a timeout the cells are scanned anyway, so a request
    // whose wake-up went to another thread is still found, and quit_ is looked at again.
    WaitForSingleObject(service_event_, 20);
    for (int i = 0; i < cells; ++i) {
      ServiceCell &cell = board_->service[i];
      if (cell.state != kCellRequested) continue;
      // Several threads may see the same request; only the one whose exchange succeeds serves it.
      if (InterlockedCompareExchange(&cell.state, kCellServing, kCellRequested) != kCellRequested) continue;
      Perform(i, cell);
    }
  }
}

void Service::Perform(int cell_index, ServiceCell &cell) {
  // Keeps the reads of the request fields behind the claim of the cell.
  FullFence();
  const LONG seq = cell.seq;
  const uint32_t number = static_cast<uint32_t>(cell.number);
  const std::string name = BlockName(tag_, cell.block);
  // Stays -1 when the operation is unknown, and the client still gets a reply.
  int32_t result = -1;
  switch (cell.op) {
    case kSvcCreate: {
      uint32_t made = 0;
      result = QELADM_CreateSHM(static_cast<uint32_t>(cell.size), &made);
      if (result == QELADM_OK) {
        cell.number = static_cast<LONG>(made);
        AcquireSRWLockExclusive(&staging_lock_);
        ++issued_[made % QELADM_STAGING_SLOTS];
        ReleaseSRWLockExclusive(&staging_lock_);
      } else if (result == QELADM_TABLE_FULL) {
        // Full is right only while every number is out with a client (or left by a killed one until
        // it expires): kStagingFullExplained tells the client so.
        AcquireSRWLockShared(&staging_lock_);
        // A single number with a count of 0 makes this false, and the client then receives 0
        // instead of the explanation.
        bool all_issued = true;
        for (int count : issued_) all_issued = all_issued && count > 0;
        ReleaseSRWLockShared(&staging_lock_);
        cell.number = all_issued ? kStagingFullExplained : 0;
      }
      break;
    }
    case kSvcValidate:
      result = QELADM_ValidateSHM(number, name.c_str());
      break;
    case kSvcInvalidate:
      result = QELADM_InvalidateSHM(number);
      break;
    case kSvcMalloc:
      result = QELADM_MallocSHM(static_cast<uint32_t>(cell.size), name.c_str());
      break;
    case kSvcFree:
      result = QELADM_FreeSHM(name.c_str());
      break;
    default:
      break;
  }
  const DWORD error = GetLastError();
  if ((cell.op == kSvcValidate || cell.op == kSvcInvalidate) && result == QELADM_OK) {
    // A number freed here may already be issued again: a count per number, not a flag.
    AcquireSRWLockExclusive(&staging_lock_);
    // Suppose number 7 is freed here and another thread issues it again before this line: its
    // count goes from 1 to 2 and back to 1, where a flag would end up cleared while 7 is still
    // out.
    --issued_[number % QELADM_STAGING_SLOTS];
    ReleaseSRWLockExclusive(&staging_lock_);
  }
  cell.result = result;
  cell.error = static_cast<LONG>(error);
  // Echoes the request's sequence number so that a reply can be matched to its request.
  cell.reply_seq = seq;
  FullFence();
  // Written last, behind the fence, so that whoever sees kCellDone also sees the whole reply. The
  // event follows, so a woken client finds the cell done.
  cell.state = kCellDone;
  InterlockedIncrement64(&served_);
  SetEvent(reply_events_[cell_index]);
}

void Service::Housekeep() {
  while (quit_ == 0) {
    if (housekeeping_paused_ != 0) {
      InterlockedExchange(&housekeeping_idle_, 1);
      Sleep(5);
      continue;
    }
    QELADM_CheckList();
    Sleep(kHousekeepingPeriodMs);
  }
  // Lets a PauseHousekeeping that overlaps with Stop return without waiting for a thread that has
  // left its loop.
  InterlockedExchange(&housekeeping_idle_, 1);
}

void Service::Audit(std::vector<std::string> *violations) {
  DWORD error = 0;
  for (int b = 0; b < board_->blocks; ++b) {
    const std::string name = BlockName(tag_, b);
    const std::string control_name = qeltool::BlockControlName(name);
    uint32_t id = 0;
    {
      // The id must be read before the free removes the section. The inner scope closes this
      // mapping first, because a handle held here would itself keep the section alive and look
      // like a leak.
      const qeltool::MappedSection control = qeltool::OpenSection(control_name, FILE_MAP_READ);
      if (control && control.bytes >= sizeof(BlockControl))
        id = control.view.as<volatile BlockControl>()->version_id;
    }
    const int32_t freed = QELADM_FreeSHM(name.c_str());
    if (freed != QELADM_OK)
      violations->push_back(Format("audit: QELADM_FreeSHM(block %lu) gave %lu", b, freed));
    // No client holds anything now: the block must be gone with every version it ever had.
    if (qeltool::SectionExists(control_name, &error)) {
      violations->push_back(Format("audit: block %lu's control section outlived its free (id %lu)", b, id));
    }
    // An id of 3 checks versions 1, 2 and 3; an id of 0, when no control section was found, checks
    // none.
    for (uint32_t v = 1; v <= id; ++v) {
      if (qeltool::SectionExists(qeltool::BlockVersionName(name, v), &error)) {
        violations->push_back(Format("audit: block %lu version %lu left behind", b, v));
      }
    }
    if (error != 0)
      violations->push_back(Format("audit: block %lu: section query failed with %lu", b, error));
  }
  for (uint32_t n = 0; n < QELADM_STAGING_SLOTS; ++n) {
    // Success means that the number was still allocated; QELADM_SLOT_EMPTY is the normal answer
    // for one already returned.
    const int32_t result = QELADM_InvalidateSHM(n);
    AcquireSRWLockExclusive(&staging_lock_);
    const int issued = issued_[n];
    // Cleared whatever the result, so that counts left by killed clients do not carry over past
    // this audit.
    issued_[n] = 0;
    ReleaseSRWLockExclusive(&staging_lock_);
    if (result == QELADM_OK) {
      // Left by a client killed before its validation: the number was issued and never returned.
      ++staging_left_;
      if (issued <= 0)
        violations->push_back(Format("audit: staging number %lu allocated but never issued", n));
    } else if (result != QELADM_SLOT_EMPTY) {
      violations->push_back(Format("audit: QELADM_InvalidateSHM(%lu) gave %lu", n, result));
    }
    // Checked for empty slots too, since a section could outlive its table entry.
    const std::string staging = qeltool::StagingSectionName(n, static_cast<uint32_t>(board_->os_code));
    if (qeltool::SectionExists(staging, &error)) {
      violations->push_back(Format("audit: staging section %lu still exists", n));
    }
  }
}

}  // namespace qelsoak
