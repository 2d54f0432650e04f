#pragma once
// Lane records in the record store: one record a lane in namespace "account", under a key
// made from the account, the device and the agent's session id.
//
//   auto record = tirzo_lanes::new_lane_record(account, device, session, handle, purpose, cwd, provider, lane, clock);
//   TRY(tirzo_lanes::save_lane_record(records, record));     // at most 128 lanes a device
//   auto found = TRY(tirzo_lanes::load_lane_record(records, account, device, session));
//
// Errors are the store's own; callers under the broker lock turn them into their texts.
// One unreadable record under the lane prefix fails every listing: its owner cannot be
// known, and the store fails closed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorva/base/clock.hpp"
#include "zorva/base/result.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/storage/local_store.hpp"
#include "zorva/tirzo_lanes/lane_record.hpp"

namespace tirzo_lanes {

inline constexpr std::string_view kLaneKeyPrefix = "tirzo-lane:v1:";
inline constexpr std::size_t kMaxLaneRecords = 128;

using StoreRecords = local_execution::ReceiptRecords;
template <class T>
using StoreResult = base::Result<T, storage::LocalStoreError>;

// "tirzo-lane:v1:" and the hex SHA-256 of ACCOUNT 0x00 DEVICE 0x00 SESSION 0x00.
[[nodiscard]] std::string lane_record_key(std::string_view account_ref, std::string_view device_ref,
                                          std::string_view session_id);

[[nodiscard]] TirzoLaneRecordV1 new_lane_record(std::string account_ref, std::string device_ref, std::string session_id,
                                                std::string repository_handle_id, HostSessionPurpose purpose,
                                                std::string cwd, std::string provider,
                                                std::optional<std::string> receipt_lane_id, const base::Clock& clock);

// Creates or replaces the record; a new one is refused (custody_invalid_record) when the
// account and device hold 128 already, and so is a rewrite of a record whose revision
// cannot be raised.
[[nodiscard]] StoreResult<void> save_lane_record(StoreRecords& store, const TirzoLaneRecordV1& record);
// The record, none when absent; a record that does not carry the three parts of its key is
// corrupt.
[[nodiscard]] StoreResult<std::optional<TirzoLaneRecordV1>> load_lane_record(StoreRecords& store,
                                                                             std::string_view account_ref,
                                                                             std::string_view device_ref,
                                                                             std::string_view session_id);
// Every record of the account and device, by recordedAt and then session id (bytes).
[[nodiscard]] StoreResult<std::vector<TirzoLaneRecordV1>> list_lane_records(StoreRecords& store,
                                                                            std::string_view account_ref,
                                                                            std::string_view device_ref);
// Removes the record; one already gone counts as removed.
[[nodiscard]] StoreResult<void> remove_lane_record(StoreRecords& store, const TirzoLaneRecordV1& record);

}  // namespace tirzo_lanes
