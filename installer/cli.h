// The command line. A plain run installs from the mirrors, "--from DIR" installs the release in
// the directory DIR instead (local_source.h; the one option that takes an argument, which goes
// with "--skip-device-check" only), "--version" and "--help" answer and exit, "--check" checks
// the release the mirrors publish (and touches nothing on the device), "--check-device" checks
// whether the engine can run on this device (and only reads), "--skip-device-check" installs
// without that check, "--status" shows what is installed (changing nothing), "--rollback" and
// "--uninstall" change the installation (maintenance.h); every other option stands alone but
// "--porcelain" (key=value lines for programs), which goes with "--status" or "--check-device",
// and anything else is refused before anything is touched.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace velmora {

// The runs on the device that take the run lock.
enum class DeviceRun { kInstall, kRollback, kUninstall };

// What a command line asks for: an installation, or texts to print and an exit status.
struct CommandLine {
  bool install = false;
  bool check = false;            // run the release check
  bool checkDevice = false;      // run the device check
  bool skipDeviceCheck = false;  // install without the device check
  bool status = false;           // print what is installed
  bool rollback = false;         // switch to the kept previous installation
  bool uninstall = false;
  bool porcelain = false;  // --status or --check-device as key=value lines for programs
  std::string from;        // --from DIR: the release's directory (an absolute path), else ""
  std::string out;         // for standard output
  std::string err;         // for standard error
  int exitStatus = 0;
};

// The usage text that "--help" prints.
std::string usageText();

// Reads the arguments after the program name.
CommandLine parseCommandLine(std::span<const char* const> args);

// Reads main()'s arguments and prints or runs what they ask for. Returns the exit status when the
// run ends here, nothing when a run on the device is to follow (which one: `run`); for an
// installation, `deviceCheck` then says whether it checks the device first and `fromDir` where
// the release is read from ("": the mirrors).
std::optional<int> handleCommandLine(int argc, const char* const* argv, DeviceRun& run,
                                     bool* deviceCheck = nullptr, std::string* fromDir = nullptr);

}  // namespace velmora
