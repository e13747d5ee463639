/*
 * Serves the page from bytes compiled into the program: a request path is matched exactly against
 * a fixed table, whose entry gives the embedded name to look up and the content type to send. The
 * security policy is cut from the embedded index document on first use and kept.
 */
#include "desktop/shell/page.hpp"

#include <array>
#include <utility>

namespace liftdesk::shell {

namespace {

struct Served {
  std::string_view path;
  std::string_view embedded;
  std::string_view content_type;
};

constexpr std::array<Served, 4> SERVED = {{
    {"/index.html", "ui/index.html", "text/html; charset=utf-8"},
    {"/app.js", "ui/app.js", "text/javascript; charset=utf-8"},
    {"/styles.css", "ui/styles.css", "text/css; charset=utf-8"},
    {"/windows-v2.js", "ui/windows-v2.js", "text/javascript; charset=utf-8"},
}};

// A missing file reads as empty text, which policy_of turns into the policy that allows nothing.
std::string_view embedded_or_empty(std::string_view name) {
  std::optional<std::string_view> bytes = embedded::find(name);
  return bytes ? *bytes : std::string_view();
}

// The policy of the document's Content-Security-Policy meta element, so that
// the header and the document can never say different things.
std::string policy_of(std::string_view html) {
  // Matched byte for byte: reordering the attributes or changing their spacing in the document
  // yields the fallback, which blocks even the page's own scripts and styles.
  constexpr std::string_view MARKER = "http-equiv=\"Content-Security-Policy\" content=\"";
  const std::size_t start = html.find(MARKER);
  if (start == std::string_view::npos) return "default-src 'none'";
  const std::size_t from = start + MARKER.size();
  const std::size_t end = html.find('"', from);
  if (end == std::string_view::npos) return "default-src 'none'";
  return std::string(html.substr(from, end - from));
}

}  // namespace

std::optional<PageFile> page_file(std::string_view path) {
  for (const Served& served : SERVED) {
    if (served.path != path) continue;
    std::optional<std::string_view> bytes = embedded::find(served.embedded);
    if (!bytes) return std::nullopt;
    return PageFile{*bytes, std::string(served.content_type)};
  }
  return std::nullopt;
}

const std::string& page_security_policy() {
  static const std::string policy = policy_of(embedded_or_empty("ui/index.html"));
  return policy;
}

std::string_view bridge_script() { return embedded_or_empty("shell/bridge.js"); }

bool is_page_uri(std::string_view uri) {
  constexpr std::string_view ORIGIN = "banklift://app/";
  return uri.starts_with(ORIGIN);
}

}  // namespace liftdesk::shell
