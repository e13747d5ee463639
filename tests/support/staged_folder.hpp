// A staging directory as a successful staging run leaves it, written
// directly: voices/<id>/ with the three voice files, licenses/<id>/ with a
// licence text, artwork/<id>/setup.bmp, "install-plan.json", and
// "manifest.json" with the real sizes and digests. Beside it the catalog text and artwork table that accept
// exactly these banks (with a registration "Key", which the built-in catalog
// lacks), so tests reach the success road through the `_with` seams.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/staging/staged_inputs.hpp"
#include "support/install_package.hpp"
#include "support/temp_dir.hpp"

namespace banklift_test {

inline constexpr const char* SANDBOX_KEY = "0123456789abcdef0123456789ABCDEF";

struct StagedBankSpec {
  std::string id;
  std::string name;
  std::string stem;  // voice file base name
};

inline std::vector<StagedBankSpec> two_staged_banks() {
  return {{RIN, "Rin", "rin_act1"}, {"BLLN5G89CTYTPLCB", "Len", "len_act1"}};
}

class StagedFolder {
 public:
  // Writes the staging directory `dir`/"staging" for the banks.
  explicit StagedFolder(const std::filesystem::path& dir, std::vector<StagedBankSpec> banks = two_staged_banks(),
                        std::string profile = "kagamine-act1")
      : dir_(dir / "staging"), banks_(std::move(banks)), profile_(std::move(profile)) {
    manifest_ = nlohmann::ordered_json::object();
    manifest_["schema_version"] = 1;
    manifest_["state"] = "staged-not-installed";
    manifest_["created_at_utc"] = "2026-01-01T00:00:00.000000+00:00";
    manifest_["source"] = "/media/installer";
    manifest_["entrypoint"] = "/media/installer";
    manifest_["entry_sha256"] = nullptr;
    manifest_["source_sha256"] = nullptr;
    manifest_["cabinet_files"] = nlohmann::ordered_json::array();
    manifest_["profile"] = profile_;
    manifest_["banks"] = nlohmann::ordered_json::array();
    for (const StagedBankSpec& bank : banks_) {
      std::string ddb(3000 + bank.name.size(), '\0');
      for (std::size_t i = 0; i < ddb.size(); ++i) ddb[i] = static_cast<char>((i * 131 + bank.id[1]) & 0xff);
      nlohmann::ordered_json record = nlohmann::ordered_json::object();
      record["name"] = bank.name;
      record["component_id"] = bank.id;
      record["vvd_format"] = "2.0.0.0";
      record["files"] = nlohmann::ordered_json::array();
      record["files"].push_back(put("voices/" + bank.id + "/" + bank.stem + ".ddb", ddb));
      record["files"].push_back(put("voices/" + bank.id + "/" + bank.stem + ".ddi", "index of " + bank.name));
      record["files"].push_back(put("voices/" + bank.id + "/" + bank.stem + ".vvd", vvd_bytes(bank.id, bank.name)));
      record["licenses"] = nlohmann::ordered_json::array();
      record["licenses"].push_back(put("licenses/" + bank.id + "/readme.txt", "licence of " + bank.name + "\n"));
      record["artwork"] = put("artwork/" + bank.id + "/setup.bmp", artwork_bytes());
      manifest_["banks"].push_back(std::move(record));
    }
    manifest_["tools"] = {{"unshield", "unshield version 1.5.1"}};
    manifest_["system_modified"] = false;
    manifest_["integrity"] = "outer cabinet and selected inner cabinets tested; voice hashes matched catalog";
    // A finished run writes its install plan before the manifest.
    write_file(dir_ / "install-plan.json", "{\n  \"executable\": false\n}\n");
    write_manifest();
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path manifest_path() const { return dir_ / "manifest.json"; }
  nlohmann::ordered_json& manifest() { return manifest_; }
  const std::vector<StagedBankSpec>& banks() const { return banks_; }
  void write_manifest() const {
    write_file(manifest_path(), liftcore::json_util::to_pretty(manifest_) + "\n");
  }

  static std::string artwork_bytes() { return bmp_bytes(200); }

  // A catalog that accepts every staged bank under the profile; `with_key`
  // gives each component a registration "Key".
  std::string catalog_text(bool with_key = true) const {
    nlohmann::ordered_json components = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < banks_.size(); ++i) {
      const auto& record = manifest_["banks"][i];
      nlohmann::ordered_json files = nlohmann::ordered_json::object();
      for (const auto& file : record["files"]) {
        const std::string path = file["path"];
        files[liftcore::util::basename(path)] = {{"size", file["size"]}, {"sha256", file["sha256"]}};
      }
      nlohmann::ordered_json component = {
          {"BankName", banks_[i].name},
          {"Name", "VOCALOID2 Voice DB (" + banks_[i].name + ")"},
          {"DRP", "05001" + std::to_string(i)},
          {"verification", "installer-payload-verified"},
          {"accepted_payloads", nlohmann::ordered_json::array({{{"profile", profile_}, {"files", files}}})},
      };
      if (with_key) component["Key"] = SANDBOX_KEY;
      components[banks_[i].id] = component;
    }
    nlohmann::ordered_json catalog = {{"schema_version", 1}, {"components", components}};
    return catalog.dump();
  }

  liftcore::catalog::Catalog catalog(bool with_key = true) const {
    auto loaded = liftcore::catalog::load_catalog_with(catalog_text(with_key));
    if (!loaded) std::abort();
    return *loaded;
  }

  liftcore::artwork::ArtworkTable artwork_table() const {
    return {{profile_, {"Disk1/setup.bmp", liftcore::util::sha256_hex(artwork_bytes())}}};
  }

 private:
  nlohmann::ordered_json put(const std::string& relative, const std::string& bytes) {
    write_file(dir_ / relative, bytes);
    return {{"path", relative}, {"size", bytes.size()}, {"sha256", liftcore::util::sha256_hex(bytes)}};
  }

  std::filesystem::path dir_;
  std::vector<StagedBankSpec> banks_;
  std::string profile_;
  nlohmann::ordered_json manifest_;
};

}  // namespace banklift_test
