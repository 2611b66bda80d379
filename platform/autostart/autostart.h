// Stand-in for the Run key of the registry.
//
// A value NAME under the Run key is the XDG autostart entry ~/.config/autostart/NAME.desktop
// ($XDG_CONFIG_HOME when set); deleting the value deletes the entry. Leaves out: per-machine
// entries (Linux has no log-on of "the machine").
#pragma once

#include <filesystem>
#include <string>

namespace platform {

std::filesystem::path autostartEntryPath(const std::string& name);
// Writes the entry that starts the program; false on failure.
bool setAutostart(const std::string& name, const std::string& programPath);
// True when the entry is gone afterwards.
bool removeAutostart(const std::string& name);

}  // namespace platform
