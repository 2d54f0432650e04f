#pragma once
// One recording stand-in for the conversation store and the system map, as hostile as the
// real ones: every call is recorded (name and arguments) in order, any answer can be
// scripted to an error text, references may hold NUL bytes, bytes that are not UTF-8 or a
// leading "-", bindings may repeat, and each call can be slowed down, as a store on a busy
// disk or a host that takes its time would be.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zorva/broker/executable_pin.hpp"
#include "zorva/plan_worktrees/neighbours.hpp"

namespace support {

class RecordingNeighbours final : public zorva::plan_worktrees::ConversationStore,
                                  public zorva::plan_worktrees::SystemMap {
public:
    using Binding = zorva::plan_worktrees::AcceptanceBindingEntry;
    using Evidence = zorva::plan_worktrees::PlanningEvidence;
    using PlanSource = zorva::plan_worktrees::PlanSourceResult;

    // ---- script ----
    std::vector<Binding> bindings;                  // what the listing gives, in order
    std::optional<std::string> list_error;          // the listing fails with this text
    std::optional<std::string> conversation_error;  // loading the conversation fails
    std::optional<std::string> acceptance_error;    // loading the acceptance fails
    std::string accepted_at = "2025-01-02T03:04:05.000Z";
    base::json::Value basis;                        // the planning evidence (its accepted-source basis)
    base::json::Value draft;                        // the accepted draft
    std::optional<std::string> world_storage_root;  // what the planning-world probe finds
    std::optional<std::string> evidence_error;
    std::optional<std::string> world_error;
    std::filesystem::path host_program = "/nonexistent/sidecar-host";
    std::optional<std::string> host_program_error;
    std::optional<PlanSource> plan_source;  // none: the host says unavailable
    std::optional<std::string> host_error;
    std::chrono::milliseconds delay{0};     // every call waits this long first

    // ---- record ----
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::optional<zorva::plan_worktrees::PlanSourceRequest> last_host_request() const {
        std::lock_guard lock(mutex_);
        return host_request_;
    }

    base::Result<std::vector<Binding>, std::string> list_acceptance_bindings(std::string_view account,
                                                                             std::string_view device,
                                                                             uint32_t limit) override {
        note("list_acceptance_bindings " + std::string(account) + " " + std::string(device) + " " +
             std::to_string(limit));
        if (list_error) return base::fail(*list_error);
        if (bindings.size() > limit) return base::fail(std::string("product_conversation_invalid"));
        return bindings;
    }
    base::Result<zorva::plan_worktrees::ConversationRecord, std::string> load_conversation_record(
        std::string_view account, std::string_view device, std::string_view conversation) override {
        note("load_conversation_record " + std::string(account) + " " + std::string(device) + " " +
             std::string(conversation));
        if (conversation_error) return base::fail(*conversation_error);
        return zorva::plan_worktrees::ConversationRecord{"{\"conversationRef\":\"" + std::string(conversation) + "\"}"};
    }
    base::Result<Binding, std::string> load_acceptance_binding(std::string_view account, std::string_view device,
                                                               std::string_view conversation) override {
        note("load_acceptance_binding " + std::string(account) + " " + std::string(device) + " " +
             std::string(conversation));
        if (acceptance_error) return base::fail(*acceptance_error);
        for (const Binding& b : bindings)
            if (b.conversationRef == conversation) {
                Binding found = b;
                found.acceptedAt = accepted_at;
                return found;
            }
        return base::fail(std::string("product_conversation_not_found"));
    }
    base::Result<Evidence, std::string> accepted_planning_evidence(const zorva::plan_worktrees::ConversationRecord&,
                                                                   const Binding& acceptance) override {
        note("accepted_planning_evidence " + acceptance.conversationRef);
        if (evidence_error) return base::fail(*evidence_error);
        Evidence evidence;
        evidence.draftFingerprint = "sha256:" + std::string(64, '1');
        evidence.planningEvidenceFingerprint = "sha256:" + std::string(64, '2');
        evidence.draft = draft;
        evidence.planningEvidence = basis;
        return evidence;
    }
    base::Result<void, std::string> find_planning_world_snapshot(const std::filesystem::path& state_dir,
                                                                 const std::filesystem::path& checkout,
                                                                 Evidence& evidence) override {
        note("find_planning_world_snapshot " + state_dir.string() + " " + checkout.string());
        if (world_error) return base::fail(*world_error);
        evidence.worldStorageRoot = world_storage_root;
        return {};
    }
    // The program pinned as the registry would pin it; one that cannot be read comes back
    // without bytes, and a run of it finds no host.
    base::Result<broker::PinnedProgram, std::string> sidecar_host_program() override {
        note("sidecar_host_program");
        if (host_program_error) return base::fail(*host_program_error);
        broker::PinnedProgram program{host_program, nullptr};
        if (auto pinned = broker::pin_executable_open(host_program))
            program.fd = std::make_shared<base::UniqueFd>(std::move(pinned->fd));
        return program;
    }
    base::Result<std::variant<PlanSource, zorva::plan_worktrees::PlanSourceUnavailable>, std::string>
    run_plan_source_host(const broker::PinnedProgram& program, const zorva::plan_worktrees::PlanSourceRequest& request,
                         const Evidence&) override {
        note("run_plan_source_host " + program.program.string());
        {
            std::lock_guard lock(mutex_);
            host_request_ = request;
        }
        if (host_error) return base::fail(*host_error);
        if (!plan_source) return zorva::plan_worktrees::PlanSourceUnavailable{};
        return *plan_source;
    }

private:
    void note(std::string call) {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::optional<zorva::plan_worktrees::PlanSourceRequest> host_request_;
};

}  // namespace support
