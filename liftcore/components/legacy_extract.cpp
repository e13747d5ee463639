/*
 * Takes the Authorizer app out of the editor updater ZIP and places it in an applications folder,
 * with the date2id helper as an option. extract_legacy_with resolves the paths and hands them to
 * one Extraction, whose run() checks an app already in place, makes a temporary folder, goes
 * through steps() and always ends in release(). Data passes from the ZIP to a disk image, an
 * attached volume, an expanded package, an unpacked payload and finally the copy. Each stage
 * relies on the one before it, and the app's signature is checked both before and after the copy.
 */
#include "liftcore/components/legacy_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "build_config.hpp"
#include "liftcore/base/abnormal_end.hpp"
#include "liftcore/base/cancel.hpp"
#include "liftcore/base/owned_folder.hpp"
#include "liftcore/base/util_descriptors.hpp"
#include "liftcore/base/util_files.hpp"
#include "liftcore/base/util_hash.hpp"
#include "liftcore/base/util_paths.hpp"
#include "liftcore/base/util_process.hpp"
#include "liftcore/base/util_text.hpp"
#include "liftcore/records/official.hpp"
#include "liftcore/windows_updater/authorizer_package.hpp"
#include "liftcore/components/date_helper.hpp"

namespace liftcore::legacy_extract {

namespace {

// Limit for each tool run through run_command, the regular detach in steps() included. The shorter
// limit below covers run_quietly and the detach in release(), so leaving after a failure does not
// wait as long as the work itself may.
constexpr auto TOOL_TIMEOUT = std::chrono::seconds(600);
constexpr auto CLEANUP_TIMEOUT = std::chrono::seconds(60);

// The leading "./" is part of the member name handed to tar. steps() drops these two characters
// with substr(2) when it builds the path on disk, giving "Applications/VOCALOID5/VOCALOID
// Authorizer.app" below the payload folder.
constexpr std::string_view PAYLOAD_MEMBER = "./Applications/VOCALOID5/VOCALOID Authorizer.app";
constexpr std::string_view HELPER_IN_PACKAGE = "Editor.pkg/Scripts/date2id";
constexpr std::string_view NOT_GENUINE = "Expected original Yamaha-signed Authorizer 5.3.1";

std::string text_of(const fs::path& path) { return util::path_string(path); }

// Fails when anything already exists at the path, a link included, because mkdir does not reuse
// it. steps() relies on this: success for the destination proves that this run created it and may
// remove it. The NUL test comes first because c_str() would otherwise name a shorter path.
Status make_folder(const fs::path& folder) {
  if (util::has_nul(folder)) return fail(Error::io(EINVAL));
  if (::mkdir(folder.c_str(), 0777) != 0) return fail(Error::last_io());
  return {};
}

// Runs a tool whose outcome does not matter; only bounded in time.
void run_quietly(std::string_view program, std::vector<std::string> args) {
  util::Command command{fs::path(program), std::move(args), std::nullopt, std::nullopt};
  (void)util::run_with_timeout(command, CLEANUP_TIMEOUT);
}

std::optional<authorizer::AuthorizerRecord> inspect_signed(const fs::path& app) {
  return authorizer::inspect_authorizer(app, authorizer::signature_check);
}

// One extraction: what it owns, and the clean-up that runs at every exit
// once the temporary folder exists.
class Extraction {
 public:
  Extraction(fs::path source, fs::path applications, const Progress& progress, bool with_helper,
             const LegacyHooks& hooks, const ExpectedDigests& expected)
      : source_(std::move(source)),
        applications_(std::move(applications)),
        destination_(applications_ / DESTINATION_NAME),
        progress_(progress),
        with_helper_(with_helper),
        hooks_(hooks),
        expected_(expected) {}

