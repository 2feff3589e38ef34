#pragma once
// The dialog plugin: "plugin:dialog|open", the desktop's file chooser for the
// page of a window. Arguments and answers are in the README (page API).
namespace shell {

class App;

// Registers the plugin's commands with the command registry.
void register_dialog_plugin(App& app);

}  // namespace shell
