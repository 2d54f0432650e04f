#pragma once
// The exchange folder a defect-resolution agent shares with the desktop, under the home
// folder of the project's agent runtime daemon: "vorlan-lanes/<resolution id>/" with
// "defects.json" and "verdicts.json" (written here) and "ops.jsonl" (the agent's log, read
// here). The agent's side can change any level at any time, so each level is opened from
// its parent's descriptor without following a link, a file is only ever replaced by a
// rename, and the log is opened without blocking and read to its cap.
//
//   TRY(write_exchange_defects(home, "dres_...", text));
//   std::string ops = TRY(read_exchange_ops(home, "dres_..."));
//
// Errors are the identifier texts the exchange commands hand on.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorva/base/result.hpp"

namespace zorva::defect_resolution {

inline constexpr std::string_view kExchangeRequestInvalid = "local_session_tirzo_request_invalid";
inline constexpr std::string_view kExchangeUnsafe = "local_session_tirzo_exchange_unsafe";
inline constexpr std::string_view kExchangeUnavailable = "local_session_tirzo_exchange_unavailable";
inline constexpr std::string_view kExchangeTooLarge = "local_session_tirzo_exchange_too_large";
inline constexpr std::string_view kExchangeUnreadable = "local_session_tirzo_exchange_unreadable";

inline constexpr std::string_view kLanesFolder = "vorlan-lanes";
inline constexpr std::string_view kDefectsFile = "defects.json";
inline constexpr std::string_view kVerdictsFile = "verdicts.json";
inline constexpr std::string_view kOpsFile = "ops.jsonl";
inline constexpr std::size_t kDefectsCap = 1'048'576;
inline constexpr std::size_t kVerdictsCap = 524'288;
inline constexpr std::size_t kOpsCap = 262'144;

using ExchangeResult = base::Result<void, std::string>;

// 1 to 128 of [A-Za-z0-9_-].
[[nodiscard]] bool is_exchange_id(std::string_view id);

// One level, not following a link: true for a folder, false when nothing is there (made,
// one level, when `create`), "…_exchange_unsafe" for a link or anything not a folder.
[[nodiscard]] base::Result<bool, std::string> safe_exchange_path(const std::filesystem::path& path, bool create);

// The resolution's folder; none when a level is missing and creation was not asked. The
// home folder is never made.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>, std::string> exchange_dir(
    const std::filesystem::path& home, std::string_view id, bool create);

// Replaces FILE_NAME in FOLDER with CONTENT through a new temporary file ("." + name + "." +
// 16 hex digits + ".tmp", created exclusively, 0600, flushed), renamed over it. Over the cap: "…_too_large"; any failed step: "…_unavailable", the old
// file left as it was and the temporary removed.
[[nodiscard]] ExchangeResult write_exchange_file_atomically(const std::filesystem::path& folder,
                                                            std::string_view file_name, std::string_view content,
                                                            std::size_t cap);

// Content over its cap is refused before anything is touched; then the folders are made
// as needed and the file replaced.
[[nodiscard]] ExchangeResult write_exchange_defects(const std::filesystem::path& home, std::string_view id,
                                                    std::string_view content);
[[nodiscard]] ExchangeResult write_exchange_verdicts(const std::filesystem::path& home, std::string_view id,
                                                     std::string_view content);

// The log's text; the empty text when it or a folder of it is missing (nothing is made).
[[nodiscard]] base::Result<std::string, std::string> read_exchange_ops(const std::filesystem::path& home,
                                                                      std::string_view id);

// {"ops": text}.
[[nodiscard]] std::string write_exchange_ops_reply(std::string_view ops);

}  // namespace zorva::defect_resolution
