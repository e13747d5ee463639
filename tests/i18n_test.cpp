/*
 * Checks how a display language is chosen and what the string tables contain. A language tag is
 * matched to a supported code, tags are picked out of the preference command's output, and the
 * locale variables supply a fallback; detect_language_with joins these steps. A small shell script
 * takes the place of the preference command, and a fixture clears and restores the locale
 * variables around the tests that need them. The table tests load the tables through load_strings
 * and hold them against a fixed key list and the English texts, so a changed key or placeholder
 * has to be changed in every language at once.
 */
#include "liftcore/records/i18n.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "liftcore/records/official.hpp"
#include "support/temp_dir.hpp"

namespace liftcore::i18n {
namespace {

using banklift_test::TempDir;
using banklift_test::write_file;

// The copy into a vector lets one comparison cover both the members and their order.
TEST(I18nTest, SupportedLanguagesInOrder) {
  const std::vector<std::string_view> expected = {"zh-CN", "ja", "ko", "en", "es", "pt-BR"};
  EXPECT_EQ(std::vector<std::string_view>(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end()),
            expected);
}

// The tag is cut at the first "-" or "_" and lower-cased, and what is left must equal a known
// language as a whole. So "zh_TW" becomes "zh" and gives "zh-CN", while "eng" stays "eng" and
// matches nothing although it begins with "en". The region has no say: "pt_PT" still gives
// "pt-BR".
TEST(I18nTest, MatchLanguageTakesThePrimarySubtagOnly) {
  // The tag is optional too: no tag at all, an empty tag and one with an empty first part ("-en")
  // each give no match.
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string>>> cases = {
      {"en", "en"},          {"EN-gb", "en"},       {"en_US", "en"},     {"en-", "en"},
      {"en_", "en"},         {"en--x", "en"},       {"zh", "zh-CN"},     {"zh_TW", "zh-CN"},
      {"zh-Hant-TW", "zh-CN"}, {"ZH-hans", "zh-CN"}, {"ja", "ja"},       {"ja-JP", "ja"},
      {"ko-KR", "ko"},       {"es-419", "es"},      {"pt", "pt-BR"},     {"pt_PT", "pt-BR"},
      {"pt-BR", "pt-BR"},    {"eng", std::nullopt}, {"fr-FR", std::nullopt},
      {"", std::nullopt},    {"-en", std::nullopt}, {"zho", std::nullopt}, {std::nullopt, std::nullopt},
      // Unicode lower-casing: KELVIN SIGN lowers to "k".
      {"\u212Ao", "ko"},
  };
  for (const auto& [tag, expected] : cases) {
    // Dereferencing an empty optional is undefined, so the label for the case without a tag is
    // written out.
    EXPECT_EQ(match_language(tag), expected) << (tag ? std::string(*tag) : "<none>");
  }
}

TEST(I18nTest, LanguageTagsAreFoundInPreferenceOutput) {
  // The list mixes quoted items with a bare one, since the finder must not depend on the quotes.
  const std::string output = "(\n    \"de-DE\",\n    \"zh-Hant-TW\",\n    en_GB,\n    \"x\"\n)\n";
  // A single letter such as "x" counts as a tag here; whether a tag is supported is decided later,
  // by the matching.
  EXPECT_EQ(find_language_tags(output),
            (std::vector<std::string>{"de-DE", "zh-Hant-TW", "en_GB", "x"}));
  // A trailing separator is not part of the tag; digits may not start one.
  EXPECT_EQ(find_language_tags("en- 12 pt_ es-419_"),
            (std::vector<std::string>{"en", "pt", "es-419"}));
  EXPECT_TRUE(find_language_tags("( )\n").empty());
  // Non-ASCII letters are not tag letters, even with Unicode properties on.
  EXPECT_EQ(find_language_tags("éja"), (std::vector<std::string>{"ja"}));
  // One byte that is not valid UTF-8 makes the whole text yield nothing, including the "ja" that
  // stands before it.
  EXPECT_TRUE(find_language_tags("ja \xff ko").empty());
  // Equal addresses show that both calls return the same expression object instead of building a
  // new one.
  EXPECT_EQ(&LANGUAGE_TAG_RE(), &LANGUAGE_TAG_RE());
}

// The first supported tag in the output wins, so "de-DE" is passed over for "ja-JP". The locale is
// asked only when there is no output or no tag in it, and "en" is the answer when the source that
// was consulted gives no match.
TEST(I18nTest, DetectLanguageWithPrefersTheOutputThenTheLocale) {
  using Opt = std::optional<std::string>;
  struct Case {
    // No value stands for a command that gave no output, as opposed to one that printed an empty
    // text; both hand the decision to the locale.
    Opt output;
    Opt locale;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"(\n    \"de-DE\",\n    \"ja-JP\"\n)\n", std::nullopt, "ja"},
      {"(\n    \"de-DE\",\n    \"ja-JP\"\n)\n", "ko_KR", "ja"},
      // Tags, none supported: the locale is not consulted.
      {"(\n    \"fr-FR\"\n)\n", "ja_JP", "en"},
      {"(\n    eng\n)\n", "ko_KR", "en"},
      // No tag in the output at all: the locale decides.
      {"(\n)\n", "ko_KR", "ko"},
      {"", "pt_PT", "pt-BR"},
      {std::nullopt, "ko_KR", "ko"},
      {std::nullopt, "zh_TW", "zh-CN"},
      {std::nullopt, "C", "en"},
      {std::nullopt, "de_DE", "en"},
      {std::nullopt, std::nullopt, "en"},
      {"(\n    \"zh-Hant-TW\",\n    \"en-US\"\n)\n", std::nullopt, "zh-CN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_language_with(c.output, c.locale), c.expected)
        << (c.output ? *c.output : "<none>") << " / " << (c.locale ? *c.locale : "<none>");
  }
}

// Sets the three locale variables for one test and puts them back after.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // SetUp saves and clears exactly these names. A further variable read by the lookup has to be
  // added here, or the value set on the machine would leak into the tests.
  static constexpr const char* NAMES[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  void SetUp() override {
    for (const char* name : NAMES) {
      const char* value = std::getenv(name);
      // An unset variable is stored as no value, not as an empty text, so that TearDown can tell
      // the two apart. The text is copied because the pointer from getenv may not outlive a later
      // change to the environment.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
  }
  // googletest also runs this after a failed assertion in the test body, so a failing case does
  // not pass its locale on to later tests.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // The last argument makes setenv overwrite, which is needed because the test may have left a
      // value of its own.
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // A null value removes the variable, while "" sets it to an empty text; the cases below need
  // both.
  static void set(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }

 private:
  // Maps each variable to its value before the test, with no value where it was unset.
  std::map<std::string, std::optional<std::string>> saved_;
};

// The first usable variable wins in the order LC_ALL, LC_MESSAGES, LANG. Unset, empty, "C",
// "POSIX" and invalid UTF-8 values are passed over, and the encoding is cut off the one taken:
// "es_ES.UTF-8@euro" gives "es_ES". The skipping looks at the value before the cut, so "C.UTF-8"
// is taken and gives "C", and ".UTF-8" is taken and gives an empty text instead of moving on to
// LANG.
TEST_F(LocaleEnvironment, LocaleVariablesAreTakenInOrderAndSkippedWhenUnusable) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    // No value means that no variable was usable, which differs from an empty text left over after
    // the cut.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", "C", "ko_KR.UTF-8", "ko_KR"},
      {nullptr, nullptr, nullptr, std::nullopt},
      {"POSIX", nullptr, "ja_JP.eucJP", "ja_JP"},
      {"es_ES.UTF-8@euro", "ja_JP", "ko_KR", "es_ES"},
      {nullptr, "pt_BR", "ko_KR", "pt_BR"},
      // Only the exact "C" is skipped.
      {nullptr, nullptr, "C.UTF-8", "C"},
      {"\xff\xfe", nullptr, "ja_JP.UTF-8", "ja_JP"},
      {".UTF-8", nullptr, "ja_JP", ""},
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.lc_all);
    set("LC_MESSAGES", c.lc_messages);
    set("LANG", c.lang);
    // The message replaces null pointers with "-", since streaming a null C string is undefined.
    EXPECT_EQ(locale_from_environment(), c.expected)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

TEST_F(LocaleEnvironment, DetectLanguageFallsBackToTheLocale) {
  // Without the preference query (as here), the locale decides.
  set("LC_ALL", "");
  set("LC_MESSAGES", "C");
  set("LANG", "ko_KR.UTF-8");
  // LC_ALL is empty and LC_MESSAGES is "C", so both are skipped; LANG is cut to "ko_KR" and its
  // first part matches "ko".
  EXPECT_EQ(detect_language(), "ko");
  set("LANG", "C.UTF-8");
  // The locale is now "C", a value that was found but matches no supported language, hence the
  // default.
  EXPECT_EQ(detect_language(), "en");
  set("LANG", nullptr);
  // LC_ALL and LC_MESSAGES still hold their unusable values from above, so with LANG gone there is
  // no locale at all.
  EXPECT_EQ(detect_language(), "en");
}

// A stand-in for the preference command: prints what the test asks and exits
// with the given status, after checking it was called with the right arguments.
std::filesystem::path preference_script(const TempDir& dir, std::string_view body) {
  auto path = dir / "defaults";
  // The argument check comes before the body, so a call with other arguments exits with 9 and
  // prints nothing on standard output; a test that expects output then fails. The mode is set
  // afterwards because the script is started by its path and needs the execute bit.
  write_file(path, "#!/bin/sh\n"
                   "[ \"$#\" = 3 ] && [ \"$1\" = read ] && [ \"$2\" = -g ] && [ \"$3\" = AppleLanguages ]"
                   " || { echo bad arguments >&2; exit 9; }\n" +
                       std::string(body));
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(I18nTest, PreferenceOutputIsTakenOnlyFromASuccessfulRun) {
  TempDir dir;
  // "\\n" reaches the shell as a backslash and an n, which printf turns into a line break, while a
  // plain "\n" ends a line of the script itself.
  auto ok = preference_script(dir, "printf '(\\n    \"de-DE\",\\n    \"ja-JP\"\\n)\\n'\necho noise >&2\n");
  auto output = read_preference_output(ok);
  ASSERT_TRUE(output.has_value());
  // The "noise" line went to standard error and must not show up here.
  EXPECT_EQ(*output, "(\n    \"de-DE\",\n    \"ja-JP\"\n)\n");
  // The captured text goes on through the choice: "de-DE" is unsupported, "ja-JP" matches, and the
  // Korean locale is not needed.
  EXPECT_EQ(detect_language_with(output, "ko_KR"), "ja");

  // preference_script writes the same file name each time, so a second script needs a folder of
  // its own to leave the first one intact.
  TempDir failing_dir;
  auto failing = preference_script(failing_dir, "echo '(ja)'\nexit 1\n");
  EXPECT_EQ(read_preference_output(failing), std::nullopt);
  // The script did print "(ja)" before it failed. Getting "ko" shows that this text was dropped
  // because of the exit status.
  EXPECT_EQ(detect_language_with(read_preference_output(failing), "ko_KR"), "ko");

  // A program that does not exist is treated like one that failed: no output, and no error for the
  // caller to handle.
  EXPECT_EQ(read_preference_output(dir / "missing"), std::nullopt);

  TempDir invalid_dir;
  auto invalid = preference_script(invalid_dir, "printf '\\377(\\n  ko-KR\\n)'\n");
  // The octal \377 is the byte 0xFF, which comes back as the three bytes of U+FFFD with the rest
  // intact. Without this replacement the tag search would find nothing, since it gives up on
  // invalid UTF-8.
  EXPECT_EQ(read_preference_output(invalid), std::optional<std::string>("\xEF\xBF\xBD(\n  ko-KR\n)"));
}

TEST(I18nTest, PreferenceCommandThatHangsGivesNoOutput) {
  TempDir dir;
  // With exec, sleep takes over the shell's process, so no separate child is left holding the
  // output open once that process is ended.
  auto slow = preference_script(dir, "echo '(ja)'\nexec sleep 30\n");
  // After its 30 seconds the script would end with status 0 and its "(ja)" would count, so an
  // empty result shows that the 300 ms limit took effect and that output printed before it is
  // thrown away.
  EXPECT_EQ(read_preference_output(slow, std::chrono::milliseconds(300)), std::nullopt);
}

// Codes are compared exactly here, with no case folding and no cutting at separators. "zh" is
// refused although match_language turns it into "zh-CN", so a raw tag has to go through the
// matching before it is used to load a table.
TEST(I18nTest, LoadStringsRefusesCodesOutsideTheSix) {
  for (std::string_view code : {"EN", "zh", "fr", "", "pt-br", "zh-cn", "en ", "pt_BR"}) {
    auto table = load_strings(code);
    ASSERT_FALSE(table.has_value()) << code;
    EXPECT_EQ(table.error().kind(), error::Kind::Message);
    EXPECT_EQ(table.error().text(), "Unsupported language") << code;
  }
}

TEST(I18nTest, LoadStringsRefusesBrokenTables) {
  // Builds a lookup that answers for the Korean table alone, which also fixes the resource name to
  // "strings/<code>.json". The lambda keeps only a view of the text; that holds because each
  // caller passes a string literal.
  auto serve = [](std::string_view text) {
    return [text](std::string_view name) -> std::optional<std::string_view> {
      if (name == "strings/ko.json") return text;
      return std::nullopt;
    };
  };
  // Well-formed JSON whose top level is not an object gets the same message as an unknown code.
  auto not_object = load_strings_with("ko", serve("[\"a\"]"), "@h");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().kind(), error::Kind::Message);
  EXPECT_EQ(not_object.error().text(), "Unsupported language");

  // A syntax error, by contrast, keeps its own JSON kind and is not folded into that message.
  auto not_json = load_strings_with("ko", serve("{\"a\": "), "@h");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind(), error::Kind::Json);

