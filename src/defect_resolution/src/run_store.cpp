/*
 * Keeps one opaque JSON object, the run, for an account, device and project in the record store,
 * and answers the commands that save, load and clear it. Each command goes through one shared
 * broker step that checks the identifiers and finds the owner before the store is touched.
 * Account, device and project are hashed into the record's key; the same three and the repository
 * handle are also written inside the record, and a load hands the run back only when all four
 * agree. A command replies with the JSON text null when it saved, cleared or found nothing to
 * load.
 */
#include "zorva/defect_resolution/run_store.hpp"

#include <array>
#include <span>
#include <variant>

#include "zorva/base/digest.hpp"
#include "zorva/base/json.hpp"
#include "zorva/defect_resolution/frame.hpp"

namespace zorva::defect_resolution {
namespace asio = boost::asio;
namespace json = base::json;
using storage::LocalStoreError;

namespace {

// Hashed ahead of every key's parts. A change to this text changes all the keys, and runs already
// stored would no longer be found.
constexpr std::string_view kRunKeyDomain = "vorlan-zorva-defect-resolution-run.v1";
constexpr std::string_view kNull = "null";

// Feeds the part's size and then its bytes, so that neighbouring parts cannot run together: "ab"
// then "c" goes in as 2, ab, 1, c and differs from "a" then "bc", which goes in as 1, a, 2, bc.
void hash_length_prefixed(base::Sha256& hash, std::string_view part) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t n = part.size();
    // Fills from the last byte back, so the most significant byte comes first whatever the
    // machine's byte order; a size of 300 ends in the bytes 01 2c.
    for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n & 0xff);
    hash.update(std::span<const std::uint8_t>(length));
    hash.update(part);
}

// The part of the resolution scope that decides which slot a run lives in.
struct RunOwner {
    std::string accountRef;
    std::string deviceRef;
};

// Under the lock: the identifiers' form first, then the setup context and a mapping of the
// handle for its account and device.
StepResult<RunOwner> check_resolution_run_request(broker::BrokerRuntimeState& state, std::string_view project_id,
                                                  std::string_view repository_handle_id) {
    if (!is_project_id(project_id) || !is_repository_handle_id(repository_handle_id))
        return base::fail(std::string(kInvalidRequest));
    // A handle without a repository mapping stops here, so even clearing a run needs a handle that
    // is mapped on this device. The scope's checkout path is not used.
    ResolutionScope scope = TRY(defect_resolution_scope(state, repository_handle_id));
    return RunOwner{std::move(scope.accountRef), std::move(scope.deviceRef)};
}

// One marked broker step: the request checked, then BODY with the store and the owner.
template <class Body>
asio::awaitable<Reply> run_store_step(CommandContext& context, std::string project_id,
                                      std::string repository_handle_id, Body body) {
    // The lambda owns both strings and the body, while the body receives only views of them and a
    // reference to the owner, so a body must copy whatever is to outlast its return.
    auto step = run_broker_step<std::string>(
        context.runtime, context.source,
        [project = std::move(project_id), handle = std::move(repository_handle_id),
         body = std::move(body)](broker::BrokerStateGuard& state) -> Reply {
            RunOwner owner = TRY(check_resolution_run_request(*state, project, handle));
            auto records = TRY(step_records(*state));
            return body(records, owner, project, handle);
        });
    co_return co_await std::move(step);
}

}  // namespace

bool is_run_document(std::string_view text) {
    // The size is bounded before parsing, which also bounds the nesting: each level takes at least
    // one byte, so a text that passes here cannot go deeper than max_depth.
    if (text.empty() || text.size() > kMaxRunBytes) return false;
    // Opaque beyond being an object: any nesting the size allows, repeated names, any number.
    const json::ParseOptions options{.max_depth = kMaxRunBytes,
                                     .duplicate_keys = json::DuplicateKeys::KeepAll,
                                     .out_of_range_numbers = json::OutOfRangeNumbers::AsFloat};
    auto parsed = json::parse(text, options);
    // The parsed value is dropped and callers keep the text itself, so repeated names, spacing and
    // the spelling of numbers are stored as they came.
    return parsed && parsed->is_object();
}

// The repository handle is not part of the key. A project therefore has one slot for each account
// and device, and saving under a second handle replaces the run saved under the first.
std::string resolution_run_key(std::string_view account_ref, std::string_view device_ref,
                               std::string_view project_id) {
    base::Sha256 hash;
    hash.update(kRunKeyDomain);
    const std::uint8_t zero = 0;
    // A single zero byte marks the end of the domain text before the first length.
    hash.update(std::span<const std::uint8_t>(&zero, 1));
    for (std::string_view part : {account_ref, device_ref, project_id}) hash_length_prefixed(hash, part);
    return std::string(kRunKeyPrefix) + base::digest_hex(hash.finish());
}

