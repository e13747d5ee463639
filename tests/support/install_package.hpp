// A checked package as the privileged install receives it, built directly on
// disk: a batch folder with one sub-folder of staged files per bank (voice
// files, extras, "registration.inx"), and a "manifest.json" written by the
// manifest writer with the real sizes and digests. Beside it a private state
// root, a registration in its own "Preferences" folder, a catalog that knows
// the banks, and a comparable capture of everything an operation may change.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/records/catalog.hpp"
#include "liftcore/records/types.hpp"
#include "liftcore/install/system_install.hpp"
#include "support/media.hpp"
#include "support/installer_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

namespace banklift_test {

namespace fs = std::filesystem;

inline constexpr const char* RIN = "BEMKBBT6KMZPYEB9";
inline constexpr const char* ANN = "BDEN8AP2FLTKTDBA";
inline constexpr const char* SCRIPT_KEY = "0123456789ABCDEF0123456789abcdef";
inline constexpr const char* FIXED_TOKEN = "FIXEDT0KEN000001";

// A descriptor's stored form: every byte but CR and LF XOR-ed with 0x1A.
inline std::string vvd_bytes(std::string_view id, std::string_view name) {
  std::string plain;
  for (auto [key, value] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"VOICENAME", name}, {"VOICEIDSTR", id}, {"FORMAT", "2.0.0.0"}, {"ID", "VOCALOID:VIRTUAL:VOICE"}}) {
    plain += "\"" + std::string(key) + "\":=:\"" + std::string(value) + "\"\r\n";
  }
  for (char& c : plain) {
    if (c != '\n' && c != '\r') c = static_cast<char>(static_cast<unsigned char>(c) ^ 0x1A);
  }
  return plain;
}

// The compiled registration script the generator writes for one bank; made
// once per bank and process.
inline std::string inx_bytes(const std::string& id, const std::string& name) {
  static std::map<std::string, std::string> made;
  auto& bytes = made[id + "/" + name];
  if (bytes.empty()) {
    TempDir dir;
    nlohmann::json description{{"kind", "inx"}, {"banks", {{{"id", id}, {"name", name}}}}};
    make_media(description, dir / "setup.inx");
    bytes = read_file(dir / "setup.inx");
  }
  return bytes;
}

inline std::string bmp_bytes(std::size_t size = 64) {
  std::string bytes = "BM";
  bytes.resize(size, '\x11');
  return bytes;
}

struct BankSpec {
  std::string id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // voice files: name, bytes
  std::vector<std::pair<std::string, std::string>> extras;
  std::string script;
  bool with_script = true;
  bool in_catalog = true;
  bool verified = true;  // the catalog accepts exactly these voice files

  static BankSpec make(const std::string& id, const std::string& name, std::size_t ddb_size = 4096) {
    BankSpec bank{id, name, {}, {}, inx_bytes(id, name)};
    std::string ddb(ddb_size, '\0');
    for (std::size_t i = 0; i < ddb.size(); ++i) ddb[i] = static_cast<char>((i * 131 + id[0]) & 0xff);
    bank.files = {{name + ".ddb", ddb}, {name + ".ddi", "index of " + name}, {name + ".vvd", vvd_bytes(id, name)}};
    return bank;
  }
};

inline liftcore::types::CheckedFile checked(const std::string& name, const std::string& bytes) {
  return {name, bytes.size(), liftcore::util::sha256_hex(bytes)};
}

class InstallPackage {
 public:
  std::vector<BankSpec> banks;
  std::string integrity = "passed";
  // Applied to the manifest's JSON before it is written.
  std::function<void(nlohmann::ordered_json&)> edit_manifest;

  InstallPackage() {
    fs::create_directories(dir_ / "Preferences");
    fs::create_directories(batch());
  }

  fs::path base() const { return dir_.path(); }
  fs::path root() const { return dir_ / "state"; }
  fs::path registration() const { return dir_ / "Preferences" / "com.yamaha.VOCALOID5.plist"; }
  fs::path batch() const { return dir_ / "batch"; }
  fs::path manifest() const { return batch() / "manifest.json"; }

  liftcore::system_install::Installer installer() const {
    auto made = liftcore::system_install::Installer::create(root(), registration());
    if (!made) std::abort();
    return *made;
  }

