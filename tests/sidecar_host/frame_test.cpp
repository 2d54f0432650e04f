// The sidecar host's frame: one flag of ours or nothing at all; any input at all gets one
// reply that the app can read, and the host leaves nothing running.
#include <array>

#include "sidecar_host/host_fixture.hpp"

namespace host_test {
namespace {

// A good flag is not enough: two of them together are refused, and so is one with a value
// attached. Standard input holds a readable object each time, so the arguments alone decide the
// outcome.
TEST(HostFrame, WithoutAFlagOfOursItExitsTwoSilently) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--agent"}, {"--local-repository-view", "--local-system-map"}, {"-"},
          {"--local-repository-view=1"}}) {
        base::ProcessResult ran = run_raw(args, "{}\n");
        EXPECT_EQ(ran.exit_code, 2);
        EXPECT_EQ(ran.out, "");
    }
    EXPECT_TRUE(no_children_left());
}

TEST(HostFrame, AnyRequestGetsOneReadableReply) {
    struct Mode {
        HostRun run;
        std::string_view reason;
    };
    // Both plan-source modes give the same reason, so the contract in the reply is what tells them
    // apart.
    const std::array<Mode, 5> modes = {{{HostRun::RepositoryView, "local_repository_view_unavailable"},
                                        {HostRun::SystemMap, "local_system_map_unavailable"},
                                        {HostRun::PlanSource, "local_plan_source_unavailable"},
                                        {HostRun::PlanSourceMaterialize, "local_plan_source_unavailable"},
                                        {HostRun::ProviderCatalog, "local_provider_catalog_unavailable"}}};
    for (const Mode& mode : modes) {
        const auto& spec = local_execution::host_run_spec(mode.run);
        const std::string contract(spec.contract);
        // REST has to begin with its own comma, or be empty. envelope("") is an object with just
        // the contract and the request id.
        auto envelope = [&](std::string_view rest) {
            return R"({"contractVersion":")" + contract + R"(","requestId":"req-1")" + std::string(rest) + "}";
        };
        struct Case {
            std::string what, input, echoed;
        };
        // ECHOED is the request id the reply must carry: "req-1" wherever the input is a readable
        // object, even under another contract, and empty otherwise. The NUL case passes its length
        // because a plain literal would end at the first NUL. The too-long case is the limit in
        // spaces and three bytes more, and would be readable but for its size.
        const std::vector<Case> cases = {
            {"nothing", "", ""},
            {"not JSON", "{\n", ""},
            {"NUL bytes", std::string("{\"a\":\0}\n", 9), ""},
            {"bad UTF-8", "{\"contractVersion\":\"\xff\"}\n", ""},
            {"too long", std::string(spec.requestLimit, ' ') + "{}\n", ""},
            {"an array", "[1,2]\n", ""},
            {"another contract", R"({"contractVersion":"zorva-other.v1","requestId":"req-1"})", "req-1"},
            {"an unknown member", envelope(R"(,"surplus":1)"), "req-1"},
            {"no members of its own", envelope(""), "req-1"},
            {"a path beginning with a dash",
             envelope(R"(,"repositoryPath":"-C/tmp","accountId":"a","repositoryHandleId":"h","operation":{"kind":"overview"})"),
             "req-1"},
            {"a path with NUL",
             envelope(R"(,"repositoryPath":"/tmp\u0000x","accountId":"a","repositoryHandleId":"h","operation":{"kind":"overview"})"),
             "req-1"},
        };
        for (const Case& c : cases) {
            base::ProcessResult ran = run_raw({std::string(spec.flag)}, c.input);
            // A refused request is still an answered one: the exit code stays 0 and the refusal is
            // in the reply, unlike the 2 for bad arguments.
            EXPECT_EQ(ran.exit_code, 0) << contract << ": " << c.what;
            ASSERT_TRUE(ran.out.ends_with("}\n")) << contract << ": " << c.what;
            auto reply = json::parse(ran.out);
            ASSERT_TRUE(reply.has_value()) << ran.out;
            EXPECT_EQ(reply->find("contractVersion")->as_string(), contract) << c.what;
            EXPECT_EQ(reply->find("requestId")->as_string(), c.echoed) << c.what;
            EXPECT_EQ(reply->find("status")->as_string(), "unavailable") << c.what;
            EXPECT_EQ(reply->find("reason")->as_string(), mode.reason) << c.what;
            // The first newline is also the last byte, so there is one line and nothing after it.
            EXPECT_EQ(ran.out.find("\n"), ran.out.size() - 1) << "one compact line";
        }
    }
    EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace host_test
