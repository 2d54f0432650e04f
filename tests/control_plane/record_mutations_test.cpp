// The control plane's answers and the module's arguments, spoiled one member at a time:
// what the readers say is what the front end and the logs get.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/control_plane/companies.hpp"
#include "zorva/control_plane/github_setup.hpp"

namespace {

using zorva::test::decode_only;
using zorva::test::round_trip_report;

TEST(ControlPlaneRecordMutations, CompanyAndSetupRequest) {
    EXPECT_EQ(round_trip_report(R"({"companyId":"c1","name":"N","role":"owner"})",
                                decode_only<control_plane::NativeCompany>),
              R"(round trip: ok
-companyId: missing field `companyId`
+companyId: duplicate field `companyId`
~companyId: unknown field `companyIdX`, expected one of `companyId`, `name`, `role`
!companyId: invalid type: boolean `true`, expected a string
-name: missing field `name`
+name: duplicate field `name`
~name: unknown field `nameX`, expected one of `companyId`, `name`, `role`
!name: invalid type: boolean `true`, expected a string
-role: missing field `role`
+role: duplicate field `role`
~role: unknown field `roleX`, expected one of `companyId`, `name`, `role`
!role: invalid type: boolean `true`, expected a string
)");
    EXPECT_EQ(round_trip_report(R"({"target":"install"})", decode_only<control_plane::GithubSetupOpenRequest>), R"(round trip: ok
-target: missing field `target`
+target: duplicate field `target`
~target: unknown field `targetX`, expected `target`
!target: invalid type: boolean `true`, expected string or map
)");
}

}  // namespace