  // A repeated key is an error; neither of its two values is chosen quietly.
  auto repeated = load_strings_with("ko", serve(R"({"a": "1", "a": "2"})"), "@h");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().kind(), error::Kind::Json);

  // The lookup has no "strings/ja.json", so the "{}" is never handed out and a supported code
  // fails like an unsupported one.
  auto absent = load_strings_with("ja", serve("{}"), "@h");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().text(), "Unsupported language");

  // The handle replaces whatever the table holds, in place.
  auto table = load_strings_with("ko", serve(R"({"b": "1", "social": "x", "a": "2"})"), "@h");
  ASSERT_TRUE(table.has_value());
  // "social" was second and stays second, and "b" stays ahead of "a": the replacement neither
  // moves the key nor sorts the table.
  EXPECT_EQ(table->dump(), R"({"b":"1","social":"@h","a":"2"})");
}

// The keys of every table, in table order.
const std::vector<std::string> KEYS = {
    "win_reuse_uninstalled", "win_reuse_payload_missing", "win_reuse_payload_bad",
    "win_reuse_source_unsafe", "win_reuse_helpers_missing", "win_reuse_helpers_bad",
    "win_reuse_cache_missing", "win_reuse_conflict", "win_reuse_history", "win_reuse_uac_cancelled",
    "win_reuse_cleanup_pending", "win_reuse_owned_changed", "win_authorizer_exited",
    "win_import_first_date", "win_reuse_no_proof", "win_reuse_vc_runtime", "win_reuse_blocked",
    "win_reuse_v2_date", "win_reuse_v5_date", "win_authorizer_select", "win_authorizer_verified",
    "win_authorizer_missing", "app_title", "author", "social", "language", "select_installer",
    "drop_installer", "install", "manage", "offline_activation", "activation_notice",
    "legacy_option", "legacy_notice", "download_update", "select_update", "check_environment",
    "prototype_notice", "rosetta_notice", "scanning", "rescan", "modern_title", "modern_support",
    "download_official", "open_authorizer", "authorizer_selected", "authorizer_found",
    "legacy_support", "check_installer", "desktop_scope", "scan_error", "missing_authorizer",
    "outside_support", "legacy_unavailable", "structure_only", "third_party_notices",
    "extract_update", "verifying", "extracting", "extract_done", "extract_confirm",
    "reading_package", "checking_cab", "identifying_voice", "package_passed", "package_counts",
    "verified-version", "unverified-version", "unknown-identity", "applying_changes",
    "need_date_helper", "install_confirm", "installed", "uninstalled", "recovered", "uninstall",
    "uninstall_confirm", "no_owned", "recover", "batch_ready", "batch_failed", "batch_installed",
    "batch_duplicate", "batch_working", "uninstall_all", "source-matched", "source-unverified",
    "edit_queue", "remove_selected", "clear_queue", "queue_empty", "start_check", "queue_pending",
    "prepare_date", "deactivate", "extracting_date", "date_ready", "components_title",
    "component_native", "component_intel", "component_missing", "component_update", "download_v6",
    "component_guide", "component_28", "download_v5_component", "select_component_package",
    "component_legacy_note", "restore_registration", "restore_confirm", "restored",
    "registration_missing", "windows_v2_title", "windows_v2_body", "windows_v2_unknown_title",
    "windows_v2_unknown_body", "windows_v2_guide", "windows_download_531", "windows_modern_support",
    "windows_v2_lifecycle", "windows_refs_title", "windows_refs_body", "windows_refs_unknown_title",
    "windows_refs_unknown_body", "windows_refs_guide", "windows_preflight_ready", "win_add_files",
    "win_add_folder", "win_kind_copy", "win_kind_reference", "win_native_found", "win_owned_count",
    "win_nothing_to_check", "win_install_confirm", "win_done_registered", "win_done_removed",
    "win_done_restored", "win_failed", "win_partial", "win_files_in_use", "win_not_owned",
    "win_state_registration_changed", "win_state_install_interrupted", "win_files_missing",
    "win_files_changed", "win_files_unavailable", "win_remove_reference",
    "win_remove_reference_confirm", "win_remove_all_confirm", "win_copy_location", "win_iso_hint",
    "win_authorizer_found", "win_authorizer_modern_missing", "win_authorizer_none",
    "win_authorizer_not_5031", "win_authorizer_not_official", "win_deactivate_guide",
    "win_extract_confirm", "win_extract_unsupported", "win_extract_not_found",
    "win_extract_needs_space", "activation_title", "activation_scope", "activation_guidance",
    "deactivation_guidance", "activation_macos_note", "authorizer_tools_title", "legacy_title",
    "legacy_windows_title", "legacy_version_note", "authorizer_detected_short",
    "authorizer_missing_short", "authorizer_details", "legacy_unavailable_short", "get_legacy",
    "legacy_package_guide", "missing_package_downloads", "component_download_guide", "download_v7",
    "windows_activation_guidance", "windows_deactivation_guidance", "windows_legacy_support",
    "win_authorizer_select_hint", "win_authorizer_pick_title", "update_check", "version_label",
    "update_available", "update_download", "update_current", "update_unavailable",
    "win_artwork_option", "win_artwork_hint", "win_artwork_changed", "windows_import_guide",
    "update_auto", "win_artwork_skip", "win_privilege_uac_disabled_title",
    "win_privilege_uac_disabled", "win_privilege_elevated_title", "win_privilege_elevated",
    "win_privilege_unknown_title", "win_privilege_unknown", "win_privilege_details",
    "win_privilege_recheck", "win_privilege_readonly",
};