  Result<LegacyExtractResult> run() {
    // lstat does not follow links, so even a dangling link counts as present and reaches verify(),
    // where verify_app_with refuses it instead of the copy going through it.
    struct stat info {};
    const bool present = !util::has_nul(destination_) && ::lstat(destination_.c_str(), &info) == 0;
    if (present) {
      if (auto verified = verify(destination_); !verified) return fail(verified.error());
      // With a helper wanted, a present and verified app does not end the run: the whole
      // extraction still happens to reach the helper, and steps() then stops before the copy with
      // the same "already-present".
      if (!with_helper_) return LegacyExtractResult{text_of(destination_), "already-present"};
    }

    std::error_code ec;
    const fs::path system_temp = fs::temp_directory_path(ec);
    if (ec) return fail(Error::io(ec.value()));
    // An end that memory or a library forces gives back what a failure
    // gives back; the files the ended step held open on the image go first,
    // so that it detaches. Registered before the folder is made, so that no
    // moment leaves it unowned.
    const abnormal_end::Cleanup on_abnormal_end([this](std::string_view) {
      // attached_ is set only after volume_ has its value, so this never runs with an empty mount
      // path.
      if (attached_) abnormal_end::close_descriptors_on_mount(volume_);
      (void)release();
    });
    // Sweeping comes before the new folder is made, so it deals only with what earlier runs left,
    // detaching images still attached there.
    owned_folder::sweep(system_temp, {TEMP_FOLDER_PREFIX}, owned_folder::detach_attached_images(exec::SYSTEM));
    auto temp = owned_folder::OwnedFolder::create(system_temp, TEMP_FOLDER_PREFIX);
    if (!temp) return fail(temp.error());
    temp_ = std::move(*temp);
    temp_path_ = temp_.path();
    // The mount point has to exist before hdiutil attaches the image to it. It lies inside the
    // temporary folder, which is why that folder can't be removed while the image is attached.
    volume_ = temp_path_ / "volume";
    if (auto made = make_folder(volume_); !made) {
      (void)temp_.remove();
      return fail(made.error());
    }

    // steps() returns at its first failure without tidying up; what it had done is read from
    // attached_, created_destination_ and destination_complete_ by release().
    Result<LegacyExtractResult> outcome = steps(present);
    return clean_up(std::move(outcome));
  }

 private:
  Status verify(const fs::path& app) const {
    if (hooks_.verify) return hooks_.verify(app);
    auto record = verify_app_with(app, inspect_signed);
    if (!record) return fail(record.error());
    return {};
  }

  void report(std::string_view phase) const {
    if (progress_) progress_(phase);
  }

