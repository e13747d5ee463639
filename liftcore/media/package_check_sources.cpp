// The sources a package check reads from: the installer folder itself or an
// ISO image mounted read-only (an existing read-only mount is reused, unless
// another check of ours made it), the bounded walk that finds the installer
// root and its programs, and the detaching afterwards.
#include "liftcore/media/package_check.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "build_config.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/image_listing.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"

namespace liftcore::package_check {

namespace fs = std::filesystem;

using detail::has_program_suffix;

namespace {

std::string text(const fs::path& path) { return util::path_string(path); }

// The mount point "iso" of a check's work folder.
bool is_work_folder_mount(const fs::path& path) {
  return util::file_name(path) == "iso" &&
         owned_folder::is_owned_name(util::file_name(path.parent_path()), WORK_FOLDER_PREFIX);
}

// Whether the check's own mount point still holds its mount: one that
// answers, or one whose FUSE server is gone (an attach killed with its
// server), which answers nothing but ENOTCONN, or ECONNABORTED once its
// connection was aborted, until it is detached.
bool still_mounted(const exec::CommandRunner& runner, const fs::path& mount_point) {
  if (runner.is_mount_point(mount_point)) return true;
  struct stat st {};
  return !util::has_nul(mount_point) && ::lstat(mount_point.c_str(), &st) != 0 &&
         (errno == ENOTCONN || errno == ECONNABORTED);
}

}  // namespace

namespace {

Status walk_folder(const fs::path& folder, int depth, const WalkVisitor& visitor) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(Error::io(ec.value()));
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().native());
  }
  if (ec) return fail(Error::io(ec.value()));
  std::sort(names.begin(), names.end());

  std::vector<std::string> subfolders_raw;
  std::vector<std::string> subfolders;
  std::vector<std::string> files_raw;
  std::vector<std::string> files;
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subfolders_raw.push_back(name);
      subfolders.push_back(util::lossy_utf8(name));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) continue;
    }
    files_raw.push_back(name);
    files.push_back(util::lossy_utf8(name));
  }
  if (auto visited = visitor(folder, subfolders, files, files_raw); !visited) return visited;
  if (depth < WALK_DEPTH_LIMIT) {
    for (const std::string& name : subfolders_raw) {
      if (auto deeper = walk_folder(folder / name, depth + 1, visitor); !deeper) return deeper;
    }
  }
  return {};
}

bool is_disk_digits_folder(const std::string& lowered) {
  if (lowered.size() <= 4 || !lowered.starts_with("disk")) return false;
  return std::all_of(lowered.begin() + 4, lowered.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Status walk_limited(const fs::path& start, const WalkVisitor& visitor) { return walk_folder(start, 0, visitor); }

Status FindData1Hdr::operator()(const fs::path& folder, const std::vector<std::string>&,
                                const std::vector<std::string>& files, const std::vector<std::string>&) {
  for (const std::string& name : files) {
    if (util::unicode_lower(name) == "data1.hdr") {
      folders.push_back(folder);
      break;
    }
  }
  return {};
}

Status KeepInstallerExecutables::operator()(const fs::path& folder, const std::vector<std::string>&,
                                            const std::vector<std::string>& files,
                                            const std::vector<std::string>& raw_files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!has_program_suffix(files[i])) continue;
    // The file is reached by its stored name; only the recorded name is text.
    const fs::path path = folder / raw_files[i];
    found.emplace_back(path, "media/" + util::relative_string(path, base));
  }
  return {};
}

std::optional<fs::path> existing_readonly_mount(const fs::path& image, const plist_util::Value& listing,
                                                const std::function<bool(const fs::path&)>& is_mount_point) {
  const std::vector<image_listing::Image> images = image_listing::attached_images(listing);
  if (images.empty()) return std::nullopt;
  const fs::path wanted = util::resolve_lenient(image);
  std::vector<fs::path> found;
  for (const image_listing::Image& listed : images) {
    if (!listed.path || !listed.writable || *listed.writable) continue;
    if (util::resolve_lenient(*listed.path) != wanted) continue;
    for (const image_listing::Volume& volume : listed.volumes) {
      if (volume.mount_point && is_mount_point(*volume.mount_point)) {
        found.push_back(util::resolve_lenient(*volume.mount_point));
      }
    }
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

Result<MountedSource> MountedSource::open(const fs::path& entry, const fs::path& work, Runs& runs) {
  std::error_code ec;
  if (util::suffix_lower(util::file_name(entry)) != ".iso" || fs::is_directory(entry, ec)) {
    return MountedSource{entry, std::nullopt, true};
  }

  MountedSource source{fs::path(), std::nullopt, false};
  const std::string hdiutil(build_config::HDIUTIL);
  if (auto info = runs.runner.run({hdiutil, "info", "-plist"}, owned_folder::IMAGE_LIST_TIMEOUT);
      info && !info->timed_out && info->code == 0) {
    if (auto listing = plist_util::from_bytes(info->stdout_bytes)) {
      // A mount in another check's work folder is that check's: it detaches
      // it when it ends, so it is never borrowed. One a dead check left is
      // swept here (its folder may lie among other temporary files).
      const auto is_mount = [&runs](const fs::path& path) {
        if (!runs.runner.is_mount_point(path)) return false;
        if (!is_work_folder_mount(path)) return true;
        owned_folder::sweep_one(path.parent_path(), WORK_FOLDER_PREFIX, owned_folder::detach_attached_images(runs.runner));
        return false;
      };
      if (auto existing = existing_readonly_mount(entry, *listing, is_mount)) {
        source.mount_point = *existing;
        source.reused = true;
      }
    }
  }

  Status opened = [&]() -> Status {
    if (!source.mount_point) {
      const fs::path mount_point = util::resolve_lenient(work / "iso");
      if (util::has_nul(mount_point) || ::mkdir(mount_point.c_str(), 0777) != 0) return fail(Error::last_io());
      source.mount_point = mount_point;
      auto attached = runs.run({hdiutil, "attach", "-readonly", "-nobrowse", "-mountpoint", text(mount_point), text(entry)},
                               "mount");
      if (!attached) return fail(attached.error());
    }
    FindData1Hdr finder;
    if (auto walked = walk_limited(*source.mount_point, find_data1_hdr(finder)); !walked) return walked;
    if (finder.folders.size() != 1) return fail_message("ISO: missing or ambiguous InstallShield installer");
    const fs::path& holder = finder.folders.front();
    source.root = is_disk_digits_folder(util::unicode_lower(util::file_name(holder))) ? holder.parent_path() : holder;
    return {};
  }();
  if (!opened) {
    (void)source.release(runs);
    return fail(opened.error());
  }
  return source;
}

Status MountedSource::release(Runs& runs, bool force) {
  const std::optional<fs::path> mounted = std::move(mount_point);
  mount_point.reset();
  if (!mounted || reused || !still_mounted(runs.runner, *mounted)) return {};
  // Detaching is clean-up: it runs after a cancellation too.
  const cancel::Shield shield;
  const std::string hdiutil(build_config::HDIUTIL);
  for (int attempt = 1;; ++attempt) {
    auto detached = force ? runs.run_clean_up({hdiutil, "detach", "-force", text(*mounted)}, "unmount")
                          : runs.run_clean_up({hdiutil, "detach", text(*mounted)}, "unmount");
    if (detached) return {};
    if (attempt == DETACH_ATTEMPTS || !still_mounted(runs.runner, *mounted)) return fail(detached.error());
    std::this_thread::sleep_for(DETACH_PAUSE);
  }
}
}  // namespace liftcore::package_check