// Relies on ordered_json, which iterates in insertion order; the plain json type would sort the
// keys and hide a misplaced one.
std::vector<std::string> keys_of(const nlohmann::ordered_json& table) {
  std::vector<std::string> keys;
  for (const auto& item : table.items()) keys.push_back(item.key());
  return keys;
}

// Every "{word}" of letters, digits and underscores: what the page fills in.
std::set<std::string> placeholders_of(const std::string& text) {
  // A set drops order and repeats, so a translation may move a placeholder within its sentence.
  std::set<std::string> found;
  // The search resumes one character after each brace, not after the match, so "{{name}" still
  // yields "{name}".
  for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
    // For "{count} voices", open is 0 and end stops at 6, on the closing brace, so seven
    // characters are taken. The cast below matters because the translations hold UTF-8 bytes that
    // may be negative as char, which isalnum does not accept.
    std::size_t end = open + 1;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    // The bound comes first because an unclosed brace lets the loop run to the end of the text. An
    // empty pair "{}" passes this test and is collected too.
    if (end < text.size() && text[end] == '}') found.insert(text.substr(open, end - open + 1));
  }
  return found;
}

// Loads each supported table through load_strings, keyed by code. A table that fails to load is
// left out, so callers that look one up by name first compare the map's size.
std::map<std::string, nlohmann::ordered_json> all_tables() {
  std::map<std::string, nlohmann::ordered_json> tables;
  for (std::string_view code : SUPPORTED_LANGUAGES) {
    auto table = load_strings(code);
    // ADD_FAILURE records the failure and carries on to the other languages; the fatal assertions
    // cannot be used in a function that returns a value.
    if (!table) ADD_FAILURE() << code << ": " << table.error().text();
    else tables.emplace(code, std::move(*table));
  }
  return tables;
}

