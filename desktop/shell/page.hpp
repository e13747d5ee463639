// The page files compiled into the program and how the window serves them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace liftdesk::shell {

// The custom scheme and the address of the page's first document.
inline constexpr std::string_view PAGE_SCHEME = "banklift";
inline constexpr std::string_view PAGE_URI = "banklift://app/index.html";

struct PageFile {
  std::string_view bytes;
  std::string content_type;
};

// One of the four page files by its path below the scheme ("/index.html",
// "/app.js", "/styles.css", "/windows-v2.js"); nothing for any other path.
std::optional<PageFile> page_file(std::string_view path);

// The content security policy that the page declares in its own document,
// sent again as a header with every file.
const std::string& page_security_policy();

// The script injected before the page's own scripts: window.liftShell.
std::string_view bridge_script();

// Whether an address lies inside the embedded page, the only place whose
// script calls the program answers and where navigation may go.
bool is_page_uri(std::string_view uri);

}  // namespace liftdesk::shell

namespace liftdesk::shell::embedded {
// Generated look-up of the files compiled in, by their path below desktop/.
std::optional<std::string_view> find(std::string_view name);
}  // namespace liftdesk::shell::embedded
