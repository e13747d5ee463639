#include "liftcli/output.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "liftcore/base/durable.hpp"

namespace liftcli {

namespace {

liftcore::dates::DateEncoder encoder_or_refusal(std::optional<std::filesystem::path> helper,
                                                std::string refusal) {
  return [helper = std::move(helper), refusal = std::move(refusal)](
             std::chrono::year_month_day date) -> Result<std::string> {
    if (!helper) return liftcore::fail_message(refusal);
    return liftcore::dates::encode_install_date(date, *helper);
  };
}

}  // namespace

Status print_text(std::string_view text) {
  // Everything goes through stdio so that text printed by the parser and
  // by the arms keeps its order.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return liftcore::fail(Error::last_io());
  }
  return {};
}

Status print_json(const Json& value) { return print_text(liftcore::json_util::to_pretty(value) + "\n"); }

Status print_result(const Result<Json>& report) {
  if (!report) return liftcore::fail(report.error());
  return print_json(*report);
}

liftcore::dates::DateEncoder require_date_helper(std::optional<std::filesystem::path> helper) {
  return encoder_or_refusal(std::move(helper), "New dates require --date-helper from the original 5.3.1 installer");
}

liftcore::dates::DateEncoder require_sandbox_date_helper(std::optional<std::filesystem::path> helper) {
  return encoder_or_refusal(std::move(helper), "Missing date-helper for first-install date");
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  return liftcore::durable::create_file(path, bytes, liftcore::durable::FileMode::less_umask(0600));
}

Json bank_names(const Json& banks) {
  Json names = Json::array();
  if (!banks.is_array()) return names;
  for (const Json& bank : banks) {
    if (bank.is_object() && bank.contains("name")) {
      names.push_back(bank["name"]);
    } else {
      names.push_back(nullptr);
    }
  }
  return names;
}

std::vector<std::string> bank_ids(const Json& banks) {
  std::vector<std::string> ids;
  if (!banks.is_array()) return ids;
  for (const Json& bank : banks) {
    if (bank.is_object() && bank.contains("component_id") && bank["component_id"].is_string()) {
      ids.push_back(bank["component_id"].get<std::string>());
    } else {
      ids.emplace_back();
    }
  }
  return ids;
}

bool all_banks_have_ids(const Json& banks) {
  if (!banks.is_array()) return true;
  for (const Json& bank : banks) {
    if (!bank.is_object() || !bank.contains("component_id") || !bank["component_id"].is_string()) return false;
  }
  return true;
}

bool is_tested_profile(std::string_view profile) {
  return profile == "kagamine-act1" || profile == "kagamine-act2" || profile == "sonika-v2";
}

Json checked_files_json(const std::vector<liftcore::types::CheckedFile>& files) {
  return liftcore::types::write_checked_files(files);
}

void insert_scan_errors(Json& object, const std::vector<std::string>& errors) {
  object["scan_errors"] = errors;
}

}  // namespace liftcli
