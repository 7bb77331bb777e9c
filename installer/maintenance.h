// "--rollback" and "--uninstall": runs that change the installation without a release. Each is a
// run like an installation's: the banner, the run lock (a second run refuses), the log, and the
// repair of a switch that an earlier run left cut off; a stop request is handled by the phases of
// signals.h.
//
// --rollback switches the kept previous tree in ([3.5/5]'s stop, the exchange of the two trees,
// the previous tree's deployment script with the storage root its record names, else the one
// [1/5] finds, then its health check); when that fails, the tree that was live is switched back
// and its script run again. Run twice, it returns to where it started. The engine's data on the
// storage root is not rolled back.
//
// --uninstall asks one y/N question, then stops what runs from the live tree, runs the tree's
// uninstall script (kUninstallScriptName) when it ships one, and removes the live tree, the kept
// previous tree, a stale stage (records go with their trees), the download cache and the
// installer's copy kept for the PC script. The run lock file and the engine's data on the storage
// root stay.
#pragma once

#include "installation.h"

namespace velmora {

// Exit status: 0 when switched and deployed; 1 on a failure (no kept tree, a failing script or
// health check, ...); 128 + the signal after a stop request.
int runRollback(const InstallConfig& config);

// Exit status: 0 when removed; 1 when declined (nothing is touched), when nothing is installed,
// or on a failure; 128 + the signal after a stop request.
int runUninstall(const InstallConfig& config);

}  // namespace velmora
