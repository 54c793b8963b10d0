// Where the window keeps its settings file.
//
// A copy run from a build tree, or from any directory of its own that the
// user may write, keeps the file beside the executable, named like it with
// ".ini" (SettingsPathForExecutable). An installed copy keeps it where a
// desktop user expects it: $XDG_CONFIG_HOME/winlodex/<name>.ini, with
// $HOME/.config in place of an unset or relative XDG_CONFIG_HOME. A copy
// counts as installed when it lies in PREFIX/bin beside
// PREFIX/share/applications/winlodex.desktop (the package and
// "cmake --install" put both there), or when the user may not write its
// directory.
#pragma once

#include <string>

// The parts of the environment the choice depends on; null for unset.
struct SettingsEnvironment {
  const char* xdgConfigHome = nullptr;
  const char* home = nullptr;
};

// The settings file of the window whose executable is executablePath. Beside
// the executable also when an installed copy finds neither variable set.
std::string WindowSettingsPath(const std::string& executablePath,
                               const SettingsEnvironment& environment);

// WindowSettingsPath for the running executable and environment; creates the
// directory of a file in the user's configuration directory, so that the
// store can write it at the end.
std::string DefaultWindowSettingsPath();
