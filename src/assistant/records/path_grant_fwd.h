// The names of the path grant's request and decision, for headers that only
// pass them along: path_grant.h defines them, with the record codecs that
// make it costly to include.
#pragma once

#include <variant>

namespace velk::assistant::tools {

struct PathGrantRequest;

namespace path_grant_decision {
struct Deny;
struct AllowOnce;
struct AllowAlways;
}  // namespace path_grant_decision

using PathGrantDecision = std::variant<path_grant_decision::Deny, path_grant_decision::AllowOnce,
                                       path_grant_decision::AllowAlways>;

}  // namespace velk::assistant::tools
