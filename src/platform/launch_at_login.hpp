#pragma once
// Launch at login through the XDG autostart folder: the desktop starts the
// program at login while "$XDG_CONFIG_HOME/autostart/<identifier>.desktop"
// holds its entry. The wanted state is a setting; the actual state lives only
// in that file.
//
//   launch_at_login::Entry entry = launch_at_login::for_this_program("AI佐尔布");
//   launch_at_login::enable(entry);  (app/autostart.hpp applies the setting)
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace launch_at_login {

struct Entry {
  std::filesystem::path file;        // the autostart file
  std::filesystem::path executable;  // started with no arguments
  std::string name;                  // shown in the desktop's list of start-up programs
};

// $XDG_CONFIG_HOME (when absolute), else ~/.config, joined with "autostart".
std::filesystem::path autostart_dir();

// This program's entry: the identifier's file in autostart_dir(), starting
// the running executable.
Entry for_this_program(std::string name);

// The file's text. The executable is quoted and escaped as desktop entries
// want it, so any path starts exactly that program.
std::string desktop_entry(const Entry& entry);

enum class State {
  off,    // no file (nor folder): nothing starts at login
  on,     // the file holds exactly this entry
  other,  // it holds something else (another program path, an entry the
          // desktop marked hidden): the state cannot be told, and a change
          // is due either way
};

// The file's state; an error when it cannot be read.
common::SysResult<State> current_state(const Entry& entry);

// Writes the entry (creating the folder) through a temporary file; removes
// it. The entry's executable must be known (EINVAL otherwise: nothing is
// written).
common::SysResult<void> enable(const Entry& entry);
common::SysResult<void> disable(const Entry& entry);

}  // namespace launch_at_login
