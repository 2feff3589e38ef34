#pragma once
// Launch at login through the XDG autostart folder: the desktop starts the
// program at login while "$XDG_CONFIG_HOME/autostart/<identifier>.desktop"
// holds its entry. The wanted state is a setting; the actual state lives only
// in that file.
//
//   launch_at_login::Entry entry = launch_at_login::for_this_program("AI佐尔布");
//   launch_at_login::enable(entry);  (app/autostart.hpp applies the setting)
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>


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

// True when the file holds exactly this entry, false when there is no file.
// A file that cannot be read, or that holds something else (another program
// path, an entry the desktop marked hidden), gives an error: the state cannot
// be told, and a change is due either way.
std::expected<bool, std::string> is_enabled(const Entry& entry);

// Writes the entry (creating the folder) through a temporary file; removes
// it. Errors are the system's display texts.
std::expected<void, std::string> enable(const Entry& entry);
std::expected<void, std::string> disable(const Entry& entry);

}  // namespace launch_at_login
