// Test media from C++: runs the generator tests/fixtures/make_media.py with a
// JSON description (its format is documented at the top of that file) and
// runs external tools such as the real `unshield` on what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "support/temp_dir.hpp"

namespace banklift_test {

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program found on the search path (or given with a "/") with
// explicit arguments; a program that cannot be started gives code -1.
inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                        std::optional<std::filesystem::path> cwd = std::nullopt) {
  const auto path = liftcore::util::which(program);
  if (!path) return ToolRun{-1, "", program + " not found"};
  liftcore::util::Command command{*path, args, std::nullopt, std::move(cwd)};
  auto outcome = liftcore::util::run_with_timeout(command, std::chrono::seconds(600));
  if (!outcome) return ToolRun{-1, "", outcome.error().text()};
  const auto* finished = std::get_if<liftcore::util::Finished>(&*outcome);
  if (finished == nullptr) return ToolRun{-1, "", program + " timed out"};
  return ToolRun{liftcore::util::exit_code(finished->wait_status), finished->stdout_bytes,
                 finished->stderr_bytes};
}

// Writes the media described at `out` and returns the generator's summary
// (for cabinet sets: "files" and "listing" with each member's "name",
// "size", "group", "extracted", "sha256").
inline nlohmann::json make_media(const nlohmann::json& description, const std::filesystem::path& out) {
  TempDir scratch;
  const auto description_file = scratch / "description.json";
  write_file(description_file, description.dump());
  const ToolRun run = run_tool(BANKLIFT_PYTHON, {std::string(BANKLIFT_FIXTURE_DIR) + "/make_media.py", "--out",
                                           out.string(), description_file.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  if (run.code != 0) return nlohmann::json::object();
  return nlohmann::json::parse(run.out);
}

// Writes one layer of a Windows updater at `out` with the generator
// tests/fixtures/updater_fixtures.py: `kind` is "cab", "setup", "zip" or
// "compound", and `layout` is described at the top of that file.
inline std::filesystem::path updater_layer(const std::string& kind, const nlohmann::json& layout,
                                           const std::filesystem::path& out) {
  TempDir scratch;
  const auto layout_file = scratch / "layout.json";
  write_file(layout_file, layout.dump());
  const ToolRun run = run_tool(BANKLIFT_PYTHON, {std::string(BANKLIFT_FIXTURE_DIR) + "/updater_fixtures.py", kind,
                                                 layout_file.string(), out.string()});
  EXPECT_EQ(run.code, 0) << run.err << "\n" << layout.dump().substr(0, 2000);
  return out;
}

struct VoiceBank {
  std::string id;
  std::string name;
};

// The description of an installer folder whose cabinets hold a licence, the
// registration script naming the banks and each bank's voice files (a
// database, its index and its descriptor), for `make_media`.
inline nlohmann::json voice_installer(const std::vector<VoiceBank>& banks) {
  using nlohmann::json;
  json script = json::array();
  json voice = json::array();
  for (const VoiceBank& bank : banks) {
    script.push_back({{"id", bank.id}, {"name", bank.name}});
    voice.push_back({{"path", bank.name + "\\v.ddb"}, {"random", 4000}, {"seed", bank.name}});
    voice.push_back({{"path", bank.name + "\\v.ddi"}, {"random", 200}, {"seed", bank.name + "i"}});
    voice.push_back({{"path", bank.name + "\\v.vvd"}, {"vvd", {{"id", bank.id}, {"name", bank.name}}}});
  }
  json groups = json::array();
  groups.push_back({{"name", "Licence"}, {"files", json::array({{{"path", "License.txt"}, {"text", "licence"}}})}});
  groups.push_back({{"name", "Script"}, {"files", json::array({{{"path", "setup.inx"}, {"inx", {{"banks", script}}}}})}});
  groups.push_back({{"name", "Voice"}, {"files", voice}});
  return {{"kind", "installer"}, {"cabinets", {{"groups", groups}}}};
}

// An ISO image of a folder, as the generator makes them (Rock Ridge and
// Joliet names); false when xorriso fails.
inline bool make_iso(const std::filesystem::path& folder, const std::filesystem::path& iso) {
  const ToolRun run = run_tool("xorriso", {"-as", "mkisofs", "-R", "-J", "-quiet", "-o", iso.string(), folder.string()});
  EXPECT_EQ(run.code, 0) << run.err;
  return run.code == 0;
}

}  // namespace banklift_test
