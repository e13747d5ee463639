// The registration metadata plan: the two values VOCALOID5 checks in a
// voice component's record besides what the install operation adds, planned
// for a list of components in one step: the install date (through the date
// plan of liftcore::dates) and the version (a fixed policy). The new document
// stays in memory; nothing is written anywhere.
//
// Stateless; callable from any thread (the encoder decides about its own).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "liftcore/base/error.hpp"
#include "liftcore/base/json_util.hpp"
#include "liftcore/base/plist_util.hpp"
#include "liftcore/records/dates.hpp"

namespace liftcore::registration {

// {"Major": 5, "Minor": 0, "Revision": 0}, integers, in this order.
plist_util::Value version_value();

// The JSON preview report of one plan (scope "v2-v5-metadata-preview").
using RegistrationPlan = json_util::Value;

struct PlannedRegistration {
  plist_util::Value root;  // the destination with dates and versions set
  RegistrationPlan report;
};

// Checks every component's record in the destination, plans the dates
// (encoder and date handed on to dates::plan_dates; no date means today's
// local date) and sets each component's "Version" to the policy value.
Result<PlannedRegistration> plan_registration_metadata(
    const plist_util::Value& destination, const plist_util::Value& source,
    const std::vector<std::string>& component_ids, const dates::DateEncoder& encoder,
    std::optional<std::chrono::year_month_day> date = std::nullopt);

// The property list with the versions and then the dates of a metadata
// plan's receipt undone, as a new value. Refuses ("Version changed since
// preview; rollback refused") before changing anything when a current
// "Version" is not what the receipt says the plan wrote; "Invalid metadata
// receipt" for anything but such a receipt. The dates are undone by
// dates::rollback_preview with the receipt's "date_receipt".
Result<plist_util::Value> rollback_registration_metadata(const plist_util::Value& plist,
                                                         const json_util::Value& receipt);

}  // namespace liftcore::registration
