// Generated Kagamine-shaped media for the staging tests: an outer cabinet
// set whose groups "Rin" and "Len" each carry a nested installer with the
// groups "Voice2" (the three voice files) and "DBM2" (licence texts), and a
// catalog text that accepts exactly the generated voice files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/catalog.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace banklift_test::kagamine {

using nlohmann::json;
using liftcore::util::sha256_hex;

inline const std::string RIN_ID = "BEMKBBT6KMZPYEB9";
inline const std::string LEN_ID = "BLLN5G89CTYTPLCB";

// One bank of the medium: its nested installer's files.
struct Bank {
  std::string group;  // outer group, also the voice name
  std::string id;
  std::string stem;   // "rin"
  std::string ddb;
  std::string ddi;
  std::string vvd;    // the descriptor's bytes
  std::vector<std::pair<std::string, std::string>> licences{{"LICENSES_E.txt", "terms"},
                                                            {"LICENSES_J.txt", "kiyaku"}};
  std::vector<json> extra_voice;  // further Voice2 files
  std::string voice_name;         // "" = the group
};

inline std::string hex_of(std::string_view bytes) {
  return liftcore::util::hex_lower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string make_vvd(const std::string& id, const std::string& name) {
  banklift_test::TempDir dir;
  banklift_test::make_media({{"kind", "vvd"}, {"id", id}, {"name", name}}, dir / "x.vvd");
  return banklift_test::read_file(dir / "x.vvd");
}

inline Bank bank(const std::string& group, const std::string& id, const std::string& name_in_vvd = "") {
  Bank b;
  b.group = group;
  b.id = id;
  b.stem = liftcore::util::unicode_lower(group);
  b.ddb = std::string(9000, group[0]);
  b.ddi = group + " index";
  b.voice_name = name_in_vvd;
  b.vvd = make_vvd(id, name_in_vvd.empty() ? group : name_in_vvd);
  return b;
}

inline json nested_file(const Bank& b) {
  json voice = json::array({{{"path", b.stem + ".ddb"}, {"text", b.ddb}},
                            {{"path", b.stem + ".ddi"}, {"text", b.ddi}, {"compressed", false}},
                            {{"path", b.stem + ".vvd"}, {"hex", hex_of(b.vvd)}}});
  for (const json& f : b.extra_voice) voice.push_back(f);
  json licences = json::array({{{"path", "readme.txt"}, {"text", "not a licence"}}});
  for (const auto& [path, text] : b.licences) licences.push_back({{"path", path}, {"text", text}});
  return {{"path", b.group},
          {"cabinet", {{"groups", json::array({{{"name", "Voice2"}, {"files", voice}},
                                               {{"name", "DBM2"}, {"files", licences}}})}}}};
}

inline json medium(const std::vector<Bank>& banks, std::vector<json> extra_groups = {}) {
  json groups = json::array({{{"name", "Program"}, {"files", json::array({{{"path", "tool.exe"}, {"text", "MZ"}}})}}});
  for (const Bank& b : banks) groups.push_back({{"name", b.group}, {"files", json::array({nested_file(b)})}});
  for (json& g : extra_groups) groups.push_back(std::move(g));
  return {{"kind", "installer"}, {"disks", true}, {"setup_bmp", true}, {"cabinets", {{"groups", groups}}}};
}

// The built-in catalog with the test banks' payloads as its accepted ones.
inline std::string catalog_for(const std::vector<Bank>& banks, const std::string& profile) {
  json catalog = json::parse(liftcore::catalog::builtin_catalog_text());
  for (const Bank& b : banks) {
    json files = json::object();
    for (const auto& [suffix, bytes] : {std::pair{".ddb", b.ddb}, {".ddi", b.ddi}, {".vvd", b.vvd}}) {
      files[b.stem + suffix] = {{"size", bytes.size()}, {"sha256", sha256_hex(bytes)}};
    }
    catalog["components"][b.id]["accepted_payloads"] = json::array({{{"profile", profile}, {"files", files}}});
  }
  return catalog.dump();
}

}  // namespace banklift_test::kagamine
