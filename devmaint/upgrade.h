// The firmware upgrade: RQUpdateBios checks the package and the device on the caller's thread,
// and one upgrade thread then sends the members, one connection each.
#pragma once

namespace morvex {

// Waits for the upgrade thread to end, for the library's unload hook. The code of a running
// upgrade must stay mapped until its final callback has returned.
void waitForUpgradeThread();

}  // namespace morvex
