/*
 * Walks a parsed property list from its top dictionary to the image array and on to each image's
 * entity array, asking at each step for the expected kind and getting null for another. A mismatch
 * therefore costs a field, an entry or the whole list, and no error is reported.
 */
#include "liftcore/base/image_listing.hpp"

namespace liftcore::image_listing {

namespace {

const std::string* text_of(const plist_util::Dictionary& fields, std::string_view key) {
  const plist_util::Value* value = fields.find(key);
  return value != nullptr ? value->string() : nullptr;
}

std::optional<std::filesystem::path> path_of(const plist_util::Dictionary& fields, std::string_view key) {
  const std::string* text = text_of(fields, key);
  // Absent and empty stay apart: a key with an empty text gives a path that is present but empty.
  if (text == nullptr) return std::nullopt;
  return std::filesystem::path(*text);
}

}  // namespace

std::vector<Image> attached_images(const plist_util::Value& listing) {
  std::vector<Image> images;
  const plist_util::Dictionary* top = listing.dict();
  const plist_util::Value* listed = top != nullptr ? top->find("images") : nullptr;
  const auto* list = listed != nullptr ? listed->get_if<plist_util::Array>() : nullptr;
  if (list == nullptr) return images;
  for (const plist_util::Value& element : *list) {
    const plist_util::Dictionary* fields = element.dict();
    if (fields == nullptr) continue;
    Image image;
    image.path = path_of(*fields, "image-path");
    if (const plist_util::Value* writeable = fields->find("writeable")) {
      // Three answers stay apart: true, false, and an empty optional when the key is missing or
      // holds no boolean.
      if (const bool* flag = writeable->get_if<bool>()) image.writable = *flag;
    }
    const plist_util::Value* entities = fields->find("system-entities");
    if (const auto* entity_list = entities != nullptr ? entities->get_if<plist_util::Array>() : nullptr) {
      for (const plist_util::Value& entity : *entity_list) {
        const plist_util::Dictionary* entity_fields = entity.dict();
        if (entity_fields == nullptr) continue;
        Volume volume;
        if (const std::string* dev_entry = text_of(*entity_fields, "dev-entry")) volume.dev_entry = *dev_entry;
        volume.mount_point = path_of(*entity_fields, "mount-point");
        // An entity with neither field still gets its Volume, so an unmounted one is kept.
        image.volumes.push_back(std::move(volume));
      }
    }
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace liftcore::image_listing
