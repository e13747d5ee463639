// What a staging run leaves for the sandbox installation, and the two checks
// that staging and the sandbox both run on it: the records of a staged bank
// and its files, the catalog verification of one bank, and the table of the
// installer artwork each supported edition ships.
//
// Plain values and pure functions (the checks read files); any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/records/catalog.hpp"

namespace liftcore::stage {

// One staged file: its path relative to the staging directory ("/"-separated),
// size and lower-case SHA-256 of the staged copy.
struct StagedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};

struct StagedBank {
  std::string name;          // the VVD voice name
  std::string component_id;  // the VVD voice identifier
  std::optional<std::string> vvd_format;
  std::vector<StagedFile> files;     // the three voice files
  std::vector<StagedFile> licenses;  // the original licence texts
  std::optional<StagedFile> artwork;
  // Further members of the bank's record, in their order (a JSON object).
  json_util::Value extra = json_util::Value::object();
};

}  // namespace liftcore::stage

namespace liftcore::catalog {

// The catalog component of a staged bank whose identifier is known, whose
// name is the component's BankName exactly and whose voice files (by
// lower-cased base name) are one accepted payload of the profile; otherwise
// the refusal that says which of these failed.
Result<const Component*> verify_bank(const stage::StagedBank& bank, std::string_view profile,
                                     const Catalog& catalog);

}  // namespace liftcore::catalog

namespace liftcore::artwork {

// Where an edition keeps its "setup.bmp" and the SHA-256 of the shipped file.
struct ArtworkSpec {
  std::string path;
  std::string sha256;
};
using ArtworkTable = std::map<std::string, ArtworkSpec, std::less<>>;

// The three supported editions' artwork, with the official digests.
ArtworkTable default_artwork();

// Refuses a file that is missing, a link or no regular file, and a profile
// the table lacks ("Missing/unsafe setup.bmp"), and one larger than 16 MiB or
// with another digest ("setup.bmp does not match verified original media").
Status validate_artwork(const std::filesystem::path& file, std::string_view profile, const ArtworkTable& table);

}  // namespace liftcore::artwork
