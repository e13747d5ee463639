#include "liftcli/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "liftcore/base/host_os.hpp"
#include "liftcore/base/util.hpp"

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
  // O_EXCL refuses whatever exists there, a dangling link included.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return liftcore::fail(Error::last_io());
  Status written = liftcore::util::write_all(fd, bytes);
  if (::close(fd) != 0 && written) return liftcore::fail(Error::last_io());
  return written;
}

namespace {

// The file-creation mask, which the system only tells by setting it.
mode_t current_umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Writes, flushes and closes; the descriptor is closed in every case.
Status write_and_close(int fd, std::string_view bytes) {
  Status written = liftcore::util::write_all(fd, bytes);
  if (written && ::fsync(fd) != 0) written = liftcore::fail(Error::last_io());
  if (::close(fd) != 0 && written) written = liftcore::fail(Error::last_io());
  return written;
}

}  // namespace

Status place_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const mode_t mode = 0666 & ~current_umask();

  // Preferred: a file without a name, given one by a link only once whole.
  int fd = liftcore::host_os::open_unnamed(folder.c_str(), O_WRONLY, mode, true);
  if (fd >= 0) {
    Status written = liftcore::util::write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = liftcore::fail(Error::last_io());
    if (written && liftcore::host_os::link_unnamed(fd, path.c_str()) != 0) written = liftcore::fail(Error::last_io());
    ::close(fd);
    return written;
  }
  if (errno != EOPNOTSUPP && errno != ENOENT) return liftcore::fail(Error::last_io());

  // Where the file system has no such files: a named temporary file, linked
  // into place (link refuses an existing target) and then unnamed again.
  std::string pattern = (folder / ".banklift-new-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return liftcore::fail(Error::last_io());
  const std::filesystem::path temp(pattern);
  Status written;
  if (::fchmod(fd, mode) != 0) {
    written = liftcore::fail(Error::last_io());
    ::close(fd);
  } else {
    written = write_and_close(fd, bytes);
  }
  if (written && ::link(temp.c_str(), path.c_str()) != 0) written = liftcore::fail(Error::last_io());
  ::unlink(temp.c_str());
  return written;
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
  Json list = Json::array();
  for (const std::string& error : errors) list.push_back(error);
  object["scan_errors"] = std::move(list);
}

}  // namespace liftcli
