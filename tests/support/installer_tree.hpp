// The whole tree under an installer test's folder (state root, registration,
// staged files), for the crash matrices, with its transaction folders told
// apart by what they are: a transaction's name is random, so the folders
// that were there before the operation are compared as "<earlier-N>" (in name
// order), and the operation's own committed folder, which an install or a
// restore keeps as its backup, as "<T>". The operation's other folders are
// the differences every matrix names and takes out: a preparation that never
// committed (no state file, kept by design), one rolled back (kept with its
// copies), one still pending, or an uninstall's committed folder whose
// removal stopped. Names and texts of the test's folder and of transactions
// are normalised in every file's contents.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_text.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_state.hpp"

namespace banklift_test {

struct InstallerTree {
  TreeState tree;
  // The state texts of the operation's folders taken out ("" for none).
  std::vector<std::string> others;
  // Hidden temporaries of the durable writer, anywhere: their paths in
  // `tree`, or in a folder taken out.
  std::vector<std::string> temporaries;
};

// One file as comparable text: its mode, owner and bytes, or "absent".
inline std::string describe_file(std::string_view label, const std::filesystem::path& path) {
  std::ostringstream out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out << label << ": absent\n";
  } else {
    out << label << ": mode " << std::oct << (st.st_mode & 07777) << std::dec << " owner " << st.st_uid << ":"
        << st.st_gid << " bytes " << read_file(path) << "\n";
  }
  return out.str();
}

// Everything an installer operation may change outside its transaction
// folders, as comparable text: the registration and the ownership receipt
// whole, and each entry of the voice tree with its mode, owner, kind and a
// file's SHA-256.
inline std::string capture_installed(const std::filesystem::path& state_root, const std::filesystem::path& registration) {
  std::ostringstream out;
  out << describe_file("registration", registration) << describe_file("receipt", state_root / "owned.plist");
  const std::filesystem::path voice = state_root / "Voice";
  auto entries = liftcore::util::walk_sorted(voice);
  if (!entries) return out.str() + "voice: " + entries.error().text() + "\n";
  for (const std::filesystem::path& entry : *entries) {
    struct stat st {};
    ::lstat(entry.c_str(), &st);
    out << "voice/" << liftcore::util::relative_string(entry, voice) << " mode " << std::oct << (st.st_mode & 07777)
        << std::dec << " owner " << st.st_uid << ":" << st.st_gid;
    if (S_ISREG(st.st_mode)) out << " bytes " << liftcore::util::sha256_hex(read_file(entry));
    if (S_ISDIR(st.st_mode)) out << " folder";
    out << "\n";
  }
  return out.str();
}

// `earlier`: the transaction folders' names from before the operation;
// `keeps_committed`: whether the operation keeps its committed folder.
inline InstallerTree installer_tree(const std::filesystem::path& base, const std::set<std::string>& earlier,
                                    bool keeps_committed) {
  const Normalise base_text = replacing_base(base);
  TreeState all = tree_state(base, [&](std::string text) { return without_transaction_names(base_text(text)); });
  InstallerTree out;
  const auto add_temporaries = [&](const TreeState& tree) {
    for (const auto& [path, what] : tree) {
      if (durable_temporary(path)) out.temporaries.push_back(path);
    }
  };
  const std::string prefix = "state/transactions/";
  std::set<std::string> names;
  for (const auto& [path, what] : all) {
    if (path.starts_with(prefix)) names.insert(path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size()));
  }
  int earlier_index = 0;
  for (const std::string& name : names) {
    const std::string folder = prefix + name;
    TreeState taken = take_subtree(all, folder);
    std::string label;
    std::string state;
    if (earlier.contains(name)) {
      label = "<earlier-" + std::to_string(earlier_index++) + ">";
    } else {
      const std::filesystem::path state_file = base / folder / "state";
      state = std::filesystem::exists(state_file) ? liftcore::util::py_strip(read_file(state_file)) : "";
      if (state == "committed" && keeps_committed) label = "<T>";
    }
    if (label.empty()) {
      out.others.push_back(state);
      add_temporaries(taken);
      continue;
    }
    for (auto& [path, what] : taken) all[prefix + label + path.substr(folder.size())] = what;
  }
  add_temporaries(all);
  out.tree = std::move(all);
  return out;
}

// The tree without the durable writer's temporaries: what a run that died
// may leave before the next installer run.
inline TreeState without_temporaries(InstallerTree found) {
  for (const std::string& path : found.temporaries) found.tree.erase(path);
  return std::move(found.tree);
}

// What an installer run leaves once it has ended: exactly `expected` but for
// the operation's own folders that did not become its backup (never one still
// pending), and no hidden temporary anywhere.
inline void expect_ended_tree(const InstallerTree& found, const TreeState& expected, bool keeps_committed) {
  EXPECT_EQ(tree_difference(expected, found.tree), "");
  EXPECT_EQ(found.temporaries, std::vector<std::string>());
  for (const std::string& state : found.others) {
    EXPECT_TRUE(state == "" || state == "rolled-back" || (state == "committed" && !keeps_committed))
        << "a transaction folder left in state \"" << state << "\"";
  }
}

}  // namespace banklift_test