  Result<LegacyExtractResult> steps(bool present) {
    auto free = util::disk_free(temp_path_);
    if (!free) return fail(free.error());
    // Exactly the required amount is enough; only less is refused. The test comes before the image
    // is written, since image, expanded package and payload all land in this folder.
    if (*free < FREE_SPACE_REQUIRED) {
      return fail(Error::rejected("At least 3 GiB of temporary free space is required"));
    }

    report("verifying");
    const fs::path image = temp_path_ / "editor.dmg";
    const Status extracted = hooks_.extract_image ? hooks_.extract_image(source_, image)
                                                  : extract_editor_image_with(source_, image, expected_.zip_sha256);
    if (!extracted) return fail(extracted.error());

    report("extracting");
    // Set before the attempt, not after it: an attach that fails or times out may still have
    // mounted the image. release() then asks is_mount_point whether there is really something to
    // detach.
    attached_ = true;
    if (auto attach = run_tool({std::string(build_config::HDIUTIL), "attach", "-readonly", "-nobrowse",
                                "-mountpoint", text_of(volume_), text_of(image)});
        !attach) {
      return fail(attach.error());
    }

    auto package = editor_package();
    if (!package) return fail(package.error());
    // pkgutil creates this folder itself, so it is only named here, while the payload folder below
    // must be made first because tar -C changes into an existing one.
    const fs::path expanded = temp_path_ / "expanded";
    if (auto expand =
            run_package_tool({std::string(build_config::PKGUTIL), "--expand", text_of(*package), text_of(expanded)});
        !expand) {
      return fail(expand.error());
    }
    const fs::path payload = temp_path_ / "payload";
    if (auto made = make_folder(payload); !made) return fail(made.error());
    if (auto untar = run_package_tool({std::string(build_config::TAR), "-xf",
                                       text_of(expanded / "Editor.pkg" / "Payload"), "-C", text_of(payload),
                                       std::string(PAYLOAD_MEMBER)});
        !untar) {
      return fail(untar.error());
    }

    const fs::path app = payload / PAYLOAD_MEMBER.substr(2);
    // Finder attributes only get in the way of the copy; whether removing
    // them works does not matter.
    for (const char* attribute : {"com.apple.FinderInfo", "com.apple.ResourceFork"}) {
      run_quietly(build_config::XATTR, {"-dr", attribute, text_of(app)});
    }
    // Checked before the helper is installed or the destination is created, so an app that does
    // not pass leaves nothing outside the temporary folder. It runs after the attributes are
    // removed, on the files as they will be copied.
    if (auto verified = verify(app); !verified) return fail(verified.error());

    if (with_helper_) {
      // Read without following a link or waiting on a FIFO, and never past
      // what a helper can be: the image decides the file's size.
      auto script = util::read_regular(expanded / HELPER_IN_PACKAGE, false,
                                       static_cast<std::size_t>(dates::MAX_HELPER_BYTES), dates::INVALID_HELPER);
      if (!script) return fail(script.error());
      // The digest is taken from the bytes in memory, and the same bytes are installed, so the
      // file is not read a second time between check and use.
      if (util::sha256_hex(*script) != expected_.helper_sha256) {
        return fail(Error::rejected("Unexpected date2id helper"));
      }
      auto helper = date_helper_path();
      if (!helper) return fail(helper.error());
      if (auto installed = date_helper::install_helper_file(*helper, *script); !installed) {
        return fail(installed.error());
      }
    }

    // The app now lies in the payload folder, so the image is no longer needed. If this detach
    // fails, attached_ stays true and release() tries once more with the shorter limit.
    if (auto detach = run_tool({std::string(build_config::HDIUTIL), "detach", text_of(volume_)}); !detach) {
      return fail(detach.error());
    }
    attached_ = false;

    if (present) return LegacyExtractResult{text_of(destination_), "already-present"};

    std::error_code ec;
    fs::create_directories(applications_, ec);
    if (ec) return fail(Error::io(ec.value()));
    // The folder must be new. created_destination_ is set only after this succeeds, so an app that
    // somebody else put here in the meantime makes the run fail and is not deleted by release().
    if (auto made = make_folder(destination_); !made) return fail(made.error());
    created_destination_ = true;
    // Given a folder as source, ditto copies its contents into the destination folder, so the app
    // does not end up nested one level deeper.
    if (auto copied = run_tool({std::string(build_config::DITTO), text_of(app), text_of(destination_)}); !copied) {
      return fail(copied.error());
    }
    // The copy is checked too, not just its source. Until this passes, destination_complete_ stays
    // false and release() removes the copy.
    if (auto verified = verify(destination_); !verified) return fail(verified.error());
    destination_complete_ = true;
    return LegacyExtractResult{text_of(destination_), "extracted"};
  }

  // The one installer package at the top of the attached image.
  Result<fs::path> editor_package() const {
    std::error_code ec;
    fs::directory_iterator listing(volume_, ec);
    if (ec) return fail(Error::io(ec.value()));
    std::vector<fs::path> packages;
    for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
      if (ec) break;
      const fs::path name = listing->path().filename();
      // The comparison ignores case, so "Editor.PKG" counts as well. No match or two matches are
      // both refused below, as nothing here could choose between several packages.
      if (util::suffix_lower(name.native()) == ".pkg") packages.push_back(listing->path());
    }
    if (packages.size() != 1) return fail(Error::rejected("Expected exactly one editor updater package"));
    return packages.front();
  }

  // The clean-up of every exit once the temporary folder exists, done once;
  // false when the image would not detach and the folder stays.
  bool release() {
    // Runs before the test on temp_, so an unfinished copy goes even when the image later refuses
    // to detach. An app that was present beforehand never has created_destination_ set and is left
    // alone.
    if (created_destination_ && !destination_complete_) {
      std::error_code ignored;
      fs::remove_all(destination_, ignored);
    }
    created_destination_ = false;
    if (!temp_.holds()) return true;
    if (attached_ && util::is_mount_point(volume_)) {
      // Detaching is clean-up: it runs after a cancellation too.
      const cancel::Shield shield;
      util::Command detach{fs::path(build_config::HDIUTIL), {"detach", text_of(volume_)}, std::nullopt,
                           std::nullopt};
      detach.clean_up = true;
      auto run = util::run_with_timeout(detach, CLEANUP_TIMEOUT);
      const auto* finished = run ? std::get_if<util::Finished>(&*run) : nullptr;
      // A null pointer covers both a tool that could not be run and one that did not finish, such
      // as after the time limit; a nonzero wait status is a detach that was refused.
      if (finished == nullptr || finished->wait_status != 0) {
        // The image still holds the folder: it stays, with its proof, for
        // the user or the next extraction's sweep to detach.
        temp_.abandon();
        return false;
      }
    }
    attached_ = false;
    (void)temp_.remove();
    return true;
  }

