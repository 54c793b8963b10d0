/*
 * Decides where the window's settings file lives and prepares its folder. The running executable's
 * path from /proc/self/exe and the two environment variables feed WindowSettingsPath, which keeps
 * the file beside the executable unless IsInstalled says otherwise. DefaultWindowSettingsPath then
 * creates the configuration folder whenever the chosen file is not the one beside the executable.
 */
#include "app/settings_location.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/Settings.h"

namespace {

constexpr char kConfigFolder[] = "winlodex";
constexpr char kDesktopEntry[] = "share/applications/winlodex.desktop";

std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  // readlink adds no terminator and may fill the buffer, so one byte is held back and the returned
  // length builds the string. On failure the bare name is used; its parent directory is empty,
  // access rejects it, and so the copy then counts as installed.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "winlodex";
  return std::string(buffer.data(), static_cast<size_t>(n));
}

bool IsInstalled(const std::filesystem::path& directory) {
  std::error_code ignored;
  if (directory.filename() == "bin" &&
      std::filesystem::exists(directory.parent_path() / kDesktopEntry, ignored)) {
    return true;
  }
  // access checks with the real user's rights; a directory that is missing or not writable also
  // counts as installed.
  return ::access(directory.c_str(), W_OK) != 0;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::string WindowSettingsPath(const std::string& executablePath,
                               const SettingsEnvironment& environment) {
  const std::string beside = SettingsPathForExecutable(executablePath);
  const std::filesystem::path executable(executablePath);
  if (!IsInstalled(executable.parent_path())) return beside;

  std::filesystem::path configHome;
  if (IsAbsolute(environment.xdgConfigHome)) {
    configHome = environment.xdgConfigHome;
  } else if (IsAbsolute(environment.home)) {
    configHome = std::filesystem::path(environment.home) / ".config";
  } else {
    return beside;
  }
  const std::string fileName = std::filesystem::path(beside).filename().string();
  return (configHome / kConfigFolder / fileName).string();
}

std::string DefaultWindowSettingsPath() {
  const SettingsEnvironment environment{std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")};
  const std::string executable = ExecutablePath();
  const std::string path = WindowSettingsPath(executable, environment);
  if (path != SettingsPathForExecutable(executable)) {
    // A failure shows when the store cannot write the file at the end.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  }
  return path;
}
