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

#include "liftcore/dates.hpp"
#include "liftcore/error.hpp"
#include "liftcore/json_util.hpp"
#include "liftcore/plist_util.hpp"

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

}  // namespace liftcore::registration
