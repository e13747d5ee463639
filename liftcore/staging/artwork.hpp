// Staging of the installer artwork: the edition's "setup.bmp" is found in
// the installer folder (or extracted from the image with 7z), checked
// against the edition's expected digest, and copied once per staged bank.
// The table and the check themselves live with the staged records
// (staged_inputs.hpp), since the sandbox installation checks again.
// Runs on the caller's thread and waits for 7z; no state.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/staging/staged_inputs.hpp"

namespace liftcore::artwork {

// Finds, checks and copies the profile's artwork into
// <root>/artwork/<component id>/setup.bmp for every bank, setting each bank's
// artwork record. `source` is the installer folder or ISO image; `root` is
// the staging directory, which holds "work" and "logs".
Status stage_artwork(const std::filesystem::path& source, const std::filesystem::path& root, std::string_view profile,
                     std::vector<stage::StagedBank>& banks, const ArtworkTable& table);

}  // namespace liftcore::artwork
