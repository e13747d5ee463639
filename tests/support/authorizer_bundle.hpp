// Authorizer application bundles for tests: the Info.plist the scan reads,
// one program file, and a seal for the codesign stand-in with a given team.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "liftcore/base/plist_util.hpp"
#include "liftcore/components/authorizer.hpp"
#include "support/media.hpp"
#include "support/temp_dir.hpp"

namespace banklift_test {

// An Authorizer bundle sealed for the codesign stand-in with the given team.
inline void sealed_authorizer(const std::filesystem::path& app, const std::string& version, const std::string& team) {
  liftcore::plist_util::Dictionary info;
  info.set("CFBundleIdentifier", std::string(liftcore::authorizer::BUNDLE_IDENTIFIER));
  info.set("CFBundleShortVersionString", version);
  info.set("CFBundleVersion", "b" + version);
  auto xml = liftcore::plist_util::to_xml(liftcore::plist_util::Value(std::move(info)));
  ASSERT_TRUE(xml.has_value());
  write_file(app / "Contents" / "Info.plist", *xml);
  write_file(app / "Contents" / "MacOS" / "VOCALOID Authorizer", "program " + version);
  auto sealed =
      run_tool(BANKLIFT_PYTHON, {std::string(BANKLIFT_FIXTURE_DIR) + "/seal_bundle.py", app.string(), "--team", team});
  ASSERT_EQ(sealed.code, 0) << sealed.err;
}

}  // namespace banklift_test
