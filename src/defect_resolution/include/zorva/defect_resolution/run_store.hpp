#pragma once
// The front end's document of a defect-resolution run, kept for it in the encrypted record
// store: one slot per account, device and project (the repository handle is stored beside
// the document, not in the key), the document opaque apart from being one bounded JSON
// object.
//
//   TRY(save_resolution_run(records, "acct", "dev", "repo_...", "proj", R"({"step":1})", now));
//   std::optional<std::string> run = TRY(load_resolution_run(records, "acct", "dev", "repo_...", "proj"));
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "zorva/defect_resolution/store.hpp"
#include "zorva/defect_resolution/user_commands.hpp"

namespace zorva::defect_resolution {

inline constexpr std::string_view kRunKeyPrefix = "defect-resolution-run:v1:";
inline constexpr std::size_t kMaxRunBytes = 786'432;

// 1 to 786,432 bytes that read as one JSON value, an object.
[[nodiscard]] bool is_run_document(std::string_view text);

// The prefix and the 64 hex digits of the slot's SHA-256: always 89 bytes.
[[nodiscard]] std::string resolution_run_key(std::string_view account_ref, std::string_view device_ref,
                                             std::string_view project_id);

// Revision 0 in an empty slot, else the stored one + 1; the stored content is not read.
[[nodiscard]] StoreResult save_resolution_run(RecordStore& store, std::string_view account_ref,
                                              std::string_view device_ref, std::string_view repository_handle_id,
                                              std::string_view project_id, std::string_view run,
                                              std::string_view updated_at);

// The document; none for an empty slot or one saved under another handle; an unreadable
// record (custody_record_corrupt) stays a failure until it is saved over or cleared.
[[nodiscard]] base::Result<std::optional<std::string>, storage::LocalStoreError> load_resolution_run(
    RecordStore& store, std::string_view account_ref, std::string_view device_ref,
    std::string_view repository_handle_id, std::string_view project_id);

// The commands: null, the document as a JSON string (or null), null.
[[nodiscard]] boost::asio::awaitable<Reply> save_resolution_run_command(CommandContext context,
                                                                        std::string project_id,
                                                                        std::string repository_handle_id,
                                                                        std::string run);
[[nodiscard]] boost::asio::awaitable<Reply> load_resolution_run_command(CommandContext context,
                                                                        std::string project_id,
                                                                        std::string repository_handle_id);
[[nodiscard]] boost::asio::awaitable<Reply> clear_resolution_run_command(CommandContext context,
                                                                         std::string project_id,
                                                                         std::string repository_handle_id);

}  // namespace zorva::defect_resolution
