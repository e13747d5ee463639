// The short commands that need nothing beyond the table, and the two
// opening commands. `open_link` and `open_notices` wait for the system's
// open tool, so they run as long commands: the window never waits for it.
#include "desktop/liftdesk/short_commands.hpp"

#include <system_error>

#include "build_config.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/records/i18n.hpp"
#include "liftcore/records/notice.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/install/platform.hpp"
#include "liftcore/components/update.hpp"
#include "desktop/liftdesk/commands.hpp"
#include "desktop/liftdesk/log.hpp"

namespace liftdesk {

Json bootstrap_info(const AppState& state) {
  Json languages = Json::array();
  for (const auto& [code, label] : INTERFACE_LANGUAGES) {
    languages.push_back(Json{{"code", std::string(code)}, {"label", std::string(label)}});
  }
  auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  return Json{
      {"language", liftcore::i18n::detect_language()},
      {"smoke", optional_text(state.smoke_report)},
      {"preview", optional_text(state.preview)},
      {"version", std::string(liftcore::build_config::VERSION)},
      {"update_check_at_startup", liftcore::update::startup_check_enabled()},
      {"macos_version", macos_version()},
      {"system", "Darwin"},
      {"installation", liftcore::platform::installation_profile("Darwin")},
      {"languages", std::move(languages)},
      // The page shows the maker's address from here, so a build with the
      // real official values shows the real one.
      {"contact", liftcore::official::values().contact_address},
  };
}

std::optional<std::string> link_target(std::string_view id) {
  const auto& official = liftcore::official::values();
  const auto& links = official.links;
  if (id == "mail") return "mailto:" + official.contact_address;
  if (id == "update") return links.update;
  if (id == "official") return links.official;
  if (id == "legacy") return links.legacy;
  if (id == "windows_legacy") return links.windows_legacy;
  if (id == "v6") return links.v6;
  if (id == "v7") return links.v7;
  return std::nullopt;
}

std::vector<std::filesystem::path> notice_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                     const std::filesystem::path& source_dir) {
  std::vector<std::filesystem::path> candidates;
  if (resource_dir) candidates.push_back(*resource_dir / NOTICES_FILE);
  candidates.push_back(source_dir / NOTICES_FILE);
  return candidates;
}

std::optional<std::filesystem::path> first_regular_file(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path desktop_source_dir() { return BANKLIFT_DESKTOP_SOURCE_DIR; }

namespace {

Reply from_result(liftcore::Result<Json> result) {
  if (!result) return std::unexpected(error_text(result.error()));
  return std::move(*result);
}

Reply opened(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Json(nullptr);
}

}  // namespace

void add_short_commands(CommandTable& table) {
  table.add({"bootstrap", Kind::Short, {},
             [](const Args&, AppState& state, App&) -> Reply { return bootstrap_info(state); }});

  table.add({"strings", Kind::Short, {{"language", ArgType::Text}},
             [](const Args& args, AppState&, App&) -> Reply {
               return from_result(liftcore::i18n::load_strings(args.text("language")));
             }});

  table.add({"notice", Kind::Short, {{"language", ArgType::Text}},
             [](const Args& args, AppState&, App&) -> Reply {
               return from_result(liftcore::notice::load_notice_for_platform(args.text("language"), "Darwin"));
             }});

  table.add({"diag", Kind::Short, {{"message", ArgType::Text}},
             [](const Args& args, AppState& state, App&) -> Reply {
               log_line(state.smoke_report, "[ui] " + args.text("message"));
               return Json(nullptr);
             }});

  table.add({"exit_app", Kind::Short, {{"code", ArgType::Int32}},
             [](const Args& args, AppState&, App& app) -> Reply {
               app.host().exit(args.int32("code"));
               return Json(nullptr);
             }});

  table.add({"write_smoke_report", Kind::Short, {{"report", ArgType::Any}},
             [](const Args& args, AppState& state, App&) -> Reply {
               if (!state.smoke_report) return std::unexpected(std::string(NOT_IN_SMOKE_MODE));
               // The page's key order is kept; no line feed after the last brace.
               const std::string text = liftcore::json_util::to_pretty(args.any("report"));
               if (auto written = liftcore::util::write_report_file(*state.smoke_report, text); !written) {
                 return std::unexpected(error_text(written.error()));
               }
               return Json(nullptr);
             }});

  table.add({"set_update_check", Kind::Short, {{"enabled", ArgType::Boolean}},
             [](const Args& args, AppState&, App&) -> Reply {
               if (auto stored = liftcore::update::set_startup_check(args.boolean("enabled")); !stored) {
                 return std::unexpected(error_text(stored.error()));
               }
               return Json(nullptr);
             }});

  table.add({"open_link", Kind::Long, {{"id", ArgType::Text}},
             [](const Args& args, AppState&, App& app) -> Reply {
               const auto target = link_target(args.text("id"));
               if (!target) return std::unexpected(std::string(UNKNOWN_LINK));
               return opened(app.open(*target));
             }});

  table.add({"open_notices", Kind::Long, {},
             [](const Args&, AppState&, App& app) -> Reply {
               const auto found =
                   first_regular_file(notice_candidates(app.host().resource_dir(), desktop_source_dir()));
               if (!found) return std::unexpected(std::string(NOTICES_MISSING));
               return opened(app.open(liftcore::util::path_string(*found)));
             }});
}

}  // namespace liftdesk