  Result<LegacyExtractResult> clean_up(Result<LegacyExtractResult> outcome) {
    // This message replaces the failure that ended steps(). It can't hide a success, because
    // steps() succeeds only after its own detach cleared attached_, and release() then has nothing
    // to detach.
    if (!release()) return fail(Error::rejected("Could not detach temporary image; preserved " + text_of(temp_path_)));
    return outcome;
  }

  const fs::path source_;
  const fs::path applications_;
  const fs::path destination_;
  // This and the other reference members point at the caller's arguments, so an Extraction must
  // not outlive the call that made it.
  const Progress& progress_;
  const bool with_helper_;
  const LegacyHooks& hooks_;
  const ExpectedDigests& expected_;
  owned_folder::OwnedFolder temp_;
  fs::path temp_path_;
  fs::path volume_;
  // True while the image may be attached: from just before the attach until a detach succeeded or
  // release() found no mount.
  bool attached_ = false;
  bool created_destination_ = false;
  bool destination_complete_ = false;
};

}  // namespace

json_util::Value LegacyExtractResult::to_value() const {
  json_util::Value value = json_util::Value::object();
  value["path"] = path;
  value["state"] = state;
  return value;
}

ExpectedDigests official_digests() {
  const official::Values& values = official::values();
  return {values.mac_updater_zip_sha256, values.mac_updater_helper_sha256};
}

Result<fs::path> date_helper_path() { return date_helper::date_helper_path(); }

Result<authorizer::AuthorizerRecord> verify_app_with(const fs::path& app, const Inspector& inspector) {
  struct stat info {};
  // A missing app passes this test and is left to the inspector. Only a link at the last path
  // component is refused; the signature would otherwise be judged on the link's target.
  if (!util::has_nul(app) && ::lstat(app.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return fail(Error::rejected("Refusing a linked destination app"));
  }
  std::optional<authorizer::AuthorizerRecord> record = inspector(app);
  // The record must exist, name exactly version 5.3.1 and carry a valid signature; any of the
  // three missing gives the same refusal.
  if (record && record->version == "5.3.1" && record->signature_valid) return std::move(*record);
  return fail(Error::rejected(std::string(NOT_GENUINE)));
}

Status extract_editor_image(const fs::path& zip, const fs::path& destination) {
  return extract_editor_image_with(zip, destination, official_digests().zip_sha256);
}

Status extract_editor_image_with(const fs::path& zip, const fs::path& destination, std::string_view zip_sha256) {
  if (util::has_nul(destination)) return fail(Error::io(EINVAL));
  // A FIFO in place of the download fails instead of hanging.
  auto opened = util::open_regular(zip, true);
  if (!opened) return fail(opened.error());
  // The size, the digest and the ZIP entries all come from this one descriptor, so replacing the
  // file at the path after the check has no effect on what is read.
  util::UniqueFd file = std::move(*opened);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(Error::last_io());
  auto digest = util::sha256_reader(file.get());
  if (!digest) return fail(digest.error());
  if (*digest != zip_sha256) {
    return fail(Error::rejected("ZIP checksum mismatch: use the supported official 5.3.1 Mac updater"));
  }
  // Hashing has moved the file offset to the end, so it is set back before the archive is read.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return fail(Error::last_io());

  using Zip = authorizer_package::ZipArchive;
  auto archive = Zip::open(file.get(), 0, static_cast<std::uint64_t>(info.st_size));
  if (!archive && archive.error() == Zip::OpenFailure::TooManyEntries) {
    return fail(Error::zip("The updater ZIP holds more than " + std::to_string(Zip::MAX_ENTRIES) + " entries"));
  }
  if (!archive) return fail(Error::zip("The updater is not a readable ZIP archive"));
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    // The wanted name is ASCII, so comparing the stored bytes is the same as
    // comparing the names decoded as UTF-8 or code page 437.
    if (archive->entries()[i].raw_name == EDITOR_IMAGE_ENTRY) kept.push_back(i);
  }
  // A ZIP may hold the same name twice, so both none and several are refused instead of taking the
  // first.
  if (kept.size() != 1) return fail(Error::rejected("Expected exactly one editor DMG"));
  auto entry = archive->open_entry(kept.front());
  if (!entry) return fail(Error::zip(entry.error().text()));

  // O_EXCL demands a new file and never overwrites one. A copy that fails later leaves its partial
  // file here; in an Extraction it goes with the temporary folder.
  util::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out.valid()) return fail(Error::last_io());
  // The image shares the free space the extraction asks for with what is
  // expanded from it, so it is no larger; it is compressed, as an updater's
  // layers are, so no larger than their bound either. An entry that declares
  // or brings more fails as a write past a file-size limit does. A damaged
  // entry (its checksum included) is an input-output failure here.
  const authorizer_package::WriteBound bound{
      std::min(FREE_SPACE_REQUIRED, authorizer_package::expansion_bound(static_cast<std::uint64_t>(info.st_size))),
      Error::io(EFBIG)};
  const std::uint64_t declared = archive->entries()[kept.front()].size;
  if (auto copied = authorizer_package::copy_rest(**entry, out.get(), declared, bound); !copied) {
    return fail(copied.error().kind() == error::Kind::Io ? copied.error() : Error::io_text(copied.error().text()));
  }
  // Closed by hand because close can report a late write error, which the destructor of UniqueFd
  // could not return. release() gives up ownership first, so the descriptor is not closed twice.
  if (::close(out.release()) != 0) return fail(Error::last_io());
  return {};
}

