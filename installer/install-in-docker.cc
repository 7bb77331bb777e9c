// The installer's entry point: answers --version, --help and --status, checks the release or the
// device when asked, runs the installation sequence (or --rollback, --uninstall) and turns
// anything unexpected into the normal failure line and exit status 1.
//
// Before anything else, missing standard descriptors are opened on /dev/null (a constructor that
// runs ahead of every other static initialiser), so that no file, socket or pipe of the installer
// ever takes the place of standard output. The options install nothing and take no lock; a run
// ignores SIGHUP and SIGPIPE and takes SIGINT and SIGTERM as a stop request (signals.h).
#include <exception>

#include "cli.h"
#include "console.h"
#include "installation.h"
#include "maintenance.h"
#include "signals.h"

namespace {
__attribute__((constructor(101))) void standardFdsFirst() { velmora::openMissingStandardFds(); }
}  // namespace

int main(int argc, char** argv) {
  velmora::openMissingStandardFds();  // in case the constructor above was not the first after all
  velmora::InstallConfig config;
  velmora::DeviceRun run = velmora::DeviceRun::kInstall;
  if (std::optional<int> status =
          velmora::handleCommandLine(argc, argv, run, &config.deviceCheck, &config.fromDir)) {
    return *status;
  }
  velmora::startSignalHandling();
  try {
    switch (run) {
      case velmora::DeviceRun::kRollback:
        return velmora::runRollback(config);
      case velmora::DeviceRun::kUninstall:
        return velmora::runUninstall(config);
      case velmora::DeviceRun::kInstall:
        break;
    }
    return velmora::runInstallation(config);
  } catch (const std::exception& e) {
    velmora::printFormat("✗ 错误: %s\n", e.what());
  } catch (...) {
    velmora::printLine("✗ 错误: unexpected failure");
  }
  return 1;
}
