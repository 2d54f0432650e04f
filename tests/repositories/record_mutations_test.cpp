// The repository mapping and the module's arguments, spoiled one member at a time.
#include <gtest/gtest.h>

#include "support/record_mutations.hpp"
#include "zorva/repositories/repository.hpp"
#include "zorva/repositories/repository_commands.hpp"
#include "zorva/repositories/repository_view.hpp"

namespace {

using zorva::test::decode_only;
using zorva::test::round_trip_report;

TEST(RepositoryRecordMutations, Mapping) {
    const repositories::RepositorySelectionMapping mapping{"zorva-local.repository-selection.v1",
                                                           "repo_0123456789abcdef0123456789abcdef", "acct", "dev",
                                                           "/home/u/r"};
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto m = TRY(repositories::parse_repository_mapping(text));
        return repositories::write_repository_mapping(m);
    };
    EXPECT_EQ(round_trip_report(repositories::write_repository_mapping(mapping), read_back), R"(round trip: ok
-contractVersion: missing field `contractVersion`
+contractVersion: duplicate field `contractVersion`
~contractVersion: unknown field `contractVersionX`, expected one of `contractVersion`, `repositoryHandleId`, `accountRef`, `deviceRef`, `canonicalPath`
!contractVersion: invalid type: boolean `true`, expected a string
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `contractVersion`, `repositoryHandleId`, `accountRef`, `deviceRef`, `canonicalPath`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected one of `contractVersion`, `repositoryHandleId`, `accountRef`, `deviceRef`, `canonicalPath`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected one of `contractVersion`, `repositoryHandleId`, `accountRef`, `deviceRef`, `canonicalPath`
!deviceRef: invalid type: boolean `true`, expected a string
-canonicalPath: missing field `canonicalPath`
+canonicalPath: duplicate field `canonicalPath`
~canonicalPath: unknown field `canonicalPathX`, expected one of `contractVersion`, `repositoryHandleId`, `accountRef`, `deviceRef`, `canonicalPath`
!canonicalPath: invalid type: boolean `true`, expected a string
)");
}

TEST(RepositoryRecordMutations, Requests) {
    EXPECT_EQ(round_trip_report(R"({"accountRef":"a","deviceRef":"d"})",
                                decode_only<repositories::RepositorySetupBindRequest>),
              R"(round trip: ok
-accountRef: missing field `accountRef`
+accountRef: duplicate field `accountRef`
~accountRef: unknown field `accountRefX`, expected `accountRef` or `deviceRef`
!accountRef: invalid type: boolean `true`, expected a string
-deviceRef: missing field `deviceRef`
+deviceRef: duplicate field `deviceRef`
~deviceRef: unknown field `deviceRefX`, expected `accountRef` or `deviceRef`
!deviceRef: invalid type: boolean `true`, expected a string
)");
    EXPECT_EQ(round_trip_report(R"({"repositoryHandleId":"h","planId":"p","operation":{"kind":"overview"}})",
                                decode_only<repositories::LocalRepositoryViewLoadRequest>),
              R"(round trip: ok
-repositoryHandleId: missing field `repositoryHandleId`
+repositoryHandleId: duplicate field `repositoryHandleId`
~repositoryHandleId: unknown field `repositoryHandleIdX`, expected one of `repositoryHandleId`, `planId`, `operation`
!repositoryHandleId: invalid type: boolean `true`, expected a string
-planId: ok
+planId: duplicate field `planId`
~planId: unknown field `planIdX`, expected one of `repositoryHandleId`, `planId`, `operation`
!planId: invalid type: boolean `true`, expected a string
-operation: missing field `operation`
+operation: duplicate field `operation`
~operation: unknown field `operationX`, expected one of `repositoryHandleId`, `planId`, `operation`
!operation: invalid type: boolean `true`, expected internally tagged enum LocalRepositoryViewOperation
)");
}

TEST(RepositoryRecordMutations, ViewOperations) {
    auto read_back = [](std::string_view text) -> base::Result<std::string, std::string> {
        auto operation = TRY(base::json::parse_as<repositories::LocalRepositoryViewOperation>(text));
        return repositories::write_view_operation(operation);
    };
    EXPECT_EQ(round_trip_report(R"({"kind":"file_tree","rootHandle":"h","limit":10})", read_back), R"(round trip: ok
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: missing field `kind`
!kind: invalid type: boolean `true`, expected a string
-rootHandle: ok
+rootHandle: duplicate field `rootHandle`
~rootHandle: unknown field `rootHandleX`, expected `rootHandle` or `limit`
!rootHandle: invalid type: boolean `true`, expected a string
-limit: missing field `limit`
+limit: duplicate field `limit`
~limit: unknown field `limitX`, expected `rootHandle` or `limit`
!limit: invalid type: boolean `true`, expected u64
)");
    EXPECT_EQ(round_trip_report(R"({"kind":"diff","filePathHandle":"f","cursor":2,"limit":10})", read_back), R"(round trip: ok
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: missing field `kind`
!kind: invalid type: boolean `true`, expected a string
-filePathHandle: missing field `filePathHandle`
+filePathHandle: duplicate field `filePathHandle`
~filePathHandle: unknown field `filePathHandleX`, expected one of `filePathHandle`, `cursor`, `limit`
!filePathHandle: invalid type: boolean `true`, expected a string
-cursor: missing field `cursor`
+cursor: duplicate field `cursor`
~cursor: unknown field `cursorX`, expected one of `filePathHandle`, `cursor`, `limit`
!cursor: invalid type: boolean `true`, expected u64
-limit: missing field `limit`
+limit: duplicate field `limit`
~limit: unknown field `limitX`, expected one of `filePathHandle`, `cursor`, `limit`
!limit: invalid type: boolean `true`, expected u64
)");
    EXPECT_EQ(round_trip_report(R"({"kind":"file_content","filePathHandle":"f","cursor":2,"limit":10})", read_back),
              R"(round trip: ok
-kind: missing field `kind`
+kind: duplicate field `kind`
~kind: missing field `kind`
!kind: invalid type: boolean `true`, expected a string
-filePathHandle: missing field `filePathHandle`
+filePathHandle: duplicate field `filePathHandle`
~filePathHandle: unknown field `filePathHandleX`, expected one of `filePathHandle`, `cursor`, `limit`
!filePathHandle: invalid type: boolean `true`, expected a string
-cursor: missing field `cursor`
+cursor: duplicate field `cursor`
~cursor: unknown field `cursorX`, expected one of `filePathHandle`, `cursor`, `limit`
!cursor: invalid type: boolean `true`, expected u64
-limit: missing field `limit`
+limit: duplicate field `limit`
~limit: unknown field `limitX`, expected one of `filePathHandle`, `cursor`, `limit`
!limit: invalid type: boolean `true`, expected u64
)");
}

}  // namespace
