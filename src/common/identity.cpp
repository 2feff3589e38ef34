#include "common/identity.hpp"

#include <sys/utsname.h>

namespace identity {

std::string file_name(std::string_view suffix) {
  std::string name(kIdentifier);
  name += suffix;
  return name;
}

std::string_view os() { return "linux"; }
std::string_view platform() { return "linux"; }
std::string_view shell() { return "bash"; }

std::string arch() {
  utsname u{};
  if (::uname(&u) != 0) return "x86_64";
  return u.machine;
}

std::string user_agent() {
  return "Mozilla/5.0 (X11; Linux " + arch() +
         ") AppleWebKit/537.36 (KHTML, like Gecko) ZorbuDesktop/" + std::string(kVersion);
}

}  // namespace identity
