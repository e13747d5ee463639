#include "liftcli/verify_input.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/durable.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/media/entry.hpp"
#include "liftcore/staging/stage.hpp"
#include "liftcli/output.hpp"

namespace liftcli {

namespace {

namespace fs = std::filesystem;
namespace util = liftcore::util;
using liftcore::fail;
using liftcore::fail_message;

constexpr std::string_view OUTPUT_EXISTS = "Output must be a new directory";
constexpr std::string_view OUTPUT_INSIDE = "Output must not be inside installer";

// The output folder itself is made by one mkdir after the checks, so a
// folder that appeared meanwhile is refused as an existing one, never reused.
Status make_output(const fs::path& output) {
  if (Status made = util::create_new_folder(output, OUTPUT_EXISTS); !made) return made;
  for (const char* folder : {"logs", "work"}) {
    if (Status made = liftcore::durable::make_folder(output / folder); !made) return made;
  }
  return {};
}

Result<Json> volume_digests(const fs::path& cabs) {
  Result<std::vector<fs::path>> entries = util::walk_sorted(cabs);
  if (!entries) return fail(entries.error());
  Json files = Json::array();
  for (const fs::path& volume : *entries) {
    Result<std::string> sha256 = util::digest(volume);
    if (!sha256) return fail(sha256.error());
    Json item = Json::object();
    item["name"] = util::file_name(volume);
    item["sha256"] = std::move(*sha256);
    files.push_back(std::move(item));
  }
  return files;
}

// "work" removed and "failure.json" with the reason beside the logs.
Status mark_failed(const fs::path& output, std::string_view reason) {
  std::error_code ignored;
  fs::remove_all(output / "work", ignored);
  Json marker = Json::object();
  marker["error"] = std::string(reason);
  return util::save_json(output / "failure.json", marker);
}

}  // namespace

Result<Json> verify_input(const fs::path& entry, const fs::path& work, const fs::path& logs, std::string_view source,
                          const fs::path& output) {
  Result<fs::path> data1 = liftcore::stage::prepare_cabs(entry, work, logs);
  if (!data1) return fail(data1.error());
  Result<Json> files = volume_digests(data1->parent_path());
  if (!files) return fail(files.error());
  // The argument as the user gave it: a "~" the shell left alone is no path.
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(std::string(source)), ec);
  if (ec) return fail(Error::io(ec.value()));

  Json report = Json::object();
  report["entry"] = util::path_string(real);
  report["outer_cabinet_test"] = "passed";
  report["import_support"] = "not-evaluated";
  report["vendor_authenticity"] = "not-proven";
  report["files"] = std::move(*files);
  // Moved into place only once complete: a reader never sees half a report.
  if (Status placed = liftcore::durable::create_file(output / "integrity.json",
                                                     liftcore::json_util::to_pretty(report) + "\n",
                                                     liftcore::durable::FileMode::less_umask(0666));
      !placed) {
    return fail(placed.error());
  }
  return report;
}

Status run_verify_input(std::string_view source, std::string_view output_argument) {
  // An interrupt (SIGINT, SIGTERM, SIGHUP) stops the running tool's process
  // group; the run then ends as any failure does: "work" removed,
  // "failure.json" beside the logs.
  if (Status handled = liftcore::cancel::install_signal_handlers(); !handled) return handled;
  Result<fs::path> entry = liftcore::entry::resolve_entry(source);
  if (!entry) return fail(entry.error());
  Result<fs::path> output = util::output_path(output_argument);
  if (!output) return fail(output.error());

  std::error_code ec;
  const bool exists = fs::exists(*output, ec);
  if (ec) return fail(Error::io(ec.value()));
  if (exists) return fail_message(std::string(OUTPUT_EXISTS));
  if (fs::is_directory(*entry, ec) && util::path_within(util::resolve_lenient(*output), *entry)) {
    return fail_message(std::string(OUTPUT_INSIDE));
  }
  if (Status made = make_output(*output); !made) return made;

  const fs::path work = *output / "work";
  // Every end that is not a success leaves the output as a failure leaves
  // it, an end that memory or a library forces as well.
  liftcore::abnormal_end::Cleanup on_abnormal_end(
      [&](std::string_view reason) { (void)mark_failed(*output, reason); });
  Result<Json> report = verify_input(*entry, work, *output / "logs", source, *output);
  if (!report) {
    if (Status marked = mark_failed(*output, report.error().text()); !marked) return marked;
    return fail(report.error());
  }
  fs::remove_all(work, ec);
  return print_json(*report);
}

}  // namespace liftcli