TEST(I18nTablesTest, EveryTableHasTheKeysInOrderAndOnlyTexts) {
  // Guards the key list itself: a new key means a new entry in KEYS and a higher number here.
  ASSERT_EQ(KEYS.size(), 205u);
  for (const auto& [code, table] : all_tables()) {
    ASSERT_TRUE(table.is_object()) << code;
    // Comparing the vectors makes a key in the wrong place fail just as a missing or extra one
    // does.
    EXPECT_EQ(keys_of(table), KEYS) << code;
    for (const auto& item : table.items()) {
      // Fatal, because get<std::string>() below throws on a value of another type.
      ASSERT_TRUE(item.value().is_string()) << code << " " << item.key();
      EXPECT_FALSE(item.value().get<std::string>().empty()) << code << " " << item.key();
    }
  }
}

TEST(I18nTablesTest, QuotedEnglishValuesAreExact) {
  // Texts are compared byte for byte, including the ellipsis, middle dot and dash characters. Two
  // keys may share a text, as "verified-version" and "unverified-version" do.
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"app_title", "Banklift"},
      {"author", "Author: morvane"},
      {"language", "Language"},
      {"reading_package", "Reading installer…"},
      {"checking_cab", "Checking CAB files…"},
      {"identifying_voice", "Identifying voicebanks…"},
      {"package_counts", "Checked {cabinets} cabinet sets · {tested_files} files"},
      {"verified-version", "Ready to import"},
      {"unverified-version", "Ready to import"},
      {"unknown-identity", "Unlisted voicebank · Cannot import"},
      {"source-matched", "Matches reference media"},
      {"source-unverified", "Installer and voice source unverified"},
      {"batch_working", "Checking {index}/{total} · {name}"},
      {"batch_ready", "Ready: {count} voices"},
      {"batch_installed", "Already installed, skipped"},
      {"batch_duplicate", "Duplicate, skipped"},
      {"need_date_helper", "Prepare the files needed for installation."},
      {"install_confirm",
       "Quit the editor first. Copy voice files and artwork and register them in VOCALOID5?"},
      {"uninstall_confirm",
       "Deactivate using the official Authorizer first. Delete the voice files without retaining an "
       "uninstall backup? The installation date will be preserved."},
      {"authorizer_selected", "Selected: {version} — {path}"},
      {"win_authorizer_exited",
       "The Authorizer exited ({code}). Close other Authorizer versions and try again."},
      {"update_available", "Version {version} is available"},
      {"update_auto", "Check at startup"},
      {"version_label", "Version {version}"},
  };
  auto english = load_strings("en");
  ASSERT_TRUE(english.has_value());
  // A missing key reads as "", which equals none of the quoted texts, so it is reported as a
  // mismatch under its name.
  for (const auto& [key, value] : quoted) EXPECT_EQ(english->value(key, ""), value) << key;
}

