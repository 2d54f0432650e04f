// A catalog run hands the keys to the host in its environment and nowhere else: once the run
// is over, no copy of a key is left unwiped in freed memory, whether the host answers or not.
#include <gtest/gtest.h>

#include <fstream>

#include "support/freed_bytes_watch.hpp"
#include "support/temp_dir.hpp"
#include "zorva/broker/executable_pin.hpp"
#include "zorva/providers/provider_catalog.hpp"

namespace {

using namespace providers;
namespace fs = std::filesystem;

// Not on the heap, so the only heap copies are the ones the run makes.
constexpr std::string_view kLegacyKey = "sk-or-v1-legacy-7d2f9c41b8e6a035-never-freed-unwiped";
constexpr std::string_view kNativeKey = "sk-native-91c3e8a2f5d7b460-never-freed-unwiped";

TEST(CatalogSecretCopies, ARunLeavesNoKeyInFreedMemory) {
    support::TempDir dir{"zorva-catalog-copies"};
    const fs::path markers = dir.path() / "markers", output = dir.path() / "output";
    fs::create_directory(markers);
    ::setenv("FAKE_SIDECAR_HOST_MARKERS", markers.c_str(), 1);
    ::setenv("FAKE_SIDECAR_HOST_OUTPUT", output.c_str(), 1);
    ::setenv("FAKE_SIDECAR_HOST_SCENARIO", "template", 1);
    std::ofstream(output, std::ios::binary)
        << R"({"contractVersion":"{contract}","requestId":"{requestId}","status":"ready","models":[],)"
           R"("codexProvenance":"unavailable"})";
    auto pinned = broker::pin_executable_open(ZORVA_FAKE_SIDECAR_HOST);
    ASSERT_TRUE(pinned);
    local_execution::SidecarHostProgram host{ZORVA_FAKE_SIDECAR_HOST,
                                             std::make_shared<base::UniqueFd>(std::move(pinned->fd))};
    for (std::string_view key : {kLegacyKey, kNativeKey}) {
        support::FreedBytesWatch watch(key);
        {
            CatalogConnections inputs;
            inputs.connections = {{"abcdefabcdefabcdefabcdef", "native-connection-abcdefabcdefabcdefabcdef",
                                   "https://models.example.invalid/v1", {}}};
            inputs.keysByAlias.emplace("native-connection-abcdefabcdefabcdefabcdef", base::SecureString(kNativeKey));
            auto answered = run_provider_catalog_host(host, "/repo", base::SecureString(kLegacyKey), inputs);
            EXPECT_TRUE(answered) << key;
            // A host that cannot be started gets the same environment built.
            local_execution::SidecarHostProgram gone{"/nonexistent/host", std::make_shared<base::UniqueFd>()};
            EXPECT_FALSE(run_provider_catalog_host(gone, "/repo", base::SecureString(kLegacyKey), inputs));
        }
        EXPECT_EQ(watch.hits(), 0u) << key;
    }
    for (const char* name : {"FAKE_SIDECAR_HOST_MARKERS", "FAKE_SIDECAR_HOST_OUTPUT", "FAKE_SIDECAR_HOST_SCENARIO"})
        ::unsetenv(name);
}

}  // namespace
