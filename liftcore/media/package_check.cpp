// The package check's step runner with its numbered logs, the check from
// the opened source to the report and manifest, and where the extractor is
// found. The cabinet examination and the mounted sources have files of their
// own (package_check_cabinets.cpp, package_check_sources.cpp).
#include "liftcore/media/package_check.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "build_config.hpp"
#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/host_os.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_removal.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/media/provenance.hpp"

namespace liftcore::package_check {

namespace fs = std::filesystem;

namespace {

// Creates or replaces the log file (mode 0644 less the umask); a link
// planted in its place is replaced, never followed.
Status write_log(const std::filesystem::path& path, std::string_view text) {
  return durable::replace_file(path, text, durable::FileMode::less_umask(0644));
}

}  // namespace

namespace detail {

bool has_program_suffix(std::string_view name) {
  const std::string suffix = util::suffix_lower(name);
  return suffix == ".exe" || suffix == ".dll" || suffix == ".msi";
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

Result<std::uint64_t> file_size(const fs::path& path, bool follow_links) {
  if (util::has_nul(path)) return fail(Error::io(EINVAL));
  struct stat st {};
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return fail(Error::last_io());
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace detail

using detail::file_size;
using detail::NO_SPACE;
using detail::saturating_add;

std::string log_file_name(std::uint32_t number, std::string_view label) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%03u", number);
  return std::string(digits) + "-" + std::string(label) + ".txt";
}

Result<std::string> Runs::run(const std::vector<std::string>& argv, std::string_view label) {
  auto bytes = run_bytes(argv, label);
  if (!bytes) return fail(bytes.error());
  return util::lossy_utf8(*bytes);
}

Result<std::string> Runs::run_bytes(const std::vector<std::string>& argv, std::string_view label) {
  return step(argv, label, Kind::Plain);
}

Result<std::string> Runs::run_extractor(const std::vector<std::string>& argv, std::string_view label) {
  return step(argv, label, Kind::MediaTool);
}

Result<std::string> Runs::run_clean_up(const std::vector<std::string>& argv, std::string_view label) {
  auto bytes = step(argv, label, Kind::CleanUp);
  if (!bytes) return fail(bytes.error());
  return util::lossy_utf8(*bytes);
}

Result<std::string> Runs::step(const std::vector<std::string>& argv, std::string_view label, Kind kind) {
  count += 1;
  const std::filesystem::path log = log_dir / log_file_name(count, label);
  auto output = kind == Kind::MediaTool ? runner.run_media_tool(argv, STEP_TIMEOUT)
                : kind == Kind::CleanUp ? runner.run_clean_up(argv, STEP_TIMEOUT)
                                        : runner.run(argv, STEP_TIMEOUT);
  if (!output) return fail(output.error());
  const bool media_tool = kind == Kind::MediaTool;

  std::string text = util::lossy_utf8(output->stdout_bytes) + util::lossy_utf8(output->stderr_bytes);
  // The runner ends an extractor whose output passes the bound; its log
  // stops there too, and so does one that only its text conversion makes
  // longer.
  const bool cut = media_tool && util::cut_text(text, util::MEDIA_TOOL_OUTPUT);
  if (auto written = write_log(log, text); !written) return fail(written.error());
  const std::string log_text = util::path_string(log);
  if (output->timed_out) {
    return fail_message(std::string(label) + ": package check timed out. Log: " + log_text);
  }
  if (output->code != 0 || cut) {
    return fail_message(std::string(label) + ": package check failed. Log: " + log_text);
  }
  return std::move(output->stdout_bytes);
}

json_util::Value PackageReport::to_value() const {
  json_util::Value value = json_util::Value::object();
  value["integrity"] = integrity;
  types::write_banks(value, banks);
  value["installer_files"] = types::fingerprints_to_value(installer_files);
  value["cabinets"] = cabinets;
  value["tested_files"] = tested_files;
  value["logs"] = logs;
  value["source_status"] = source_status;
  if (manifest) value["manifest"] = *manifest;
  return value;
}

namespace {

// The artwork: the first "setup.bmp" in the root, else in a "Disk1" folder.
Result<std::optional<fs::path>> find_artwork(const fs::path& root) {
  std::vector<fs::path> folders{root};
  {
    std::error_code ec;
    std::vector<fs::path> disks;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (util::unicode_lower(it->path().filename().native()) != "disk1") continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      disks.push_back(it->path());
    }
    if (ec) return fail(Error::io(ec.value()));
    std::sort(disks.begin(), disks.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    folders.insert(folders.end(), disks.begin(), disks.end());
  }
  std::optional<fs::path> found;
  for (const fs::path& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (util::unicode_lower(it->path().filename().native()) != "setup.bmp") continue;
      std::error_code type_ec;
      if (!fs::is_regular_file(it->path(), type_ec)) continue;
      found = it->path();
      break;
    }
    if (ec) return fail(Error::io(ec.value()));
    if (found) break;
  }
  if (!found) return std::optional<fs::path>();

  auto size = file_size(*found, true);
  if (!size) return fail(size.error());
  if (*size < ARTWORK_MIN_BYTES || *size > ARTWORK_MAX_BYTES || util::is_symlink(*found)) {
    return fail_message("Invalid setup image");
  }
  auto in = util::open_regular(*found, true);
  if (!in) return fail(in.error());
  char head[2] = {0, 0};
  ssize_t n;
  do {
    n = ::pread(in->get(), head, 2, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 2 || head[0] != 'B' || head[1] != 'M') return fail_message("Invalid setup bitmap");
  return found;
}

// Steps 3 to 7 of the check: everything done inside the opened source.
Status check_source(const MountedSource& source, const fs::path& work, Checker& checker) {
  auto cabinets = entry::cabinet_files(source.root);
  if (!cabinets) return fail(cabinets.error());

  KeepInstallerExecutables programs{source.root, {}};
  if (auto walked = walk_limited(source.root, keep_installer_executables(programs)); !walked) return walked;
  for (const auto& [path, name] : programs.found) {
    if (auto recorded = checker.record_installer_file(path, name); !recorded) return recorded;
  }

  auto artwork = find_artwork(source.root);
  if (!artwork) return fail(artwork.error());
  checker.artwork = *artwork;

  const fs::path cabs = work / "cabs";
  if (::mkdir(cabs.c_str(), 0777) != 0) return fail(Error::last_io());
  std::uint64_t total = 0;
  for (const fs::path& file : *cabinets) {
    auto size = file_size(file, true);
    if (!size) return fail(size.error());
    total = saturating_add(total, *size);
  }
  if (total > PACKAGE_LIMIT) return fail_message("Package exceeds 8 GiB limit");
  // The copies need the room an extraction of as many bytes would; a volume
  // that cannot hold them is refused before the first byte is copied.
  auto free_bytes = util::disk_free(cabs);
  if (!free_bytes) return fail(free_bytes.error());
  if (*free_bytes < saturating_add(total, FREE_SPACE_MARGIN)) return fail_message(std::string(NO_SPACE));
  for (const fs::path& file : *cabinets) {
    const fs::path copy = cabs / util::unicode_lower(file.filename().native());
    if (auto copied = util::copy_new(file, copy, true, util::CopyFor::Work); !copied) return copied;
  }
  return checker.examine(cabs / "data1.cab", 0, "cab");
}

// Create-or-replace of a whole small file; a planted link is not followed.
Status write_whole(const fs::path& path, std::string_view bytes) { return write_log(path, bytes); }

// The log folder "check-%Y%m%d-%H%M%S-XXXXXX" in the log root, kept afterwards.
Result<fs::path> make_log_folder(const fs::path& log_root) {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "check-%Y%m%d-%H%M%S-", &local);
  return util::mkdtemp(stamp, log_root);
}

// The system's folder for temporary files.
fs::path temp_folder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return temp;
}

bool is_empty_real_folder(const fs::path& folder) {
  struct stat st {};
  if (util::has_nul(folder) || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  return !ec && it == fs::directory_iterator();
}

std::optional<fs::path> program_folder() {
  const std::optional<fs::path> exe = host_os::executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

// Takes the entries out of the stage, newest first, and flushes the stage;
// nothing else in it is touched.
void remove_staged(const fs::path& stage, const std::vector<fs::path>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) (void)util::remove_tree(*it);
  (void)durable::sync_dir(stage);
}

// "manifest.json" in the stage in the check form, in one create-or-replace
// write; gives its path as text.
Result<std::string> write_stage_manifest(const fs::path& stage, const PackageReport& report) {
  json_util::Value manifest = json_util::Value::object();
  manifest["integrity"] = report.integrity;
  types::write_banks(manifest, report.banks);
  manifest["installer_files"] = types::fingerprints_to_value(report.installer_files);
  manifest["cabinets"] = report.cabinets;
  manifest["tested_files"] = report.tested_files;
  manifest["logs"] = report.logs;
  manifest["source_status"] = report.source_status;
  const fs::path path = stage / "manifest.json";
  if (auto written = write_whole(path, json_util::to_pretty(manifest)); !written) {
    // Failed after its rename (the folder could not be flushed): the check
    // fails all the same, so the manifest goes again.
    (void)::unlink(path.c_str());
    return fail(written.error());
  }
  return util::path_string(path);
}

Result<PackageReport> check_package(std::string_view source, Progress progress,
                                    const std::optional<fs::path>& log_root, const std::optional<fs::path>& stage,
                                    const exec::CommandRunner& runner, const std::optional<std::string>& unshield,
                                    const catalog::Catalog* given_catalog) {
  auto entry = entry::resolve_entry(source);
  if (!entry) return fail(entry.error());
  if (stage && !is_empty_real_folder(*stage)) return fail_message("Staging directory must be empty");

  std::string extractor;
  if (unshield) {
    extractor = *unshield;
  } else {
    auto found = unshield_path();
    if (!found) return fail(found.error());
    extractor = std::move(*found);
  }

  fs::path root;
  if (log_root) {
    root = *log_root;
  } else {
    auto home = util::home_dir();
    if (!home) return fail(home.error());
    root = *home / "Library/Logs/Banklift";
  }
  {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail(Error::io(ec.value()));
  }
  auto log_dir = make_log_folder(root);
  if (!log_dir) return fail(log_dir.error());
  const fs::path temp = temp_folder();
  std::optional<owned_folder::OwnedFolder> work;
  std::optional<Checker> checker;
  // A check that does not pass leaves the stage as it found it.
  const auto unstage_failed = [&] {
    if (checker && stage) remove_staged(*stage, checker->staged);
  };
  // An end that memory or a library forces gives back what a failed check
  // gives back: the image it attached, its work folder, what it staged.
  // Registered before the work folder is made, so that no moment leaves it
  // unowned. The step that ended may hold files on the image open: they are
  // closed, and the image is detached by force.
  abnormal_end::Cleanup on_abnormal_end([&](std::string_view) {
    if (!work) return;
    if (checker) {
      const fs::path mount_point = util::resolve_lenient(work->path() / "iso");
      abnormal_end::close_descriptors_on_mount(mount_point);
      (void)MountedSource{{}, mount_point, false}.release(checker->runs, true);
    }
    if (runner.is_mount_point(work->path() / "iso")) {
      work->abandon();
    } else {
      (void)work->remove();
    }
    unstage_failed();
  });
  owned_folder::sweep(temp, {WORK_FOLDER_PREFIX}, owned_folder::detach_attached_images(runner));
  {
    auto made = owned_folder::OwnedFolder::create(temp, WORK_FOLDER_PREFIX);
    if (!made) return fail(made.error());
    work.emplace(std::move(*made));
  }

  auto run = [&]() -> Result<PackageReport> {
    catalog::Catalog catalog;
    if (given_catalog != nullptr) {
      catalog = *given_catalog;
    } else {
      auto loaded = catalog::load_catalog();
      if (!loaded) return fail(loaded.error());
      catalog = std::move(*loaded);
    }
    checker.emplace(extractor, work->path(), Runs{*log_dir, runner}, std::vector<types::CheckedBank>{},
                    types::RecordedFingerprints{}, std::vector<fs::path>{}, std::move(catalog), stage, std::nullopt,
                    std::move(progress), 0, 0, 0, std::set<std::string, std::less<>>{}, std::vector<fs::path>{});
    return run_check(*entry, work->path(), *log_dir, *checker);
  };
  Result<PackageReport> result = run();

  // An image that would not detach keeps the folder; the next check's sweep
  // tries again.
  if (runner.is_mount_point(work->path() / "iso")) {
    work->abandon();
    if (!result) unstage_failed();
    return result;
  }
  if (Status removed = work->remove(); !removed && result) result = fail(removed.error());
  // The last point at which a request stops the check: the manifest makes
  // the stage a finished one, and once it is written the check has passed,
  // whatever signal comes meanwhile.
  if (result && cancel::should_stop()) result = fail(cancel::cancelled());
  if (result && stage) {
    if (auto written = write_stage_manifest(*stage, *result); !written) {
      result = fail(written.error());
    } else {
      result->manifest = std::move(*written);
    }
  }
  if (!result) unstage_failed();
  return result;
}

}  // namespace

void sweep_work_folders(const exec::CommandRunner& runner) {
  owned_folder::sweep(temp_folder(), {WORK_FOLDER_PREFIX}, owned_folder::detach_attached_images(runner));
}

Result<PackageReport> run_check(const fs::path& entry, const fs::path& work, const fs::path& log_dir,
                                Checker& checker) {
  if (checker.progress) checker.progress(PHASE_READING_PACKAGE);
  auto source = MountedSource::open(entry, work, checker.runs);
  if (!source) return fail(source.error());
  const Status checked = check_source(*source, work, checker);
  const Status released = source->release(checker.runs);
  if (!checked) return fail(checked.error());
  if (!released) return fail(released.error());
  if (checker.banks.empty()) return fail_message("No supported V2 voice metadata found");

  PackageReport report;
  report.banks = std::move(checker.banks);
  report.installer_files = std::move(checker.installer_files);
  report.cabinets = checker.cabinets;
  report.tested_files = checker.tested_files;
  report.logs = util::path_string(log_dir);
  report.source_status = provenance::classify_source(report.banks, report.installer_files);

  return report;
}

void unstage(const fs::path& stage, const PackageReport& report) {
  std::vector<fs::path> entries;
  for (const types::CheckedBank& bank : report.banks) entries.push_back(stage / bank.component_id);
  entries.push_back(stage / "manifest.json");
  remove_staged(stage, entries);
}

Result<PackageReport> check_package_with(std::string_view source, Progress progress,
                                         const std::optional<fs::path>& log_root,
                                         const std::optional<fs::path>& stage, const exec::CommandRunner& runner,
                                         const std::optional<std::string>& unshield) {
  return check_package(source, std::move(progress), log_root, stage, runner, unshield, nullptr);
}

Result<PackageReport> check_package_with(std::string_view source, Progress progress,
                                         const std::optional<fs::path>& log_root,
                                         const std::optional<fs::path>& stage, const exec::CommandRunner& runner,
                                         const std::optional<std::string>& unshield, catalog::Catalog catalog) {
  return check_package(source, std::move(progress), log_root, stage, runner, unshield, &catalog);
}

Result<std::string> unshield_path_with(const std::optional<fs::path>& program_dir,
                                       const std::optional<std::string>& env_unshield) {
  if (program_dir) {
    const fs::path candidates[] = {*program_dir / "unshield", program_dir->parent_path() / "Resources" / "tools" / "unshield",
                                   *program_dir / "tools" / "unshield"};
    for (const fs::path& candidate : candidates) {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return util::path_string(candidate);
    }
  }
  if (env_unshield && !env_unshield->empty()) return *env_unshield;
  if (auto found = util::which("unshield")) return util::path_string(*found);
  return fail_message("unshield is not available");
}

Result<std::string> unshield_path() {
  std::optional<std::string> env;
  if (const char* value = std::getenv("BANKLIFT_UNSHIELD"); value != nullptr) {
    const std::string raw(value);
    if (util::is_valid_utf8(raw)) env = raw;
  }
  return unshield_path_with(program_folder(), env);
}

}  // namespace liftcore::package_check
