#pragma once
// The opener plugin: "plugin:opener|open_url" opens a URL with the desktop's
// handler for its scheme, only where the URL scope allows it;
// "plugin:opener|reveal_item_in_dir" shows files selected in the file manager.
// Arguments and answers are in the README (page API).
#include <string>
#include <vector>

namespace shell {

class App;

// URL patterns ("https://*"): '*' stands for any run of characters. A URL
// opens when it matches an allow pattern and no deny pattern.
struct UrlScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// Registers the plugin's commands with the command registry.
void register_opener_plugin(App& app, UrlScope scope);

// Whether `url` (already in its normal form) lies in the scope.
bool url_in_scope(const UrlScope& scope, const std::string& url);

}  // namespace shell
