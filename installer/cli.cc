/*
 * Turns the arguments after the program name into a CommandLine and acts on it. parseCommandLine
 * looks for "--from" anywhere before anything else and leaves such a line to parseFrom; otherwise
 * no arguments means an installation, a lone option sets its one flag, and the only pair accepted
 * is "--porcelain" with "--status" or "--check-device" in either order. Every refusal puts one
 * "unexpected argument" or "--from" message plus the usage text in err and sets exit status 2.
 * handleCommandLine turns the flags into a DeviceRun, returns nothing when an installation,
 * rollback or uninstall is to follow, and otherwise runs the check or status report or prints out
 * and err.
 */
#include "cli.h"

#include <unistd.h>

#include <string_view>
#include <utility>

#include "build_config.h"
#include "device_probe.h"
#include "fs.h"
#include "release_check.h"
#include "status.h"

namespace velmora {

namespace {

constexpr std::string_view kProgram = "velmora-installer";

}  // namespace

std::string usageText() {
  std::string text;
  text.append("Usage: ").append(kProgram).append(
      " [--help | --version | --check | --check-device | --skip-device-check | --status |\n"
      "                         --rollback | --uninstall]\n"
      "       velmora-installer --from DIR [--skip-device-check]\n"
      "       velmora-installer (--status | --check-device) --porcelain\n");
  text.append(
      "\n"
      "Installs the Docker container engine on this Android-based device: picks the largest ext4\n"
      "disk under /mnt/media_rw (or, when asked, /data/local/docker-storage) as storage, "
      "downloads\n"
      "the release from the built-in mirrors, checks its SHA-256 digests, stops an earlier\n"
      "installation's services, unpacks it under /data/local/docker and runs its deployment\n"
      "script.\n"
      "\n"
      "Run it as root (adb root, then adb shell) with no arguments, or with --from DIR.\n"
      "\n"
      "  --help     print this text and exit\n"
      "  --version  print the installer's version and exit\n"
      "  --check    check the release the built-in mirrors publish, from any Linux host, without\n"
      "             root: each mirror's manifest (and signature) and every archive it names are\n"
      "             fetched and verified as they stream; nothing is stored or touched.\n"
      "             Exit status 0 only when every mirror serves the same complete, valid\n"
      "             release, 1 otherwise.\n"
      "  --check-device\n"
      "             check whether this device can run the engine's containers: the kernel's\n"
      "             configuration and features, the storage disk's mount options and the clock,\n"
      "             as a table. Only reads: writes, creates and asks nothing. Exit status 0 when\n"
      "             nothing a container needs to start is missing for certain, 1 otherwise.\n"
      "  --skip-device-check\n"
      "             install without checking the device first: a first installation otherwise\n"
      "             stops before downloading when the device's kernel certainly lacks what the\n"
      "             release names as needed.\n"
      "  --from DIR install the release in the directory DIR (an absolute path) instead of\n"
      "             downloading it: version.txt, version.txt.sig in a build with a release key,\n"
      "             and the two archives, as a mirror publishes them; each archive's SHA-256 is\n"
      "             checked as for a download; no connection is made. Without a release key\n"
      "             built in, DIR and its files must be root's, writable by no one else, and\n"
      "             no directory above DIR may be writable by another user (not\n"
      "             /data/local/tmp, not a storage disk): /data/local/velmora-release, say.\n"
      "             adb-install.sh --from does all of it from a PC.\n"
      "  --status   show what is installed: the release, the kept previous one, whether\n"
      "             supervisord and an installer run are running; changes nothing. Exit\n"
      "             status 0 when an installation is there, 1 otherwise.\n"
      "  --porcelain\n"
      "             after --status or --check-device: the same facts as key=value lines with\n"
      "             stable names, for programs (USING.md lists them); same exit status.\n"
      "  --rollback switch back to the kept previous installation and run its deployment\n"
      "             script (the engine's data is not rolled back); run again to return.\n"
      "  --uninstall\n"
      "             after one y/N question, stop the engine and remove the installation, the\n"
      "             kept previous one and the download cache; the engine's data stays.\n"
      "\n"
      "More in USING.md and TROUBLESHOOTING.md, beside the installer in its release\n"
      "directory (what adb-install.sh runs from), and in docs/ of its source.\n");
  return text;
}

namespace {

// --from DIR among `args` (at `at`): an installation from DIR, with --skip-device-check or alone.
CommandLine parseFrom(std::span<const char* const> args, size_t at) {
  CommandLine cl;
  // A "--from" with nothing after it gives "", which then fails the absolute-path test below; a
  // path of 4096 bytes or more is refused too.
  const std::string_view dir = at + 1 < args.size() ? args[at + 1] : "";
  if (!dir.starts_with('/') || dir.size() >= 4096) {
    cl.err.append(kProgram).append(": --from needs a directory, as an absolute path\n");
    cl.err.append(usageText());
    cl.exitStatus = 2;
    return cl;
  }
  bool skip = false;
  // Every argument except "--from" and DIR is checked: only the first "--skip-device-check" is
  // accepted, so "--from /r --skip-device-check --skip-device-check" names the second copy as
  // unexpected.
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == at || i == at + 1) continue;
    const std::string_view arg = args[i];
    if (arg == "--skip-device-check" && !skip) {
      skip = true;
      continue;
    }
    // The first argument that does not go with it is the one named.
    cl.err.append(kProgram).append(": unexpected argument '").append(arg).append("'\n");
    cl.err.append(usageText());
    cl.exitStatus = 2;
    return cl;
  }
  cl.install = true;
  cl.skipDeviceCheck = skip;
  cl.from = dir;
  return cl;
}

}  // namespace

CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    // "--from" anywhere takes over the whole line, so "--status --from /r" is refused by
    // parseFrom, which names "--status", and is never read as a status request.
    if (std::string_view(args[i]) == "--from") return parseFrom(args, i);
  }
  if (args.empty()) {
    cl.install = true;
    return cl;
  }
  const std::string_view first = args[0];
  if (args.size() == 1 && first == "--version") {
    cl.out.append(kProgram).append(" ").append(VELMORA_VERSION).append("\n");
    return cl;
  }
  if (args.size() == 1 && first == "--help") {
    cl.out = usageText();
    return cl;
  }
  // The one pair allowed together: a report for programs, in either order.
  if (args.size() == 2) {
    const std::string_view second = args[1];
    // `other` is whichever of the two is not "--porcelain". The inequality refuses both
    // "--porcelain --porcelain" and "--status --check-device". For example, "--porcelain --status"
    // sets porcelain and status.
    const std::string_view other = first == "--porcelain" ? second : first;
    if ((first == "--porcelain") != (second == "--porcelain") &&
        (other == "--status" || other == "--check-device")) {
      cl.porcelain = true;
      (other == "--status" ? cl.status : cl.checkDevice) = true;
      return cl;
    }
  }
  // Options that are accepted only on their own, each paired with the CommandLine flag it sets
  // through a member pointer.
  const std::pair<std::string_view, bool CommandLine::*> lone[] = {
      {"--check", &CommandLine::check},
      {"--check-device", &CommandLine::checkDevice},
      {"--skip-device-check", &CommandLine::skipDeviceCheck},
      {"--status", &CommandLine::status},
      {"--rollback", &CommandLine::rollback},
      {"--uninstall", &CommandLine::uninstall}};
  // `known` says the first argument is a real option, so the fault lies in what follows it. For
  // example, "--check extra" names "extra", while "junk --check" names "junk".
  bool known = first == "--help" || first == "--version" || first == "--porcelain";
  for (const auto& [name, flag] : lone) {
    if (first != name) continue;
    if (args.size() == 1) {
      cl.*flag = true;
      // Of these options only "--skip-device-check" leads to an installation. For the others
      // skipDeviceCheck is still false, so install stays false.
      cl.install = cl.skipDeviceCheck;  // an installation without the device check
      return cl;
    }
    known = true;
  }
  // The first argument that is not a lone option is the one named.
  std::string_view bad = first;
  if (known && args.size() > 1) bad = args[1];
  cl.err.append(kProgram).append(": unexpected argument '").append(bad).append("'\n");
  cl.err.append(usageText());
  cl.exitStatus = 2;
  return cl;
}

std::optional<int> handleCommandLine(int argc, const char* const* argv, DeviceRun& run,
                                     bool* deviceCheck, std::string* fromDir) {
  std::span<const char* const> args;
  if (argc > 1) args = std::span<const char* const>(argv + 1, size_t(argc - 1));
  CommandLine cl = parseCommandLine(args);
  // At most one of rollback and uninstall can be set, since each stands alone. Every other line,
  // including errors and reports, maps to kInstall, but that value matters only when nothing is
  // returned.
  run = cl.rollback    ? DeviceRun::kRollback
        : cl.uninstall ? DeviceRun::kUninstall
                       : DeviceRun::kInstall;
  if (cl.install || cl.rollback || cl.uninstall) {
    // For rollback and uninstall skipDeviceCheck is always false here, so `deviceCheck` comes out
    // true. For a plain run `fromDir` gets "", which means the mirrors.
    if (deviceCheck != nullptr) *deviceCheck = !cl.skipDeviceCheck;
    if (fromDir != nullptr) *fromDir = cl.from;
    return std::nullopt;
  }
  // The checks and the status report return their own exit status, and any out or err text from
  // parsing goes unprinted. Those texts are empty on these paths anyway.
  if (cl.check) return runReleaseCheck(ReleaseCheckConfig{});
  if (cl.checkDevice) return runDeviceCheck({}, cl.porcelain);
  if (cl.status) return runStatus(InstallConfig{}, cl.porcelain);
  // The run ends here whatever these writes give: there is nowhere left to report a failure.
  (void)writeAll(STDOUT_FILENO, cl.out, "standard output");
  (void)writeAll(STDERR_FILENO, cl.err, "standard error");
  // 0 after "--help" or "--version", 2 after a refused command line.
  return cl.exitStatus;
}

}  // namespace velmora
