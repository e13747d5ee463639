#include "liftcore/media/provenance.hpp"

#include "liftcore/records/embedded.hpp"

namespace liftcore::provenance {
namespace {

using json_util::Value;

bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case Value::value_t::string:  // nlohmann's empty() is false for every string
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
    default:
      return false;
  }
}

Value observed_voices(const std::vector<types::CheckedBank>& banks) {
  Value voices = Value::object();
  for (const types::CheckedBank& bank : banks) {
    // The payload map is keyed by the lower-cased names with the last listed
    // file winning; key order does not matter to the comparison.
    voices[bank.component_id] = types::fingerprints_to_value(bank.payload_map());
  }
  return voices;
}

}  // namespace

std::vector<Value> reference_packages() {
  const auto text = embedded::find("reference_packages.json");
  if (!text) return {};
  const auto parsed = json_util::parse(*text, json_util::Duplicates::KeepFirstPlace);
  if (!parsed || !parsed->is_object()) return {};
  const auto packages = parsed->find("packages");
  if (packages == parsed->end() || !packages->is_array()) return {};
  return std::vector<Value>(packages->begin(), packages->end());
}

std::string classify_source(const std::vector<types::CheckedBank>& banks,
                            const types::RecordedFingerprints& installer_files,
                            const std::optional<std::vector<Value>>& references) {
  const std::vector<Value> packages = references ? *references : reference_packages();
  const Value voices = observed_voices(banks);
  const Value programs = types::fingerprints_to_value(installer_files);
  for (const Value& package : packages) {
    if (!package.is_object()) continue;
    const auto provenance = package.find("provenance");
    if (provenance == package.end() || !truthy(*provenance)) continue;
    const auto package_voices = package.find("voices");
    const auto package_programs = package.find("installer_files");
    if (package_voices == package.end() || package_programs == package.end()) continue;
    if (json_equal(*package_voices, voices) && json_equal(*package_programs, programs)) {
      return std::string(SOURCE_MATCHED);
    }
  }
  return std::string(SOURCE_UNVERIFIED);
}

}  // namespace liftcore::provenance
