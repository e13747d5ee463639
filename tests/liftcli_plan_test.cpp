// The plan subcommands in process, through the encoder seam: a fixture date
// helper stands for the official one, which these tests cannot have; and the
// whole program, in a forked child, interrupted while it writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "liftcore/base/cancel.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/base/sysio.hpp"
#include "liftcore/records/dates.hpp"
#include "liftcli/commands.hpp"
#include "liftcli/entry.hpp"
#include "support/staged_folder.hpp"
#include "support/waits.hpp"
#include "liftcore/base/util_hash.hpp"

namespace {

namespace fs = std::filesystem;
namespace plist = liftcore::plist_util;
using banklift_test::read_file;
using banklift_test::StagedFolder;
using banklift_test::TempDir;
using banklift_test::write_file;
using Json = nlohmann::ordered_json;

const std::string RIN = "BEMKBBT6KMZPYEB9";
const std::string LEN = "BLLN5G89CTYTPLCB";

// A helper script that prints one token, accepted by its own digest.
liftcore::dates::DateEncoder fixture_helper(const TempDir& dir) {
  const std::string script = "#!/bin/sh\necho HELPERTOKEN00001\n";
  const fs::path path = dir / "date2id";
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
  liftcore::dates::HelperDigests digests{{liftcore::util::sha256_hex(script)}, {}};
  return [path, digests](std::chrono::year_month_day date) {
    return liftcore::dates::encode_install_date_with(date, path, digests);
  };
}

struct PlanRun {
  liftcore::Status status;
  std::string out;
};

PlanRun plan(std::string_view kind, const fs::path& manifest, const std::optional<fs::path>& destination,
             const std::optional<fs::path>& source, const liftcore::dates::DateEncoder& encoder, const fs::path& output) {
  testing::internal::CaptureStdout();
  PlanRun run{liftcli::run_plan_with(kind, manifest, destination, source, encoder, output), ""};
  run.out = testing::internal::GetCapturedStdout();
  return run;
}

plist::Value read_plist(const fs::path& path) {
  auto value = liftcore::dates::read_registration(path);
  EXPECT_TRUE(value) << path;
  return value ? *value : plist::Value();
}

std::string record_xml(const std::string& id, const std::string& members) {
  return "<key>" + id + "</key><dict>" + members + "</dict>";
}
std::string registration_xml(const std::string& records) {
  return "<?xml version=\"1.0\"?><plist><dict><key>Other</key><true/><key>Voice</key><dict><key>Components</key><dict>" +
         records + "</dict></dict></dict></plist>";
}

TEST(PlanSubcommands, NewDatesFromTheHelperAndTheFilesWritten) {
  TempDir dir;
  StagedFolder staged(dir.path());
  // Rin keeps its date, Len inherits one from the source: no new date at all
  // for the first run; the second needs one for both.
  write_file(dir / "destination.plist",
             registration_xml(record_xml(RIN, "<key>Date</key><string>DESTTOKEN0000001</string>")));
  write_file(dir / "source.plist", registration_xml(record_xml(LEN, "<key>Date</key><string>SOURCETOKEN00001</string>")));

  struct Case {
    const char* kind;
    std::optional<fs::path> destination;
    std::optional<fs::path> source;
    std::size_t date_changes;
    std::size_t version_changes;
    std::vector<std::string> actions;
  };
  const std::vector<Case> cases = {
      {"date-plan", dir / "destination.plist", dir / "source.plist", 1, 0, {"preserve-destination", "inherit-source"}},
      {"date-plan", std::nullopt, std::nullopt, 2, 0, {"fill-current-date", "fill-current-date"}},
      {"registration-plan", dir / "destination.plist", std::nullopt, 1, 2, {"preserve-destination", "fill-current-date"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(index));
    const fs::path output = dir / ("out" + std::to_string(index++)) / "plan";
    PlanRun run = plan(c.kind, staged.manifest_path(), c.destination, c.source, fixture_helper(dir), output);
    ASSERT_TRUE(run.status) << run.status.error().text();
    const Json report = Json::parse(run.out);
    EXPECT_EQ(report["output"], output.string());
    EXPECT_EQ(report["date_changes"], c.date_changes);
    EXPECT_EQ(report["version_changes"], c.version_changes);
    ASSERT_EQ(report["resolutions"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(report["resolutions"][i]["action"], c.actions[i]);
    EXPECT_EQ(report["rollback_verified"], true);
    EXPECT_EQ(report["system_modified"], false);

    const std::string kind = c.kind;
    const std::string preview = kind == "date-plan" ? "date-preview.plist" : "registration-preview.plist";
    for (const std::string name : {"before.plist", preview.c_str(), "rollback-check.plist"}) {
      struct stat st {};
      ASSERT_EQ(::stat((output / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    const plist::Value before = read_plist(output / "before.plist");
    EXPECT_TRUE(plist::deep_equal(read_plist(output / "rollback-check.plist"), before));
    const Json previewed = plist::plist_to_json(read_plist(output / preview));
    const std::string expected_len_date = c.source ? "SOURCETOKEN00001" : "HELPERTOKEN00001";
    EXPECT_EQ(previewed["Voice"]["Components"][LEN]["Date"], expected_len_date);
    if (kind == "registration-plan") {
      EXPECT_EQ(previewed["Voice"]["Components"][RIN]["Version"], Json({{"Major", 5}, {"Minor", 0}, {"Revision", 0}}));
    }

    const Json receipt = Json::parse(read_file(output / (kind + ".json")));
    EXPECT_EQ(receipt["scope"], kind == "date-plan" ? "date-only-preview" : "v2-v5-metadata-preview");
    EXPECT_EQ(receipt["input_manifest_sha256"], liftcore::util::sha256_hex(read_file(staged.manifest_path())));
    Json inputs = Json::object();
    if (c.destination) {
      inputs["destination"] = {{"path", c.destination->string()},
                               {"sha256", liftcore::util::sha256_hex(read_file(*c.destination))}};
    }
    if (c.source) {
      inputs["source"] = {{"path", c.source->string()}, {"sha256", liftcore::util::sha256_hex(read_file(*c.source))}};
    }
    EXPECT_EQ(receipt["input_plists"], inputs);
    EXPECT_EQ(receipt["rollback_verified"], true);
  }
}

TEST(PlanSubcommands, RefusalsWriteNothing) {
  TempDir dir;
  StagedFolder staged(dir.path());
  const Json good = staged.manifest();
  const auto helper = fixture_helper(dir);
  const auto no_helper = [](std::chrono::year_month_day) -> liftcore::Result<std::string> {
    return liftcore::fail_message("New dates require --date-helper from the original 5.3.1 installer");
  };
  write_file(dir / "malformed.plist", registration_xml(record_xml(RIN, "<key>Date</key><string>short</string>")));
  fs::create_directory(dir / "existing");

  struct Case {
    const char* label;
    const char* kind;
    std::function<void(Json&)> edit;
    std::optional<fs::path> destination;
    bool with_helper;
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"failed staging marker as manifest", "date-plan",
       [](Json& m) { m = {{"state", "failed-do-not-install"}, {"error", "x"}}; }, std::nullopt, true, "out",
       "Expected a successfully staged manifest"},
      {"no state", "date-plan", [](Json& m) { m.erase("state"); }, std::nullopt, true, "out",
       "Expected a successfully staged manifest"},
      {"no banks", "date-plan", [](Json& m) { m["banks"] = Json::array(); }, std::nullopt, true, "out",
       "Manifest has invalid bank entries"},
      {"bank identifier a number", "date-plan", [](Json& m) { m["banks"][0]["component_id"] = 5; }, std::nullopt, true,
       "out", "Manifest has invalid bank entries"},
      {"registration plan without profile", "registration-plan", [](Json& m) { m.erase("profile"); }, std::nullopt,
       true, "out", "Registration policy is limited to tested V2 profiles"},
      {"malformed destination date", "date-plan", [](Json&) {}, dir / "malformed.plist", true, "out",
       "destination/" + RIN + ": malformed Date; manual review required"},
      {"a new date without helper", "date-plan", [](Json&) {}, std::nullopt, false, "out",
       "New dates require --date-helper from the original 5.3.1 installer"},
      {"existing output, after the plan succeeded", "registration-plan", [](Json&) {}, std::nullopt, true, "existing",
       "Output must be a new directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    staged.manifest() = good;
    c.edit(staged.manifest());
    staged.write_manifest();
    PlanRun run = plan(c.kind, staged.manifest_path(), c.destination, std::nullopt,
                       c.with_helper ? helper : liftcore::dates::DateEncoder(no_helper), dir / c.output);
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().text(), c.error);
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_TRUE(fs::is_empty(dir / "existing"));
  }

  // A folder that no finished run left is never planned: a failure marker
  // (whatever it holds), or an install plan missing or cut short. That is
  // asked before the rest of the manifest's form, and without a manifest
  // before the missing manifest is looked for.
  staged.manifest() = good;
  staged.write_manifest();
  const std::string plan_text = read_file(staged.dir() / "install-plan.json");
  const auto no_banks = [&] {
    staged.manifest()["banks"] = Json::array();
    staged.write_manifest();
  };
  const struct {
    const char* label;
    std::function<void()> spoil;
    const char* error;
  } unfinished[] = {
      {"failure marker",
       [&] { write_file(staged.dir() / "failure.json", "{\"state\": \"failed-do-not-install\", \"error\": \"x\"}\n"); },
       "Staging failed; this folder must not be installed"},
      {"empty failure marker", [&] { write_file(staged.dir() / "failure.json", ""); },
       "Staging failed; this folder must not be installed"},
      {"no install plan", [&] { fs::remove(staged.dir() / "install-plan.json"); },
       "Staging did not finish; this folder must not be installed"},
      {"empty install plan", [&] { write_file(staged.dir() / "install-plan.json", ""); },
       "Staging did not finish; this folder must not be installed"},
      {"failure marker, no manifest",
       [&] {
         fs::remove(staged.manifest_path());
         write_file(staged.dir() / "failure.json", "{\"state\": \"failed-do-not-install\", \"error\": \"x\"}\n");
       },
       "Staging failed; this folder must not be installed"},
      {"no install plan, no manifest",
       [&] {
         fs::remove(staged.manifest_path());
         fs::remove(staged.dir() / "install-plan.json");
       },
       "Staging did not finish; this folder must not be installed"},
      {"no install plan, a manifest without banks",
       [&] {
         no_banks();
         fs::remove(staged.dir() / "install-plan.json");
       },
       "Staging did not finish; this folder must not be installed"},
      {"failure marker, a manifest without banks",
       [&] {
         no_banks();
         write_file(staged.dir() / "failure.json", "");
       },
       "Staging failed; this folder must not be installed"},
  };
  for (const auto& c : unfinished) {
    SCOPED_TRACE(c.label);
    c.spoil();
    PlanRun run = plan("date-plan", staged.manifest_path(), std::nullopt, std::nullopt, helper, dir / "out");
    ASSERT_FALSE(run.status);
    EXPECT_EQ(run.status.error().text(), c.error);
    EXPECT_FALSE(fs::exists(dir / "out"));
    fs::remove(staged.dir() / "failure.json");
    write_file(staged.dir() / "install-plan.json", plan_text);
    staged.manifest() = good;
    staged.write_manifest();
  }
}

// ---- interrupted -------------------------------------------------------------------

// Sends the signals to this process, one after the other, once the hidden
// temporary file of `target` has been made: the plan is then in the middle
// of writing it. The process has one thread, which takes each signal before
// kill returns.
class SignalWhileWriting : public liftcore::sysio::Observer {
 public:
  SignalWhileWriting(std::string target, std::vector<int> signals)
      : prefix_("." + std::move(target) + "-"), signals_(std::move(signals)) {}
  int before(std::uint64_t, const liftcore::sysio::Call&) override { return 0; }
  void after(const liftcore::sysio::Call& call, long result) override {
    if (call.op == liftcore::sysio::Op::Create && result >= 0 &&
        fs::path(call.path).filename().string().starts_with(prefix_)) {
      for (const int signal_number : signals_) ::kill(::getpid(), signal_number);
    }
  }

 private:
  std::string prefix_;
  std::vector<int> signals_;
};

// A signal while a plan writes one of its files: that file is finished, the
// run stops before the next and ends with its one ERROR line, and the output
// folder keeps what was written, with no hidden temporary file. A signal
// while the receipt, the last file, is written stops nothing. SIGHUP (the
// terminal closing) stops a plan too, sent twice as a closed terminal may
// send it; a plan started under nohup (SIGHUP ignored) runs on. The program
// runs whole (parser, dispatcher, guarded end) in a forked child.
TEST(PlanSubcommandsInterrupted, StopBetweenFilesAndLeaveNoHiddenFile) {
  TempDir dir;
  StagedFolder staged(dir.path());
  // Both banks keep their dates: no date helper is needed.
  write_file(dir / "destination.plist",
             registration_xml(record_xml(RIN, "<key>Date</key><string>DESTTOKEN0000001</string>") +
                              record_xml(LEN, "<key>Date</key><string>DESTTOKEN0000002</string>")));
  const std::string interrupted = "ERROR: " + liftcore::cancel::cancelled().text() + "\n";
  struct Case {
    const char* kind;
    const char* writing;
    std::vector<int> signals;
    bool hangup_ignored;
    std::vector<std::string> kept;  // the output folder afterwards
  };
  const std::vector<std::string> whole_date_plan = {"before.plist", "date-plan.json", "date-preview.plist",
                                                    "rollback-check.plist"};
  const std::vector<Case> cases = {
      {"date-plan", "before.plist", {SIGTERM}, false, {"before.plist"}},
      {"registration-plan", "registration-preview.plist", {SIGINT}, false, {"before.plist", "registration-preview.plist"}},
      {"date-plan", "rollback-check.plist", {SIGINT}, false, {"before.plist", "date-preview.plist", "rollback-check.plist"}},
      {"registration-plan", "registration-plan.json", {SIGTERM}, false,
       {"before.plist", "registration-plan.json", "registration-preview.plist", "rollback-check.plist"}},
      {"registration-plan", "before.plist", {SIGHUP}, false, {"before.plist"}},
      {"date-plan", "date-preview.plist", {SIGHUP, SIGHUP}, false, {"before.plist", "date-preview.plist"}},
      {"date-plan", "before.plist", {SIGHUP}, true, whole_date_plan},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.kind) + " writing " + c.writing + " (row " + std::to_string(i) + ")");
    const fs::path output = dir / ("out-" + std::to_string(i));
    const fs::path out = dir / "stdout";
    const fs::path err = dir / "stderr";
    std::fflush(nullptr);
    const std::optional<int> status = banklift_test::run_in_child([&] {
      for (const auto& [stream, path] : {std::pair{STDOUT_FILENO, &out}, {STDERR_FILENO, &err}}) {
        const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, stream) < 0) return 125;
      }
      struct sigaction hangup {};
      hangup.sa_handler = c.hangup_ignored ? SIG_IGN : SIG_DFL;
      sigemptyset(&hangup.sa_mask);
      if (::sigaction(SIGHUP, &hangup, nullptr) != 0) return 125;
      SignalWhileWriting signal(c.writing, c.signals);
      liftcore::sysio::set_observer(&signal);
      std::vector<std::string> words{"banklift", c.kind, "--manifest", staged.manifest_path().string(),
                                     "--destination-plist", (dir / "destination.plist").string(), "--output",
                                     output.string()};
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      return liftcli::main(argv);
    });
    ASSERT_TRUE(status) << "the program did not end";
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(output)) entries.push_back(entry.path().filename());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, c.kept);
    if (!WIFEXITED(*status)) {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(*status);
      continue;
    }
    if (c.kept.size() < 4) {
      EXPECT_EQ(WEXITSTATUS(*status), 2);
      EXPECT_EQ(read_file(out), "");
      EXPECT_EQ(read_file(err), interrupted);
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(err);
      EXPECT_EQ(Json::parse(read_file(out))["output"], output.string());
      EXPECT_EQ(read_file(err), "");
    }
  }
}

}  // namespace