TEST(I18nTablesTest, NamesAndHandleAreSharedAndTheAuthorKeepsTheName) {
  // load_strings is not given a handle, so the expected one is read from the official values.
  const std::string handle = official::values().social_handle;
  for (const auto& [code, table] : all_tables()) {
    EXPECT_EQ(table.value("app_title", ""), "Banklift") << code;
    EXPECT_EQ(table.value("social", ""), handle) << code;
    const std::string author = table.value("author", "");
    EXPECT_TRUE(author.ends_with("morvane")) << code;
    // The name is 7 bytes long, so the text needs at least 9: the name alone, or with a single
    // character in front of it, is not enough.
    EXPECT_GT(author.size(), std::string("morvane").size() + 1) << code;
  }
}

TEST(I18nTablesTest, TranslationsDifferFromEnglishExceptSharedNames) {
  // Product names and the maker's handle read the same in every language.
  const std::set<std::string> shared = {"app_title", "social", "legacy_title", "legacy_windows_title"};
  auto tables = all_tables();
  // Must come before at("en"), which throws when the English table did not load.
  ASSERT_EQ(tables.size(), SUPPORTED_LANGUAGES.size());
  const auto& english = tables.at("en");
  for (const auto& [code, table] : tables) {
    // English compared with itself would fail for each key that is not shared.
    if (code == "en") continue;
    for (const auto& key : KEYS) {
      const auto value = table.value(key, "");
      // A text equal to the English one counts as untranslated. A new key that rightly reads the
      // same everywhere has to be added to the shared set, which in turn requires it to be equal
      // in every language.
      if (shared.contains(key)) EXPECT_EQ(value, english.value(key, "")) << code << " " << key;
      else EXPECT_NE(value, english.value(key, "")) << code << " " << key;
    }
  }
}

TEST(I18nTablesTest, EveryKeyKeepsItsPlaceholdersInEveryLanguage) {
  // The complete set of placeholders the texts may use; the last check compares it in both
  // directions.
  const std::set<std::string> allowed = {"{cabinets}", "{code}",  "{count}",        "{index}",  "{name}",
                                         "{path}",     "{tested_files}", "{total}", "{version}"};
  auto tables = all_tables();
  ASSERT_EQ(tables.size(), SUPPORTED_LANGUAGES.size());
  const auto& english = tables.at("en");
  std::set<std::string> used;
  for (const auto& key : KEYS) {
    // English sets the standard, so a placeholder that a translation drops, adds or misspells
    // shows up as a different set.
    const auto expected = placeholders_of(english.value(key, ""));
    used.insert(expected.begin(), expected.end());
    for (const auto& [code, table] : tables) {
      EXPECT_EQ(placeholders_of(table.value(key, "")), expected) << code << " " << key;
    }
  }
  // Fails for a placeholder in English that is not listed, and also for a listed one that no text
  // uses any more.
  EXPECT_EQ(used, allowed);
}

}  // namespace
}  // namespace liftcore::i18n
