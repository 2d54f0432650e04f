#pragma once
// The local-execution records the broker state holds, and the hooks through which the
// shell-session bind reaches local execution. The records are plain values; what they
// mean, how they are read, written and checked lives in src/local_execution.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/base/result.hpp"

namespace commands {
struct Application;
}

namespace broker {

struct BrokerRuntimeState;

// The execution binding the control plane issues for one local execution of a plan: the
// eleven members in their declared order.
struct ExecutionBindingV1 {
    uint32_t dtoVersion = 1;
    std::string accountId;
    std::string deviceId;
    std::string planId;
    std::string acceptedRevisionId;
    std::string planWorkspaceId;
    std::string repositoryConnectionId;
    std::string repositoryHandleId;
    std::string directConversationId;
    std::string localRuntimeReleaseId;
    std::string draftFingerprint;
    friend bool operator==(const ExecutionBindingV1&, const ExecutionBindingV1&) = default;
};

// The open execution lane of the bound account and device.
struct ActiveExecutionLane {
    std::string accountRef;
    std::string deviceRef;
    std::string laneId;
    std::string startReceiptId;
    ExecutionBindingV1 binding;
    std::string sessionId;  // the agent session whose lane opened it
    friend bool operator==(const ActiveExecutionLane&, const ActiveExecutionLane&) = default;
};

// The admitted bindings are keyed by plan id and hold at most this many plans.
inline constexpr std::size_t kMaxAdmittedBindings = 8;

// Bound by the setup hook; a state without them binds without the local-execution steps.
struct LocalExecutionHooks {
    // Under the broker lock during a bind: finishes the bookkeeping of a lane left open for
    // the account and device. Errors are "local_execution_" identifiers.
    std::function<base::Result<void, std::string>(BrokerRuntimeState&, std::string_view account,
                                                   std::string_view device)>
        close_out;
    // After a successful bind: one submission pass of the pending receipts, awaited.
    std::function<boost::asio::awaitable<void>(commands::Application&)> after_bind;
};

}  // namespace broker
