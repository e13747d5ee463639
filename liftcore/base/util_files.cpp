// Files as wholes, made through durable.
#include "liftcore/base/util_files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "liftcore/base/durable.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"

namespace liftcore::util {

namespace {

// Debug-style double-quoted form of a path, as used in temporary-folder errors.
std::string quoted_path(const fs::path& path) { return json_util::debug_quoted(path_string(path)); }

}  // namespace

// ---- Report files and copies -------------------------------------------------

Status copy_new(const fs::path& from, const fs::path& to, bool follow_links, CopyFor use) {
  // The source is opened before anything is made at `to`, so one that is missing or not a regular
  // file leaves no trace there.
  auto in = open_regular(from, follow_links);
  if (!in) return fail(in.error());
  if (use == CopyFor::Keeping) {
    return durable::create_file_from(to, durable::FileMode::less_umask(0644),
                                     [&in](int out) { return copy_bytes(in->get(), out); });
  }
  // A work file has its final name from the start, so a copy that fails part way leaves what was
  // written so far, to go with the work folder.
  auto out = create_new(to, 0644);
  if (!out) return fail(out.error());
  if (auto copied = copy_bytes(in->get(), out->get()); !copied) return copied;
  // The descriptor is released before the close, so that the destructor does not close the same
  // number again, which another thread may hold by then. The result is checked because some file
  // systems report a failed write only here.
  if (::close(out->release()) != 0) return fail(Error::last_io());
  return {};
}

Status write_report_file(const fs::path& path, std::string_view text) {
  return durable::replace_file(path, text, durable::FileMode::less_umask(0666));
}

Status save_json(const fs::path& path, const json_util::Value& value) {
  return write_report_file(path, json_util::to_pretty(value) + "\n");
}

// ---- Folders and space -----------------------------------------------------

Status create_new_folder(const fs::path& path, std::string_view exists) {
  if (has_nul(path)) return fail(Error::io(EINVAL));
  // A bare name such as "out" has no parent path: it goes into the current folder, which needs no
  // making.
  if (path.has_parent_path()) {
    if (auto made = durable::make_folders(path.parent_path()); !made) return made;
  }
  if (auto made = durable::make_folder(path); !made) {
    if (made.error().os_error() == EEXIST) return fail_message(std::string(exists));
    return made;
  }
  return {};
}

Result<fs::path> mkdtemp(std::string_view prefix, const fs::path& parent) {
  fs::path base = parent;
  if (parent.empty() || parent.native().front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return fail(Error::io(ec.value()));
    base = cwd / parent;
  }
  constexpr int ATTEMPTS = 65536;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    const fs::path candidate = base / (std::string(prefix) + durable::random_suffix());
    if (has_nul(candidate)) {
      return fail(Error::io_text(Error::io(EINVAL).text() + " at path " + quoted_path(candidate)));
    }
    // mkdir itself tests whether the name is free, so two callers that draw the same suffix never
    // share a folder. Only EEXIST draws another name; a different error ends the search at once.
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
    const int err = errno;
    if (err == EEXIST) continue;
    return fail(Error::io_text(Error::io(err).text() + " at path " + quoted_path(candidate)));
  }
  return fail(Error::io_text("too many temporary files exist at path " + quoted_path(base)));
}

Result<std::uint64_t> disk_free(const fs::path& path) {
  if (has_nul(path)) return fail_message("Invalid path");
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(Error::last_io());
  // f_bavail counts units of f_frsize bytes, so 1000 units of 4096 give 4096000. Both are widened
  // first, lest the product overflow where the fields have 32 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace liftcore::util
