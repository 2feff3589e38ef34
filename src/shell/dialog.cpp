#include "shell/dialog.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/commands.hpp"  // the page commands' argument reader (not shell/commands.hpp)
#include "common/paths.hpp"
#include "common/text.hpp"
#include "shell/app.hpp"
#include "shell/command_registry.hpp"

namespace shell {
namespace {

constexpr std::string_view kOpen = "plugin:dialog|open";

struct Filter {
  std::string name;
  std::vector<std::string> patterns;
};

struct OpenOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::optional<bool> create_directories;
  std::vector<Filter> filters;
};

// GTK matches patterns case by case; "png" should also find "PNG".
std::string extension_pattern(std::string_view ext) {
  if (ext == "*") return "*";
  std::string out = "*.";
  for (char c : ext) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      out += c;
      continue;
    }
    char lower = static_cast<char>(c | 0x20), upper = static_cast<char>(c & ~0x20);
    out += {'[', lower, upper, ']'};
  }
  return out;
}

std::expected<std::vector<Filter>, std::string> read_filters(const commands::Args& o, const json& value) {
  if (!value.is_array()) return std::unexpected(o.wrong_type("filters", "a list of {name, extensions}"));
  std::vector<Filter> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    std::string at = "filters[" + std::to_string(i) + "]";
    if (!value[i].is_object()) return std::unexpected(o.wrong_type(at, "an object {name, extensions}"));
    commands::Args f(kOpen, value[i], "options." + at + ".");
    auto name = f.text("name");
    if (!name) return std::unexpected(name.error());
    auto exts = f.optional_value("extensions");
    if (!exts) return std::unexpected(f.missing("extensions"));
    if (!exts->is_array()) return std::unexpected(f.wrong_type("extensions", "a list of texts"));
    Filter filter{*name, {}};
    for (std::size_t j = 0; j < exts->size(); ++j) {
      const json& e = (*exts)[j];
      std::string key = "extensions[" + std::to_string(j) + "]";
      // The text becomes a pattern: only plain extensions, or "*" for all.
      bool plain = e.is_string() && !e.get<std::string>().empty() &&
                   (e.get<std::string>() == "*" || e.get<std::string>().find_first_of("*?[]/\\") == std::string::npos);
      if (!plain) return std::unexpected(f.wrong_type(key, "an extension such as \"png\", or \"*\""));
      filter.patterns.push_back(extension_pattern(e.get<std::string>()));
    }
    out.push_back(std::move(filter));
  }
  return out;
}

std::expected<OpenOptions, std::string> read_options(const json& args) {
  auto options = commands::Args(kOpen, args).optional_object("options");
  if (!options) return std::unexpected(options.error());
  commands::Args o(kOpen, *options, "options.");
  OpenOptions out;
  auto title = o.optional_text("title");
  if (!title) return std::unexpected(title.error());
  out.title = *title;
  auto start = o.optional_text("defaultPath");
  if (!start) return std::unexpected(start.error());
  out.default_path = *start;
  for (auto [key, into] : {std::pair{"directory", &out.directory}, std::pair{"multiple", &out.multiple}}) {
    auto flag = o.optional_flag(key);
    if (!flag) return std::unexpected(flag.error());
    *into = flag->value_or(false);
  }
  auto create = o.optional_flag("canCreateDirectories");
  if (!create) return std::unexpected(create.error());
  out.create_directories = *create;
  if (auto filters = o.optional_value("filters")) {
    auto read = read_filters(o, *filters);
    if (!read) return std::unexpected(read.error());
    out.filters = std::move(*read);
  }
  return out;
}

// Where the chooser starts: a folder opens as it is, a file is selected in
// its folder, a path that does not exist opens its folder when that exists.
// "~" is the home folder; a relative path counts from it.
void set_start(GtkFileChooser* chooser, const std::string& text) {
  std::filesystem::path path = paths::expand_home(text);
  if (path.is_relative()) path = paths::home_dir() / path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.c_str());
  } else if (std::filesystem::exists(path, ec)) {
    gtk_file_chooser_set_filename(chooser, path.c_str());
  } else if (std::filesystem::is_directory(path.parent_path(), ec)) {
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
  }
}

// The one chooser that may be open: a second would stack on the first, modal
// to the same window.
struct Open {
  GtkFileChooserNative* dialog = nullptr;
  bool multiple = false;
  Respond respond;
};
Open* open_now = nullptr;

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Open> open(static_cast<Open*>(data));
  if (open_now == open.get()) open_now = nullptr;
  CommandResult result = std::string("null");
  if (response == GTK_RESPONSE_ACCEPT) {
    json paths = json::array();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      char* path = g_file_get_path(G_FILE(f->data));
      if (!path) continue;  // no local path (a remote location): nothing the page could use
      std::string text(path);
      g_free(path);
      if (common::lossy_utf8(text) != text) {
        result = std::unexpected("command " + std::string(kOpen) + ": the chosen path is not valid UTF-8: " +
                                 common::lossy_utf8(text));
        break;
      }
      paths.push_back(std::move(text));
    }
    g_slist_free_full(files, g_object_unref);
    // "Select" in a folder with nothing marked in it chooses that folder.
    if (result && paths.empty() && gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) ==
                                       GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      if (char* here = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog))) {
        paths.push_back(std::string(here));
        g_free(here);
      }
    }
    if (result) {
      if (open->multiple) result = common::dump(paths);
      else if (!paths.empty()) result = common::dump(paths[0]);
    }
  }
  g_object_unref(dialog);
  open->respond(std::move(result));
}

void open_chooser(App& app, const Invocation& call, Respond respond) {
  auto options = read_options(call.args);
  if (!options) return respond(std::unexpected(options.error()));
  if (open_now) return respond(std::unexpected("command " + std::string(kOpen) + ": a file chooser is already open"));
  Window* window = app.window(call.caller.window);
  if (!window) return respond(std::unexpected("window " + call.caller.window + " not found"));
  auto* parent = static_cast<GtkWindow*>(window->native_window());
  auto action = options->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options->title ? options->title->c_str() : nullptr,
                                                             parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options->multiple);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (options->create_directories) gtk_file_chooser_set_create_folders(chooser, *options->create_directories);
  for (const auto& f : options->filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (options->default_path) set_start(chooser, *options->default_path);
  auto* open = new Open{dialog, options->multiple, std::move(respond)};
  open_now = open;
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void register_dialog_plugin(App& app) {
  register_command(std::string(kOpen),
                   [&app](const Invocation& call, Respond respond) { open_chooser(app, call, std::move(respond)); });
}

}  // namespace shell
