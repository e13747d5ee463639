// The privileged installer's readers of the files it keeps: any bytes as the
// ownership receipt, as the registration document and as a transaction
// journal. A refusal or a value, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/install/system_install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace liftcore;
  namespace si = system_install;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  if (auto receipt = si::receipt_from_bytes(bytes)) {
    for (const auto& [id, entry] : *receipt) {
      if (const plist_util::Dictionary* fields = entry.dict()) {
        (void)fields->find("files");
        (void)fields->find("registration");
      }
    }
    (void)plist_util::to_xml(plist_util::Value(*receipt));
  }
  if (auto document = si::read_document(bytes)) (void)plist_util::to_xml(*document);

  if (auto journal = json_util::parse(bytes, json_util::Duplicates::KeepFirstPlace)) {
    (void)si::journal_flag(*journal, "plist_existed");
    if ((si::journal_mode(*journal, "plist_mode") & ~07777u) != 0) __builtin_trap();
    (void)si::journal_owner(*journal, "plist_owner");
    const bool safe = si::check_recovery_journal(*journal).has_value();
    for (const json_util::Value& move : si::journal_moves(*journal)) {
      const std::string source = si::move_path(move, 0);
      if (safe && (source.starts_with("/") || source == "..")) __builtin_trap();
      (void)si::move_path(move, 1);
      if (move.is_array() && move.size() > 2) (void)plist_util::json_to_plist(move[2]);
    }
  }
  return 0;
}
