/*
 * Runs the product-conversation commands against the broker's record store and offers the same
 * store to plan worktrees. Each command takes the broker lock first and holds the guard until it
 * returns, so its identity checks, store access and any change of context happen under one hold.
 * Account and device come from broker state, not from the request, and the repository handle must
 * have a loadable mapping before a command succeeds. The work itself is done by the store
 * operations, whose errors leave here as text. BrokerConversationStore reaches those operations
 * through a BrokerStore and takes no lock, so its callers must already hold the broker's.
 */
#include "zorva/conversations/commands.hpp"

#include <algorithm>

#include "zorva/base/clock.hpp"
#include "zorva/broker/command_entry.hpp"
#include "zorva/broker/custodian.hpp"
#include "zorva/broker/plan_worktree_hooks.hpp"
#include "zorva/broker/record_store.hpp"
#include "zorva/conversations/store.hpp"
#include "zorva/repositories/repository.hpp"

namespace conversations {
namespace {

using broker::BrokerStateGuard;
using zorva::plan_worktrees::LocalStoreRecords;

// The text for a missing record store in with_store and run. check_mapping answers the same
// condition with the repository code CustodyUnavailable, so the text a caller sees depends on
// which helper runs first.
std::string store_unavailable() {
    return std::string(storage::custody_error_code(storage::LocalStoreError::Unavailable));
}

// What each body needs under the lock: the setup context's identity and the record store.
struct Locked {
    BrokerStateGuard guard;
    broker::RepositorySetupContext setup;
};

// Returns a copy of the context, so the caller's account and device stay fixed even if the state
// behind the guard is changed later in the command.
base::Result<broker::RepositorySetupContext, std::string> setup_context(BrokerStateGuard& guard) {
    if (!guard->repositorySetupContext)
        return base::fail(std::string(repositories::repository_error_code(
            repositories::RepositoryError::SetupContextUnestablished)));
    return *guard->repositorySetupContext;
}

// Only whether the mapping loads matters; the mapping itself is dropped. The repository error code
// is passed on as text, so an unmapped handle stops the command with that code.
base::Result<void, std::string> check_mapping(BrokerStateGuard& guard, const broker::RepositorySetupContext& setup,
                                              std::string_view handle) {
    storage::LocalStore* store = broker::record_store(*guard);
    if (!store)
        return base::fail(
            std::string(repositories::repository_error_code(repositories::RepositoryError::CustodyUnavailable)));
    auto mapped = repositories::load_repository_mapping(*store, setup, setup, handle);
    if (!mapped) return base::fail(std::string(repositories::repository_error_code(mapped.error())));
    return {};
}

// Runs OPERATION on the state's record store; its error becomes the store's text.
template <class Operation>
auto with_store(BrokerStateGuard& guard, Operation operation)
    -> base::Result<typename decltype(operation(std::declval<LocalStoreRecords&>()))::value_type, std::string> {
    // The store is looked up through the held guard on each call, and records lives only for the
    // one operation. The operation must therefore return its result by value and keep no reference
    // to records.
    storage::LocalStore* store = broker::record_store(*guard);
    if (!store) return base::fail(store_unavailable());
    LocalStoreRecords records(*store);
    auto result = operation(records);
    // Here the enum becomes text: numbers 0 to 7 are the record store's own errors and 8 to 10 the
    // conversation errors, all spelled by conversation_error_text.
    if (!result) return base::fail(conversation_error_text(result.error()));
    return std::move(*result);
}

// The catalog commands' prologue: both contexts, the authority check, the mapping.
base::Result<broker::BrokerContext, std::string> catalog_authority(BrokerStateGuard& guard,
                                                                   const CatalogRequest& request) {
    // The broker context is asked for before the setup context, so when both are absent the caller
    // gets the broker context's error.
    broker::BrokerContext context = TRY(broker::current_broker_context(*guard));
    broker::RepositorySetupContext setup = TRY(setup_context(guard));
    // The request must name the plan workspace the broker is currently in, and both contexts must
    // agree on account and device. With a context at pws_1, a request for pws_2 is refused here,
    // before the repository mapping or the catalog is read.
    if (request.planWorkspaceRef != context.planWorkspaceRef || setup.accountRef != context.accountRef ||
        setup.deviceRef != context.deviceRef)
        return base::fail(std::string(kCatalogAuthorityMismatch));
    TRY(check_mapping(guard, setup, request.repositoryHandleId));
    return context;
}

// A clock set before 1970 gives 0 instead of a negative createdAt: a reading of -5 becomes 0.
int64_t unix_millis_now() { return std::max<int64_t>(0, base::SystemClock::instance().now_millis()); }

}  // namespace

base::Result<Catalog, std::string> load_conversation_catalog_command(broker::BrokerStateMutex& state,
                                                                    const CatalogRequest& request) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::BrokerContext context = TRY(catalog_authority(guard, request));
    return with_store(guard, [&](LocalStoreRecords& records) {
        return load_conversation_catalog(records, context.accountRef, context.deviceRef, request);
    });
}

