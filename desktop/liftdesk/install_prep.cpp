#include "desktop/liftdesk/install_prep.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "build_config.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/components/date_helper.hpp"
#include "liftcore/components/legacy_extract.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcore/records/types.hpp"

namespace liftdesk {

namespace fs = std::filesystem;
namespace dates = liftcore::dates;
namespace plist = liftcore::plist_util;
using liftcore::Result;
using liftcore::json_util::Value;

namespace {

constexpr std::string_view OWNED_RECEIPT = "owned.plist";

// The check manifest as text, under the bound the installer reads it with.
Result<std::string> read_manifest_text(const fs::path& path) {
  auto bytes = liftcore::util::read_regular(path, /*follow_links=*/true, liftcore::types::MAX_CHECK_MANIFEST_BYTES,
                                            liftcore::types::MANIFEST_TOO_LARGE);
  if (!bytes) return liftcore::fail(bytes.error());
  if (auto utf8 = liftcore::util::require_utf8(*bytes); !utf8) return liftcore::fail(utf8.error());
  return bytes;
}

// The "component_id" texts of the manifest's "banks", in order, repeats
// kept; nothing else of the manifest is looked at here.
std::vector<std::string> manifest_component_ids(const Value& manifest) {
  std::vector<std::string> ids;
  if (!manifest.is_object()) return ids;
  const auto banks = manifest.find("banks");
  if (banks == manifest.end() || !banks->is_array()) return ids;
  for (const Value& bank : *banks) {
    if (!bank.is_object()) continue;
    const auto id = bank.find("component_id");
    if (id != bank.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// Whether the helper can make a date token right now; the reason it cannot
// is deliberately not kept: the page only sends the user to replace it.
bool helper_usable(const fs::path& helper, std::string_view macos_version, const dates::HelperDigests& digests) {
  auto digest = dates::validate_helper_with(helper, digests);
  if (!digest) return false;
  if (liftcore::date_helper::requires_native_helper(macos_version) && !dates::is_native_helper_with(*digest, digests)) {
    return false;
  }
  return dates::encode_install_date_with(dates::local_today(), helper, digests).has_value();
}

// The registration's component records; none when it cannot be used.
plist::Dictionary current_records(const fs::path& registration) {
  auto root = dates::read_registration(registration);
  if (!root) return {};
  auto records = dates::components(*root);
  if (!records) return {};
  return **records;
}

}  // namespace

Reply prepare_install_with(std::string_view manifest, const fs::path& registration, const fs::path& helper,
                           std::string_view macos_version, const dates::HelperDigests& digests) {
  auto text = read_manifest_text(fs::path(manifest));
  if (!text) return std::unexpected(error_text(text.error()));
  auto parsed = liftcore::json_util::parse(*text, liftcore::json_util::Duplicates::KeepFirstPlace);
  if (!parsed) return std::unexpected(error_text(parsed.error()));
  auto needed = liftcore::date_helper::needs_date_helper(manifest_component_ids(*parsed), registration);
  if (!needed) return std::unexpected(error_text(needed.error()));

  const bool ready = !*needed || helper_usable(helper, macos_version, digests);
  Value reply = Value::object();
  reply["ok"] = ready;
  if (!ready) reply["reason"] = NEED_DATE_HELPER;
  reply["helper"] = liftcore::util::path_string(helper);
  return reply;
}

Reply prepare_install(std::string_view manifest, std::string_view macos_version) {
  auto helper = liftcore::legacy_extract::date_helper_path();
  if (!helper) return std::unexpected(error_text(helper.error()));
  return prepare_install_with(manifest, fs::path(liftcore::build_config::SYSTEM_REGISTRATION), *helper,
                              macos_version, dates::official_helper_digests());
}

Value helper_state_with(const fs::path& helper, std::string_view macos_version, const dates::HelperDigests& digests) {
  Value reply = Value::object();
  reply["state"] = liftcore::date_helper::helper_status_with(helper, macos_version, digests);
  reply["native_required"] = liftcore::date_helper::requires_native_helper(macos_version);
  reply["macos_version"] = macos_version;
  return reply;
}

Value helper_state(std::string_view macos_version) {
  // Without a home folder there is no helper of the user's.
  const auto helper = liftcore::legacy_extract::date_helper_path();
  return helper_state_with(helper ? *helper : fs::path(), macos_version, dates::official_helper_digests());
}

Reply owned_entries_with(const fs::path& state_root, const fs::path& registration) {
  const fs::path receipt_path = state_root / OWNED_RECEIPT;
  Value reply = Value::object();
  if (!liftcore::util::is_regular_following(receipt_path)) return reply;
  auto receipt = plist::read_file(receipt_path, dates::MAX_OWNED_RECEIPT_BYTES, plist::TOO_LARGE);
  if (!receipt) return std::unexpected(error_text(receipt.error()));
  const plist::Dictionary* owned = receipt->dict();
  if (owned == nullptr) return reply;

  const plist::Dictionary records = current_records(registration);
  for (const auto& [id, entry] : *owned) {
    const plist::Dictionary* fields = entry.dict();
    const plist::Value* name = fields != nullptr ? fields->find("name") : nullptr;
    const plist::Value* written = fields != nullptr ? fields->find("registration") : nullptr;
    const plist::Value* current = records.find(id);
    Value member = Value::object();
    member["name"] = name != nullptr && name->string() != nullptr ? *name->string() : id;
    member["registered"] = written != nullptr && current != nullptr && plist::deep_equal(*written, *current);
    liftcore::json_util::append_member(reply, id, std::move(member));
  }
  return reply;
}

Reply owned_entries() {
  return owned_entries_with(fs::path(liftcore::build_config::STATE_ROOT),
                            fs::path(liftcore::build_config::SYSTEM_REGISTRATION));
}

}  // namespace liftdesk
