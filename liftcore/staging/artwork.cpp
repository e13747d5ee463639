#include "liftcore/staging/artwork.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "liftcore/base/durable.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_output.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/staging/stage.hpp"

namespace liftcore::artwork {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MISSING_OR_UNSAFE = "Missing/unsafe setup.bmp";

Result<fs::path> find_in_folder(const fs::path& source, const ArtworkSpec& wanted) {
  fs::path candidate = source / wanted.path;
  if (!util::exists_following(candidate)) candidate = source / "setup.bmp";
  if (!util::exists_following(candidate)) {
    return fail_message("Missing setup.bmp companion; retain complete installer directory");
  }
  if (!util::path_within(util::resolve_lenient(candidate), util::resolve_lenient(source))) {
    return fail_message("Artwork escapes source directory");
  }
  return candidate;
}

Result<fs::path> extract_from_image(const fs::path& source, const fs::path& root, const ArtworkSpec& wanted) {
  const fs::path folder = root / "work" / "artwork";
  if (util::has_nul(folder)) return fail(Error::io(EINVAL));
  if (::mkdir(folder.c_str(), 0777) != 0) return fail(Error::last_io());
  auto seven_zip = util::dependency("7z");
  if (!seven_zip) return fail(seven_zip.error());
  // The member name is our own table's, but it still follows "--" with
  // wildcards off, as every name handed to 7z does.
  auto ran = util::run_logged({*seven_zip, "e", "-y", "-spd", "-o" + util::path_string(folder), "--",
                               util::path_string(source), wanted.path},
                              root / "logs" / "artwork-extract.txt");
  if (!ran) return fail(ran.error());
  return folder / "setup.bmp";
}

}  // namespace

Status stage_artwork(const fs::path& source, const fs::path& root, std::string_view profile,
                     std::vector<stage::StagedBank>& banks, const ArtworkTable& table) {
  const auto wanted = table.find(profile);
  if (wanted == table.end()) return fail_message(std::string(MISSING_OR_UNSAFE));

  std::error_code ec;
  auto candidate = fs::is_directory(source, ec) ? find_in_folder(source, wanted->second)
                                                : extract_from_image(source, root, wanted->second);
  if (!candidate) return fail(candidate.error());
  if (auto valid = validate_artwork(*candidate, profile, table); !valid) return valid;

  for (stage::StagedBank& bank : banks) {
    const fs::path folder = root / "artwork" / bank.component_id;
    if (auto made = durable::make_folders(folder); !made) return made;
    const fs::path destination = folder / "setup.bmp";
    if (auto copied = util::copy_new(*candidate, destination, true, util::CopyFor::Keeping); !copied) return copied;
    if (auto valid = validate_artwork(destination, profile, table); !valid) return valid;
    auto staged = stage::staged_file(destination, root);
    if (!staged) return fail(staged.error());
    bank.artwork = std::move(*staged);
  }
  return {};
}

}  // namespace liftcore::artwork
