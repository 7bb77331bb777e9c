// The installer's entry point: answers --version and --help, runs the installation sequence and
// turns anything unexpected into the normal failure line and exit status 1.
#include <csignal>
#include <exception>

#include "cli.h"
#include "console.h"
#include "installation.h"

int main(int argc, char** argv) {
  if (std::optional<int> status = velmora::handleCommandLine(argc, argv)) return *status;
  // A closed console or socket must surface as a write error, not end the installer.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return velmora::runInstallation(velmora::InstallConfig{});
  } catch (const std::exception& e) {
    velmora::printFormat("✗ 错误: %s\n", e.what());
  } catch (...) {
    velmora::printLine("✗ 错误: unexpected failure");
  }
  return 1;
}
