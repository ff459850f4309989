// Cost of one shared grant and its release with a given number of other
// holds in the file-access registry (the grant scans the file table).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vesplock.h"
#include "vespshm.h"
#include "vesputil.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

// A private registry in a temporary directory of its own, joined by this
// process, with `held` files held shared.
class PrivateRegistry {
public:
  explicit PrivateRegistry(int held) {
    char dir[] = "/tmp/vesplockbench.XXXXXX";
    if (!::mkdtemp(dir))
      return;
    root_ = dir;
    ::setenv("VRN_TMP_DIR", root_.c_str(), 1);
    ::setenv("VRN_HOME_DIR", root_.c_str(), 1);
    ::setenv("VRN_FILE_LOCKING", "T", 1);
    ::unsetenv("VRN_DEBUG");
    gpidNo = ::getpid();
    gnUidNo = ::geteuid();
    if (vespEnvSetup(0) != 0)
      return;
    ghVespShm = fnOpenShmFile("/.vespShm");
    ghVespPid = fnOpenShmFile("/.vespPid");
    if (initProcCriticalSection(VESP_SEM_PROJ_SHM, gpnShmSemID) != 0 || openShm() != 0)
      return;
    for (int i = 0; i < held; ++i) {
      std::string name = root_ + "/held" + std::to_string(i);
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
      int status = 0;
      vespFAC(fd, FAC_SHARED, &status, name.c_str());
      ::close(fd);
    }
    std::string name = root_ + "/card";
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
    ok_ = fd_ >= 0;
  }
  ~PrivateRegistry() {
    if (fd_ >= 0)
      ::close(fd_);
    closeShm(1);
    deleteProcCriticalSection(gpnShmSemID);
    fnCloseShmFile(&ghVespShm);
    fnCloseShmFile(&ghVespPid);
    if (!root_.empty())
      ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

private:
  std::string root_;
  int fd_ = -1;
  bool ok_ = false;
};

void BM_SharedGrantAndRelease(benchmark::State& state) {
  PrivateRegistry registry(static_cast<int>(state.range(0)));
  if (!registry.ok()) {
    state.SkipWithError("registry set-up failed");
    return;
  }
  int status = 0;
  for (auto _ : state) {
    vespFAC(registry.fd(), FAC_SHARED, &status, "card");
    vespFAC(registry.fd(), FAC_RELEASE, &status, "card");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_SharedGrantAndRelease)->Arg(0)->Arg(256)->Arg(1000);

} // namespace
