// qeldemo: qelalloc.dll at work in several processes, the way the product's modules use it. It
// starts copies of itself in roles (a publisher and two readers of a shared heap, a writer and two
// readers of a cross-process lock) and qelctl to show the shared state while they run; it checks
// what it shows and fails (exit code 1) when something went wrong. It ends by itself.
//
//   qeldemo.exe [--versions N]      the demonstration (N versions of the heap, 2 to 9; 3)
//   qeldemo.exe --role NAME ARGS    (started by the demonstration) one of its processes
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demo.h"
#include "qel_osversion.h"

namespace qeldemo {

int RunPublisher(const std::string &base, const std::string &heap, int versions);
int RunPoller(const std::string &base, const std::string &heap, int versions);
int RunWatcher(const std::string &base, const std::string &heap, int versions);
int RunWriter(const std::string &base, const std::string &lock, const std::string &record);
int RunReader(const std::string &base, const std::string &lock, const std::string &record,
              const std::string &which);

int RunRole(const std::string &role, const std::vector<std::string> &args) {
  if (args.size() == 3 && role == "publisher")
    return RunPublisher(args[0], args[1], std::atoi(args[2].c_str()));
  if (args.size() == 3 && role == "poller")
    return RunPoller(args[0], args[1], std::atoi(args[2].c_str()));
  if (args.size() == 3 && role == "watcher")
    return RunWatcher(args[0], args[1], std::atoi(args[2].c_str()));
  if (args.size() == 3 && role == "writer") return RunWriter(args[0], args[1], args[2]);
  if (args.size() == 4 && role == "reader") return RunReader(args[0], args[1], args[2], args[3]);
  return 97;
}

}  // namespace qeldemo

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  if (argc >= 3 && std::strcmp(argv[1], "--role") == 0) {
    return qeldemo::RunRole(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  }
  int versions = 3;
  if (argc == 3 && std::strcmp(argv[1], "--versions") == 0) {
    versions = std::atoi(argv[2]);
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: qeldemo [--versions N]  (N from 2 to 9)\n");
    return 2;
  }
  if (versions < 2 || versions > 9) {
    std::fprintf(stderr, "qeldemo: --versions takes 2 to 9\n");
    return 2;
  }
  std::printf("qeldemo: qelalloc.dll in several processes (process %lu, OS code 0x%04X \"%s\")\n",
              GetCurrentProcessId(), GetOSVersion(), GetOSVersionString());
  qeldemo::ShowBasics();
  qeldemo::ShowSharedHeap(versions);
  qeldemo::ShowCrossProcessLock();
  return qeldemo::ReportChecks() ? 0 : 1;
}
