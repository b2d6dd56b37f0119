#pragma once
// Opens a URL in the user's default browser, through the desktop's own choice of handler; never
// through a shell.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Nothing when the browser was asked to open the URL, else the desktop's error text.
std::optional<std::string> open_in_default_browser(std::string_view url);

}  // namespace qv
