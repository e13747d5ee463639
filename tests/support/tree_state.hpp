// The whole tree under a test's folder as comparable values: every file,
// folder and link, hidden ones included, each with its kind, permission bits,
// owner and contents (a file's size and SHA-256, a link's target). The crash
// matrices compare what a run left with what it should leave, so that a
// stray file anywhere fails them, not only one in a place they chose to
// look; a difference they expect, they take out by name first.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "support/temp_dir.hpp"

namespace banklift_test {

// Relative path ("/"-separated) -> what is there.
using TreeState = std::map<std::string, std::string>;

// Rewrites a file's contents or a link's target before it is described, or
// a path: texts that differ from run to run (random names, the test's own
// folder).
using Normalise = std::function<std::string(std::string)>;

// Every entry below `base` (not `base` itself), links not followed; contents
// rewritten by `normalise`, paths as they are.
inline TreeState tree_state(const std::filesystem::path& base, const Normalise& normalise = {}) {
  const auto normal = [&](std::string text) { return normalise ? normalise(std::move(text)) : text; };
  TreeState tree;
  auto walk = liftcore::util::walk_sorted(base);
  if (!walk) {
    tree["(walk)"] = walk.error().text();
    return tree;
  }
  for (const std::filesystem::path& entry : *walk) {
    struct stat st {};
    std::ostringstream what;
    if (::lstat(entry.c_str(), &st) != 0) {
      what << "vanished";
    } else {
      what << (S_ISDIR(st.st_mode) ? "folder" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other")
           << " mode " << std::oct << (st.st_mode & 07777) << std::dec << " owner " << st.st_uid << ":" << st.st_gid;
      if (S_ISREG(st.st_mode)) {
        const std::string bytes = normal(read_file(entry));
        what << " size " << bytes.size() << " sha256 " << liftcore::util::sha256_hex(bytes);
      } else if (S_ISLNK(st.st_mode)) {
        what << " -> " << normal(std::filesystem::read_symlink(entry).string());
      }
    }
    tree[liftcore::util::relative_string(entry, base)] = what.str();
  }
  return tree;
}

// The same tree with every path rewritten by `rename`.
inline TreeState renamed(const TreeState& tree, const Normalise& rename) {
  TreeState out;
  for (const auto& [path, what] : tree) out[rename(path)] = what;
  return out;
}

// The entries at and below `folder` (a relative path), taken out of `tree`.
inline TreeState take_subtree(TreeState& tree, std::string_view folder) {
  TreeState taken;
  const std::string below = std::string(folder) + "/";
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first == folder || it->first.starts_with(below)) {
      taken.insert(*it);
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// The entries whose relative path `matches`, taken out of `tree`.
inline TreeState take_matching(TreeState& tree, const std::function<bool(const std::string&)>& matches) {
  TreeState taken;
  for (auto it = tree.begin(); it != tree.end();) {
    if (matches(it->first)) {
      taken.insert(*it);
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

// The entries that differ, one a line: "- path: what" only expected, "+ path:
// what" only found, "~ path: expected => found"; empty when the trees agree.
inline std::string tree_difference(const TreeState& expected, const TreeState& found) {
  std::ostringstream out;
  for (const auto& [path, what] : expected) {
    const auto it = found.find(path);
    if (it == found.end()) {
      out << "- " << path << ": " << what << "\n";
    } else if (it->second != what) {
      out << "~ " << path << ": " << what << " => " << it->second << "\n";
    }
  }
  for (const auto& [path, what] : found) {
    if (!expected.contains(path)) out << "+ " << path << ": " << what << "\n";
  }
  return out.str();
}

// Whether a path's last component has the form of a hidden temporary file of
// the durable writer: "." + name + "-" + six letters or digits.
inline bool durable_temporary(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name.size() < 9 || name.front() != '.' || name[name.size() - 7] != '-') return false;
  for (const char c : name.substr(name.size() - 6)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Every run of exactly 32 lower-case hexadecimal digits (a transaction's
// name) becomes "<T>".
inline std::string without_transaction_names(const std::string& text) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i;
    while (end < text.size() && hex(text[end])) ++end;
    const bool word_start = i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1]));
    const bool word_end = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
    if (end - i == 32 && word_start && word_end) {
      out += "<T>";
      i = end;
    } else if (end > i) {
      out.append(text, i, end - i);
      i = end;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// The test folder's own path, written anywhere in a name or text, as "<BASE>".
inline Normalise replacing_base(const std::filesystem::path& base) {
  return [text = base.string()](std::string in) {
    for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at)) {
      in.replace(at, text.size(), "<BASE>");
    }
    return in;
  };
}

}  // namespace banklift_test