base::Result<Catalog, std::string> create_catalog_conversation_command(broker::BrokerStateMutex& state,
                                                                      const CatalogRequest& request) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::BrokerContext context = TRY(catalog_authority(guard, request));
    // Read after the lock and the checks, so time spent waiting for the lock does not make
    // createdAt older than the moment of creation.
    const int64_t now = unix_millis_now();
    return with_store(guard, [&](LocalStoreRecords& records) {
        return create_catalog_conversation(records, context.accountRef, context.deviceRef, request, now);
    });
}

base::Result<std::monostate, std::string> persist_conversation_command(broker::BrokerStateMutex& state,
                                                                       const ConversationRecord& request) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::RepositorySetupContext setup = TRY(setup_context(guard));
    TRY(check_mapping(guard, setup, request.repositoryHandleId));
    // with_store moves a value out of the result, which a void result does not have, so the lambda
    // turns success into std::monostate. The TRY inside leaves the lambda only; with_store then
    // converts the error to text.
    return with_store(guard, [&](LocalStoreRecords& records) -> ConversationResult<std::monostate> {
        TRY(persist_conversation_record(records, setup.accountRef, setup.deviceRef, request));
        return std::monostate{};
    });
}

base::Result<ConversationRecord, std::string> load_conversation_command(broker::BrokerStateMutex& state,
                                                                        const std::string& conversation_ref) {
    auto guard = TRY(broker::lock_broker_state(state));
    broker::RepositorySetupContext setup = TRY(setup_context(guard));
    // The request carries just the conversation reference, so the repository handle is known only
    // once the record is loaded. The mapping check has to follow the load, and the record is
    // returned only if it passes.
    ConversationRecord record = TRY(with_store(guard, [&](LocalStoreRecords& records) {
        return load_conversation_record(records, setup.accountRef, setup.deviceRef, conversation_ref);
    }));
    TRY(check_mapping(guard, setup, record.repositoryHandleId));
    return record;
}

base::Result<AcceptanceBinding, std::string> bind_conversation_acceptance_command(broker::BrokerStateMutex& state,
                                                                                  const BindRequest& request) {
    auto guard = TRY(broker::lock_broker_state(state));
    const broker::RepositorySetupContext setup = TRY(setup_context(guard));
    // Only a local placement names a device, and it must be this one. A managed cloud placement
    // gives a null pointer here and skips the comparison.
    if (const LocalPlacement* local = request.placement.local(); local && local->deviceId != setup.deviceRef)
        return base::fail(std::string(kDeviceChanged));
    TRY(check_mapping(guard, setup, request.repositoryHandleId));
    // Runs before the binding is written: if closing the session is not confirmed, the command
    // ends with the stored binding and the broker context as they were.
    if (!broker::close_agent_host_session(*guard)) return base::fail(std::string(broker::kLocalSessionCleanupUnconfirmed));
    // The hook is optional, and so is the object holding it. When set, it runs before the new
    // binding is stored, and its error stops the bind.
    if (guard->planWorktreeHooks && guard->planWorktreeHooks->classify_legacy)
        TRY(guard->planWorktreeHooks->classify_legacy(*guard, setup.accountRef, setup.deviceRef));
    // A refused or failed bind returns here, so grants are revoked and the context moved only
    // after the store has accepted the binding.
    AcceptanceBinding binding = TRY(with_store(guard, [&](LocalStoreRecords& records) {
        return bind_conversation_acceptance(records, setup.accountRef, setup.deviceRef, request);
    }));
    (void)broker::revoke_grants_on_acceptance_bind(guard);
    // Moves the broker to the accepted plan workspace. After a bind from pws_1 to pws_2,
    // catalog_authority accepts catalog requests for pws_2 and refuses those for pws_1, as long as
    // this context stands.
    guard->brokerContext = broker::BrokerContext{setup.accountRef, setup.deviceRef, request.planWorkspaceId};
    return binding;
}

// ---- The store as plan worktrees reach it ----------------------------------------------------

namespace {

// The fields are filled by position, so their order must follow AcceptanceBindingEntry. The last
// one is the whole binding as compact JSON, beside the members copied out of it.
zorva::plan_worktrees::AcceptanceBindingEntry entry_of(const AcceptanceBinding& binding) {
    return {binding.conversationRef, binding.acceptedRevisionId, binding.planWorkspaceId, binding.repositoryHandleId,
            binding.acceptedAt, serialize_acceptance_binding(binding)};
}

class BrokerConversationStore final : public zorva::plan_worktrees::ConversationStore {
public:
    explicit BrokerConversationStore(std::shared_ptr<broker::BrokerStore> store) : store_(std::move(store)) {}

    base::Result<std::vector<zorva::plan_worktrees::AcceptanceBindingEntry>, std::string> list_acceptance_bindings(
        std::string_view account, std::string_view device, uint32_t limit) override {
        auto bindings = TRY(run([&](LocalStoreRecords& records) {
            // The namespace must be written out: inside the class the plain name finds the member
            // function, which hides the store operation. The two loaders below need it for the
            // same reason.
            return conversations::list_acceptance_bindings(records, account, device, limit);
        }));
        std::vector<zorva::plan_worktrees::AcceptanceBindingEntry> entries;
        entries.reserve(bindings.size());
        for (const AcceptanceBinding& binding : bindings) entries.push_back(entry_of(binding));
        return entries;
    }