  // Writes the staged folders and the manifest for the banks as they stand.
  void write() const {
    liftcore::json_util::Value object = liftcore::json_util::Value::object();
    object["integrity"] = integrity;
    std::vector<liftcore::types::CheckedBank> checked_banks;
    for (const BankSpec& bank_desc : banks) {
      liftcore::types::CheckedBank bank;
      bank.name = bank_desc.name;
      bank.component_id = bank_desc.id;
      bank.status = "verified-version";
      for (const auto& [name, bytes] : bank_desc.files) {
        write_file(batch() / bank_desc.id / name, bytes);
        bank.files.push_back(checked(name, bytes));
      }
      if (!bank_desc.extras.empty()) {
        bank.extras.emplace();
        for (const auto& [name, bytes] : bank_desc.extras) {
          write_file(batch() / bank_desc.id / name, bytes);
          bank.extras->push_back(checked(name, bytes));
        }
      }
      if (bank_desc.with_script) {
        write_file(batch() / bank_desc.id / "registration.inx", bank_desc.script);
        bank.registration_script =
            liftcore::types::ScriptMeta{bank_desc.script.size(), liftcore::util::sha256_hex(bank_desc.script)};
        bank.date_evidence = "installscript-static-write-sequence";
      }
      checked_banks.push_back(std::move(bank));
    }
    liftcore::types::write_banks(object, checked_banks);
    if (edit_manifest) edit_manifest(object);
    write_file(manifest(), object.dump());
  }

  // A catalog that knows every bank of the package (unless told otherwise).
  std::string catalog_text() const {
    nlohmann::ordered_json components = nlohmann::ordered_json::object();
    for (const BankSpec& bank_desc : banks) {
      if (!bank_desc.in_catalog) continue;
      nlohmann::ordered_json component{{"BankName", bank_desc.name},
                                       {"Name", "VOCALOID2 Voice DB (" + bank_desc.name + ")"},
                                       {"DRP", "050013"},
                                       {"verification", "installer-payload-verified"}};
      nlohmann::ordered_json payloads = nlohmann::ordered_json::array();
      if (bank_desc.verified) {
        nlohmann::ordered_json files = nlohmann::ordered_json::object();
        for (const auto& [name, bytes] : bank_desc.files) {
          std::string lower = name;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          files[lower] = {{"size", bytes.size()}, {"sha256", liftcore::util::sha256_hex(bytes)}};
        }
        payloads.push_back({{"profile", "test"}, {"files", files}});
      }
      component["accepted_payloads"] = payloads;
      components[bank_desc.id] = component;
    }
    return nlohmann::ordered_json{{"schema_version", 1}, {"components", components}}.dump();
  }

  liftcore::catalog::Catalog catalog() const {
    auto loaded = liftcore::catalog::load_catalog_with(catalog_text());
    if (!loaded) {
      ADD_FAILURE() << loaded.error().text();
      return {};
    }
    return *loaded;
  }

  // Installs with a fixed date encoder (or the one given) and no helper.
  liftcore::Result<liftcore::json_util::Value> install(
      const liftcore::system_install::Installer& installer, bool confirm_unlisted = false,
      std::optional<liftcore::dates::DateEncoder> encoder = fixed_encoder(),
      std::optional<fs::path> helper = std::nullopt,
      const liftcore::dates::HelperDigests& digests = {}) const {
    return installer.install_with(manifest(), helper, confirm_unlisted, encoder, catalog(), digests);
  }

  static liftcore::dates::DateEncoder fixed_encoder() {
    return [](std::chrono::year_month_day) -> liftcore::Result<std::string> { return std::string(FIXED_TOKEN); };
  }

  // Everything an operation may change outside its transaction folders, as
  // comparable text; transaction names are replaced by "<T>".
  std::string capture() const {
    std::string text = without_transaction_names(capture_installed(root(), registration()));
    const std::string base_text = base().string();
    for (std::size_t at = text.find(base_text); at != std::string::npos; at = text.find(base_text, at)) {
      text.replace(at, base_text.size(), "<BASE>");
    }
    return text;
  }

  // The transaction folders under the state root.
  std::vector<fs::path> transactions() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / "transactions", ec)) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  TempDir dir_;
};

// The registration record of a component as the file holds it.
inline liftcore::plist_util::Value read_record(const fs::path& registration, const std::string& id) {
  auto root = liftcore::plist_util::from_bytes(read_file(registration));
  if (!root || !root->dict()) return {};
  const auto* voice = root->dict()->find("Voice");
  if (!voice || !voice->dict()) return {};
  const auto* components = voice->dict()->find("Components");
  if (!components || !components->dict()) return {};
  const auto* record = components->dict()->find(id);
  return record ? *record : liftcore::plist_util::Value();
}

}  // namespace banklift_test