// Does not check the run text itself: the caller must have put it through is_run_document, or the
// record would be written and then count as corrupt on load.
StoreResult save_resolution_run(RecordStore& store, std::string_view account_ref, std::string_view device_ref,
                                std::string_view repository_handle_id, std::string_view project_id,
                                std::string_view run, std::string_view updated_at) {
    const std::string content = write_stored_run(StoredRunV1{std::string(kStoredRunContract), std::string(account_ref),
                                                             std::string(device_ref), std::string(repository_handle_id),
                                                             std::string(project_id), std::string(run)});
    return write_workspace_record(store, resolution_run_key(account_ref, device_ref, project_id), content, updated_at);
}

base::Result<std::optional<std::string>, LocalStoreError> load_resolution_run(RecordStore& store,
                                                                              std::string_view account_ref,
                                                                              std::string_view device_ref,
                                                                              std::string_view repository_handle_id,
                                                                              std::string_view project_id) {
    using Out = base::Result<std::optional<std::string>, LocalStoreError>;
    auto stored = store.read(kStoreNamespace, resolution_run_key(account_ref, device_ref, project_id));
    if (!stored) {
        // No record yet is an ordinary answer, an empty optional; other store errors are passed
        // on.
        if (stored.error() == LocalStoreError::RecordNotFound) return Out(std::optional<std::string>());
        return base::fail(stored.error());
    }
    auto bytes = storage::decode_store_ciphertext(stored->ciphertextBase64);
    if (!bytes) return base::fail(LocalStoreError::RecordCorrupt);
    auto run = read_stored_run(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // The run text meets the same test as on saving, so a record that decodes but holds something
    // other than a JSON object is reported as corrupt.
    if (!run || run->contractVersion != kStoredRunContract || !is_run_document(run->run))
        return base::fail(LocalStoreError::RecordCorrupt);
    // A mismatch reads as no run, not as an error. The key already covers account, device and
    // project, so the handle is what normally differs: a run saved under one handle is not shown
    // under another, though it still fills the slot.
    if (run->accountRef != account_ref || run->deviceRef != device_ref ||
        run->repositoryHandleId != repository_handle_id || run->projectRef != project_id)
        return Out(std::optional<std::string>());
    return Out(std::optional<std::string>(std::move(run->run)));
}

asio::awaitable<Reply> save_resolution_run_command(CommandContext context, std::string project_id,
                                                   std::string repository_handle_id, std::string run) {
    // Tested before the broker step is built, so a malformed run costs no time under the lock.
    if (!is_run_document(run)) co_return base::fail(std::string(kInvalidRequest));
    auto saving = run_store_step(
        context, std::move(project_id), std::move(repository_handle_id),
        [run = std::move(run)](RecordStore& records, const RunOwner& owner, std::string_view project,
                               std::string_view handle) -> Reply {
            const std::string now = now_rfc3339_millis();
            if (!save_resolution_run(records, owner.accountRef, owner.deviceRef, handle, project, run, now))
                return base::fail(std::string(kResolutionUnavailable));
            return std::string(kNull);
        });
    co_return co_await std::move(saving);
}

asio::awaitable<Reply> load_resolution_run_command(CommandContext context, std::string project_id,
                                                   std::string repository_handle_id) {
    auto loading = run_store_step(
        context, std::move(project_id), std::move(repository_handle_id),
        [](RecordStore& records, const RunOwner& owner, std::string_view project, std::string_view handle) -> Reply {
            auto run = load_resolution_run(records, owner.accountRef, owner.deviceRef, handle, project);
            // The outer result tells whether the store could be read, the inner optional whether
            // there was a run. Only the first is a failure.
            if (!run) return base::fail(std::string(kResolutionUnavailable));
            if (!*run) return std::string(kNull);
            // The run goes out as a JSON string holding its text, not as a nested object, so the
            // caller gets the saved text back exactly.
            return json::write(json::Value(std::move(**run)));
        });
    co_return co_await std::move(loading);
}

asio::awaitable<Reply> clear_resolution_run_command(CommandContext context, std::string project_id,
                                                    std::string repository_handle_id) {
    auto clearing = run_store_step(
        context, std::move(project_id), std::move(repository_handle_id),
        [](RecordStore& records, const RunOwner& owner, std::string_view project, std::string_view) -> Reply {
            // Whatever handle the slot was saved under.
            auto removed = records.remove(kStoreNamespace, resolution_run_key(owner.accountRef, owner.deviceRef, project));
            // An empty slot counts as cleared, so clearing twice succeeds both times.
            if (!removed && removed.error() != LocalStoreError::RecordNotFound)
                return base::fail(std::string(kResolutionUnavailable));
            return std::string(kNull);
        });
    co_return co_await std::move(clearing);
}

}  // namespace zorva::defect_resolution