    base::Result<zorva::plan_worktrees::ConversationRecord, std::string> load_conversation_record(
        std::string_view account, std::string_view device, std::string_view conversation_ref) override {
        ConversationRecord record = TRY(run([&](LocalStoreRecords& records) {
            return conversations::load_conversation_record(records, account, device, conversation_ref);
        }));
        // Plan worktrees have their own ConversationRecord type, built here from the serialized
        // JSON of the store's record.
        return zorva::plan_worktrees::ConversationRecord{serialize_conversation_record(record)};
    }

    base::Result<zorva::plan_worktrees::AcceptanceBindingEntry, std::string> load_acceptance_binding(
        std::string_view account, std::string_view device, std::string_view conversation_ref) override {
        AcceptanceBinding binding = TRY(run([&](LocalStoreRecords& records) {
            return conversations::load_acceptance_binding(records, account, device, conversation_ref);
        }));
        return entry_of(binding);
    }

private:
    template <class Operation>
    auto run(Operation operation)
        -> base::Result<typename decltype(operation(std::declval<LocalStoreRecords&>()))::value_type, std::string> {
        // The cast gives null both for an empty pointer and for a BrokerStore of another kind, and
        // either is answered as an unavailable store.
        auto* local = dynamic_cast<broker::LocalRecordStore*>(store_.get());
        if (!local) return base::fail(store_unavailable());
        LocalStoreRecords records(local->records());
        auto result = operation(records);
        if (!result) return base::fail(conversation_error_text(result.error()));
        return std::move(*result);
    }

    // Shared ownership keeps the record store alive for as long as this adapter is held.
    std::shared_ptr<broker::BrokerStore> store_;
};

}  // namespace

std::shared_ptr<zorva::plan_worktrees::ConversationStore> conversation_store(std::shared_ptr<broker::BrokerStore> store) {
    return std::make_shared<BrokerConversationStore>(std::move(store));
}

void register_commands(commands::CommandTable& table) {
    // Has the form is_digest_text asks for, the prefix and 64 lower-case hexadecimal digits, 71
    // characters in all. The raw strings below end just after an opening quote, so the digest
    // lands inside its JSON string.
    const std::string digest = "sha256:" + std::string(64, '0');
    const std::string catalog_example = R"({"request":{"planWorkspaceRef":"pws_1","repositoryHandleId":"repo_1"}})";
    broker::add_frame_command<CatalogRequest>(table, "zorva_product_conversation_catalog_load", {"request"},
                                              &load_conversation_catalog_command, catalog_example,
                                              "Answers the plan-chat catalog of a plan workspace and repository.");
    broker::add_frame_command<CatalogRequest>(table, "zorva_product_conversation_catalog_create", {"request"},
                                              &create_catalog_conversation_command, catalog_example,
                                              "Adds a plan chat to the catalog (at most eight) and answers the catalog.");
    broker::add_frame_command<ConversationRecord>(
        table, "zorva_product_conversation_persist", {"request"}, &persist_conversation_command,
        R"({"request":{"contractVersion":"zorva-product-conversation.v1","conversationRef":"plan-chat-1","repositoryHandleId":"repo_1","sourceCursor":1,"revision":1,"stateCiphertextBase64":"","stateContentHash":")" +
            digest + R"(","draftFingerprint":")" + digest + R"(","planningEvidenceFingerprint":")" + digest +
            R"(","updatedAt":"2026-01-01T00:00:00.000Z"}})",
        "Stores a newer revision of a conversation record; null on success.");
    broker::add_frame_command<std::string>(table, "zorva_product_conversation_load", {"conversation_ref"},
                                           &load_conversation_command, R"({"conversation_ref":"plan-chat-1"})",
                                           "Answers the stored record of one conversation.");
    // The example's placement carries the kind tag and only the managed cloud fields, since the
    // reader refuses fields of the other variant. A local placement would also have to name this
    // broker's device.
    broker::add_frame_command<BindRequest>(
        table, "zorva_product_conversation_bind_acceptance", {"request"}, &bind_conversation_acceptance_command,
        R"({"request":{"contractVersion":"zorva-product-conversation-binding.v1","conversationRef":"plan-chat-1","sourceCursor":1,"conversationStateContentHash":")" +
            digest + R"(","draftFingerprint":")" + digest + R"(","planningEvidenceFingerprint":")" + digest +
            R"(","acceptanceEvidenceFingerprint":")" + digest +
            R"(","acceptedRevisionId":"rev_1","planWorkspaceId":"pws_1","directConversationId":"dc_1","repositoryHandleId":"repo_1","placement":{"kind":"managed_cloud","managedWorkspaceBindingId":"mwb_1","resourceProfileReleaseId":"rpr_1"},"acceptedAt":"2026-01-01T00:00:00.000Z"}})",
        "Binds an accepted plan revision to the conversation state it came from.");
}

}  // namespace conversations
