// The disk images that the image listing (`hdiutil info -plist`) names as
// attached, read from its property list: each image's path, whether it is
// writable, and each of its volumes' device entry and mount point. Every
// reader of the listing goes through here and keeps its own filter over
// what it gives. Plain functions over values; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "liftcore/base/plist_util.hpp"

namespace liftcore::image_listing {

// One of an image's system entities (a volume, or the whole disk).
struct Volume {
  std::optional<std::string> dev_entry;               // "dev-entry"
  std::optional<std::filesystem::path> mount_point;   // "mount-point", as listed
};

struct Image {
  std::optional<std::filesystem::path> path;  // "image-path", as listed
  std::optional<bool> writable;               // "writeable"
  std::vector<Volume> volumes;                // "system-entities"
};

// The images of the listing, in its order. A field of another kind than
// the listing gives (a number for a path, say) is read as absent, and an
// image or entity that is no dictionary is left out, as is everything of a
// listing without an array of images.
std::vector<Image> attached_images(const plist_util::Value& listing);

}  // namespace liftcore::image_listing
