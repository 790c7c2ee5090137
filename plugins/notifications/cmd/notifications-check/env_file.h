// Reading an environment file as systemd's EnvironmentFile= reads it, so that the check sees the
// very values the unit's service gets (`notifications-check --env-file
// /etc/notifications/front-door.env`), and replacing the process environment with it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace check {

struct EnvFile {
  // The assignments in the file's order; a variable set twice keeps the later value when applied.
  std::vector<std::pair<std::string, std::string>> vars;
  // Lines passed over, as "line <n>: <why>" (the value never quoted), for standard error.
  std::vector<std::string> warnings;
};

// Parses `text` by the rules of systemd.exec(5), EnvironmentFile=: see env_file.cc.
EnvFile ParseEnvFile(std::string_view text);

// Reads and parses the file at `path`; an error names the path and the system's reason
// ("open /etc/x.env: No such file or directory").
platform::Result<EnvFile> ReadEnvFile(const std::string& path);

// What deploy/notifications@.service sets besides its EnvironmentFile=/etc/notifications/%i.env,
// for a file that does not set it itself (the documentation asks people to leave it out):
// OSTRA_PLUGIN_STATE_DIR=/var/lib/notifications/<instance>, the instance being the file's name
// without ".env". The check never reads or writes there; the service only requires it.
void AddUnitDefaults(EnvFile& file, std::string_view path);

// The variables of the process environment that the check keeps when it reads an environment
// file instead: what a shell needs (PATH, HOME), the clock's zone (TZ) and the proxy variables,
// which name this machine's way out rather than the camera's settings.
bool KeptFromProcess(std::string_view name);

// Replaces the whole process environment with the file's variables and those KeptFromProcess
// names (the file's value wins). Call it before any other thread exists.
void ReplaceEnvironment(const EnvFile& file);

}  // namespace check
