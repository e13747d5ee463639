/*
 * Decides whether staged voice files and installer artwork match known records. verify_bank
 * narrows a bank down by identifier, then name, then the sizes and digests of its files, and
 * validate_artwork compares one picture with the digest its edition's table entry holds. Both only
 * read, and their refusals are meant to be shown as they stand.
 */
#include "liftcore/staging/staged_inputs.hpp"

#include <sys/stat.h>

#include <set>

#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/official.hpp"

namespace liftcore::catalog {

Result<const Component*> verify_bank(const stage::StagedBank& bank, std::string_view profile,
                                     const Catalog& catalog) {
  const Component* component = catalog.get(bank.component_id);
  if (component == nullptr) return fail_message("Unsupported component ID; no installation changes made");
  if (bank.name != component->bank_name) return fail_message("Known component ID has mismatched voice name");
  // A component without accepted payloads is known but cannot be verified, so it gets its own
  // message rather than the one for modified files.
  if (component->accepted_payloads.empty()) {
    return fail_message("Known V2 component, but installer payload has not been validated yet");
  }
  std::map<std::string, types::FileFingerprint> files;
  for (const stage::StagedFile& file : bank.files) {
    // Files are matched by lower-cased base name, so "voices/A.VVD" and "other/a.vvd" collide and
    // are refused as duplicates.
    std::string name = util::unicode_lower(util::basename(file.path));
    if (!files.emplace(std::move(name), types::FileFingerprint{file.size, file.sha256}).second) {
      return fail_message("Duplicate voice filename");
    }
  }
  for (const Payload& payload : component->accepted_payloads) {
    if (payload.profile == profile && match_payload(payload.files, files)) return component;
  }
  return fail_message(
      "Unverified voice payload: possible trial/demo, alternate release or modified files; import blocked");
}

}  // namespace liftcore::catalog

namespace liftcore::artwork {
namespace {

// 16 MiB, or 16777216 bytes. A file of exactly that size is still hashed.
constexpr std::uintmax_t MAX_ARTWORK_BYTES = std::uintmax_t{16} << 20;

}  // namespace

ArtworkTable default_artwork() {
  const auto& digests = official::values().installer_artwork_sha256;
  // A digest list shorter than the table gives an empty text here instead of a read past its end.
  auto digest = [&](std::size_t index) { return index < digests.size() ? digests[index] : std::string(); };
  return {
      {"kagamine-act1", {"Disk1/setup.bmp", digest(0)}},
      {"kagamine-act2", {"Disk1/setup.bmp", digest(1)}},
      {"sonika-v2", {"setup.bmp", digest(2)}},
  };
}

Status validate_artwork(const std::filesystem::path& file, std::string_view profile, const ArtworkTable& table) {
  const auto wanted = table.find(profile);
  if (wanted == table.end() || util::is_symlink(file)) return fail_message("Missing/unsafe setup.bmp");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail_message("Missing/unsafe setup.bmp");
  auto fd = util::open_regular(file, false);
  if (!fd) return fail(fd.error());
  // The size is taken again from the open descriptor, so it belongs to the same file that is
  // hashed below, even if the path has been replaced since the first stat.
  if (::fstat(fd->get(), &st) != 0) return fail(Error::last_io());
  if (static_cast<std::uintmax_t>(st.st_size) > MAX_ARTWORK_BYTES) {
    return fail_message("setup.bmp does not match verified original media");
  }
  auto digest = util::sha256_reader(fd->get());
  if (!digest) return fail(digest.error());
  if (*digest != wanted->second.sha256) return fail_message("setup.bmp does not match verified original media");
  return {};
}

}  // namespace liftcore::artwork