namespace {

// Shared end of run_tool and run_package_tool, which differ only in how the Command is built.
// Failures start with the program's file name: for "/usr/bin/ditto" a time-out reads "ditto: timed
// out".
Result<std::string> run_command(const util::Command& command) {
  const std::string name = util::path_string(command.program.filename());
  auto run = util::run_for_output(command, TOOL_TIMEOUT);
  if (!run) return fail(run.error());
  switch (run->end) {
    case util::ToolEnd::Answered:
      return util::lossy_utf8(run->stdout_bytes);
    case util::ToolEnd::TimedOut:
      return fail(Error::rejected(name + ": timed out"));
    case util::ToolEnd::OutputCut:
    case util::ToolEnd::Failed:
      break;
  }
  // The tool's complaint is preferred; its standard output serves only when the complaint is
  // empty, for tools that print their errors there.
  std::string detail = run->complaint();
  if (detail.empty()) detail = util::py_strip(util::lossy_utf8(run->stdout_bytes));
  return fail(Error::rejected(name + ": " + detail));
}

}  // namespace

Result<std::string> run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(Error::io(EINVAL));
  return run_command(util::command_for(argv));
}

Result<std::string> run_package_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(Error::io(EINVAL));
  return run_command(util::media_tool_command(argv));
}

Result<LegacyExtractResult> extract_legacy_with(std::string_view zip, std::optional<std::string_view> applications,
                                                const Progress& progress, bool with_helper,
                                                const LegacyHooks& hooks) {
  // The temporary digests live until this whole call has returned, which is long enough for the
  // reference that Extraction keeps.
  return extract_legacy_with(zip, applications, progress, with_helper, hooks, official_digests());
}

Result<LegacyExtractResult> extract_legacy_with(std::string_view zip, std::optional<std::string_view> applications,
                                                const Progress& progress, bool with_helper,
                                                const LegacyHooks& hooks, const ExpectedDigests& expected) {
  // Only the ZIP path has its "~" expanded; a given applications folder is used as it stands.
  // Without one, a home of "/Users/me" gives "/Users/me/Applications".
  auto source = util::expanduser(fs::path(std::string(zip)));
  if (!source) return fail(source.error());
  fs::path folder;
  if (applications) {
    folder = fs::path(std::string(*applications));
  } else {
    auto home = util::home_dir();
    if (!home) return fail(home.error());
    folder = *home / "Applications";
  }
  Extraction extraction(*source, folder, progress, with_helper, hooks, expected);
  return extraction.run();
}

}  // namespace liftcore::legacy_extract
