/*
 * Keeps three JSON records in the runtime's store, each under its own key: the session, the
 * callback routes and the device rotations. Each load, save or delete opens the store afresh
 * through open_state and lets the handle go when it returns. A missing record reads as empty while
 * an unreadable one is an error, so callers can tell "nothing stored" from "cannot be read". Route
 * changes load the whole list, edit it and write it all back. The operation lock is a separate
 * file lock that a caller acquires for itself; the loads and saves do not take it.
 */
#include "zorva/auth/auth_state.hpp"

#include "zorva/base/files.hpp"
#include "zorva/base/json_wipe.hpp"

#include "zorva/auth/runtime.hpp"
#include "zorva/base/codec.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/base/json_record.hpp"

#include <system_error>

namespace auth {
namespace json = base::json;

namespace {

struct Opened {
    // Sole owner of the handle, so it is released when the operation returns, on its error paths
    // too.
    std::unique_ptr<AuthStateHandle> state;
};

// Fails both when the open itself fails and when it yields no handle. A store that reports a reset
// still counts as open: the runtime is told through raise_custody_set_aside and the caller goes on
// with the handle it got.
base::Result<Opened, AuthError> open_state(NativeAuthRuntime& rt) {
    auto opened = rt.store->open();
    if (!opened || !opened->state) return base::fail(AuthError::CustodyUnavailable);
    if (opened->was_reset) rt.raise_custody_set_aside();
    return Opened{std::move(opened->state)};
}

// Keeps three outcomes apart: an error when the store cannot answer, an empty optional when there
// is no value for the key, and the text otherwise.
base::Result<std::optional<base::SecureString>, AuthError> get(AuthStateHandle& state, std::string_view key) {
    auto value = state.get(key);
    if (!value) return base::fail(AuthError::CustodyUnavailable);
    return std::move(*value);
}

// The commit is reached only after the put has succeeded. Both failures give the same error, so a
// caller cannot tell which step failed.
base::Result<void, AuthError> put_and_commit(AuthStateHandle& state, std::string_view key, std::string_view text) {
    if (!state.put(key, text) || !state.commit()) return base::fail(AuthError::CustodyUnavailable);
    return {};
}

// Stored records refuse unknown members and keep no array form.
constexpr json::RecordPolicy kStrict{json::UnknownFields::Refuse, false};

// On failure "out" keeps the value it had, so a caller must not read it unless this returns true.
bool json_text_readable(std::string_view text, json::Value& out) {
    auto value = json::parse(text);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

}  // namespace

// The stored session, its members in their fixed order.
constexpr auto json_record(const StoredNativeSession*) {
    using R = StoredNativeSession;
    // These names are the stored format. Since kStrict refuses unknown members, renaming or
    // dropping one makes a session that was saved under the old name unreadable.
    return json::record<R>("struct StoredNativeSession", json::field("accessToken", &R::access_token),
                           json::field("accessTokenExpiresAt", &R::access_token_expires_at),
                           json::field("activeCompanyId", &R::active_company_id),
                           json::field("authTime", &R::auth_time), json::field("idToken", &R::id_token),
                           json::field("idTokenExpiresAt", &R::id_token_expires_at),
                           json::field("offlineLeaseExpiresAt", &R::offline_lease_expires_at),
                           json::field("refreshToken", &R::refresh_token), json::field("sessionId", &R::session_id),
                           json::field("subject", &R::subject), json::field("verificationKey", &R::verification_key))
        .with(kStrict);
}

namespace {

struct RoutesDocument {
    std::vector<StoredCallbackRoute> routes;
};

constexpr auto json_record(const RoutesDocument*) {
    return json::record<RoutesDocument>("struct StoredCallbackRoutes", json::field("routes", &RoutesDocument::routes))
        .with(kStrict);
}

struct RotationsDocument {
    DeviceRotations companies;
};

// Checks types only; the count and the form of the ids are left to device_rotations_valid. Members
// are stored as they are read, so a failure at the third leaves the first two in "out", and the
// caller has to discard it.
json::Status read_companies(const json::Value& v, DeviceRotations& out) {
    if (!v.is_object()) return base::fail(json::invalid_type(v, "a map"));
    for (const auto& member : v.as_object()) {
        if (!member.value.is_string()) return base::fail(json::invalid_type(member.value, "a string"));
        // Assignment rather than insertion: a key met again takes the later value.
        out[member.key] = member.value.as_string();
    }
    return {};
}

void write_companies(json::Writer& w, const DeviceRotations& companies) {
    w.begin_object();
    for (const auto& [company, device] : companies) w.member(company, device);  // std::map: ascending bytes
    w.end_object();
}

// The company ids are themselves the member names, so a fixed field list cannot describe them. The
// custom reader and writer handle the inner map, and the refusal of unknown members applies to the
// outer object with its single "companies" member.
constexpr auto json_record(const RotationsDocument*) {
    return json::record<RotationsDocument>(
               "struct StoredDeviceRotations",
               json::field("companies", &RotationsDocument::companies, json::custom(read_companies, write_companies)))
        .with(kStrict);
}

// Accepts 1 to 64 bytes of ASCII letters, digits, "-" and "_"; an empty id is refused before the
// loop, which would otherwise let it through.
bool valid_company_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

// ---- Session ------------------------------------------------------------------------------------------

base::SecureString write_native_session(const StoredNativeSession& s) {
    // The text holds the access, ID and refresh tokens, so the writer is created in its wiping
    // mode and the result leaves it as a SecureString, without passing through a plain string.
    json::Writer w(json::WipeOnGrowth{});
    json::write_record(w, s);
    return std::move(w).take_secret();
}

// Bad JSON and a record of the wrong shape both give TokenInvalid. Store failures give
// CustodyUnavailable instead, so load_native_session can return either, depending on what went
// wrong.
base::Result<StoredNativeSession, AuthError> read_native_session(std::string_view text) {
    json::Value value;
    if (!json_text_readable(text, value)) return base::fail(AuthError::TokenInvalid);
    StoredNativeSession s;
    auto status = json::read_record(value, s);
    // Wiped before the status is looked at, so that a refused record does not leave its tokens
    // behind in the parsed document.
    json::wipe_document(value);
    if (!status) return base::fail(AuthError::TokenInvalid);
    return s;
}

base::Result<std::optional<StoredNativeSession>, AuthError> load_native_session(NativeAuthRuntime& rt) {
    Opened opened = TRY(open_state(rt));
    auto text = TRY(get(*opened.state, kSessionKey));
    // No stored session is a success with an empty optional, not an error.
    if (!text) return std::optional<StoredNativeSession>{};
    StoredNativeSession session = TRY(read_native_session(text->view()));
    return std::optional<StoredNativeSession>(std::move(session));
}

base::Result<void, AuthError> save_native_session(NativeAuthRuntime& rt, const StoredNativeSession& session) {
    Opened opened = TRY(open_state(rt));
    base::SecureString text = write_native_session(session);
    return put_and_commit(*opened.state, kSessionKey, text.view());
}

// Deleting a session that is not there succeeds. Only a removal that took something out needs a
// commit, so the store is not written otherwise.
base::Result<void, AuthError> delete_native_session(NativeAuthRuntime& rt) {
    Opened opened = TRY(open_state(rt));
    auto removed = opened.state->remove(kSessionKey);
    if (!removed) return base::fail(AuthError::CustodyUnavailable);
    if (!*removed) return {};
    if (!opened.state->commit()) return base::fail(AuthError::CustodyUnavailable);
    return {};
}

base::Result<void, AuthError> set_active_company(NativeAuthRuntime& rt, StoredNativeSession& session,
                                                 std::string_view company_id) {
    // Choosing the company that is already active costs no store write. A session without an
    // active company never matches here, so its first choice is always saved.
    if (session.active_company_id && *session.active_company_id == company_id) return {};
    session.active_company_id = std::string(company_id);
    return save_native_session(rt, session);
}

// ---- Routes -------------------------------------------------------------------------------------------

base::Result<std::vector<StoredCallbackRoute>, AuthError> load_callback_routes(NativeAuthRuntime& rt) {
    // Returns the live routes only, but does not write the shorter list back: expired entries stay
    // in the store until the next save replaces the record.
    Opened opened = TRY(open_state(rt));
    auto text = TRY(get(*opened.state, kRoutesKey));
    if (!text) return std::vector<StoredCallbackRoute>{};
    // The parsed document holds every relay secret as plain text: it is wiped once read.
    auto value = json::parse(text->view());
    if (!value) return base::fail(AuthError::CustodyUnavailable);
    RoutesDocument document;
    auto status = json::read(*value, document);
    json::wipe_document(*value);
    // The limit applies to the stored list before expired routes are dropped, so an overlong
    // record is refused even if few of its routes are still live.
    if (!status || document.routes.size() > kMaxCallbackRoutes) return base::fail(AuthError::CustodyUnavailable);
    std::int64_t now = TRY(rt.clock());
    std::vector<StoredCallbackRoute> live;
    live.reserve(document.routes.size());
    // A route is already dead at its expiry time: with expires_at 100 it is kept at 99 and dropped
    // at 100.
    for (auto& route : document.routes)
        if (now < route.expires_at) live.push_back(std::move(route));
    return live;
}

// Replaces the whole stored list. The count is not checked here, yet a list longer than
// kMaxCallbackRoutes would be refused by the next load, so callers must keep within it. The
// registrations are cloned because the caller keeps its own list.
base::Result<void, AuthError> save_callback_routes(NativeAuthRuntime& rt, const std::vector<StoredCallbackRoute>& routes) {
    Opened opened = TRY(open_state(rt));
    RoutesDocument document;
    document.routes.reserve(routes.size());
    for (const auto& route : routes)
        document.routes.push_back(StoredCallbackRoute{route.state, route.expires_at, route.registration.clone()});
    json::Writer w(json::WipeOnGrowth{});
    json::write_record(w, document);
    base::SecureString text = std::move(w).take_secret();
    return put_and_commit(*opened.state, kRoutesKey, text.view());
}

base::Result<void, AuthError> add_callback_route(NativeAuthRuntime& rt, std::string_view state,
                                                 const RelayRegistration& registration) {
    auto routes = TRY(load_callback_routes(rt));
    // The loaded list holds no expired routes, so these do not use up places. Refusing at the
    // limit, before the push, keeps the saved list at kMaxCallbackRoutes or fewer.
    if (routes.size() >= kMaxCallbackRoutes) return base::fail(AuthError::InProgress);
    for (const auto& route : routes)
        if (route.state == state) return base::fail(AuthError::InProgress);
    std::int64_t now = TRY(rt.clock());
    // Subtracting first keeps the sum from overflowing: a clock within one lifetime of INT64_MAX
    // gives an expiry of INT64_MAX.
    std::int64_t expires_at = now > INT64_MAX - kCallbackRouteLifetime ? INT64_MAX : now + kCallbackRouteLifetime;
    routes.push_back(StoredCallbackRoute{std::string(state), expires_at, registration.clone()});
    return save_callback_routes(rt, routes);
}

// Removing an unknown state succeeds, and the list is still saved, which also clears expired
// routes from the store.
base::Result<void, AuthError> remove_callback_route(NativeAuthRuntime& rt, std::string_view state) {
    auto routes = TRY(load_callback_routes(rt));
    std::erase_if(routes, [&](const StoredCallbackRoute& route) { return route.state == state; });
    return save_callback_routes(rt, routes);
}

// Takes the vector by value so that the match can be moved out; a caller that still needs its list
// has to pass a copy.
std::optional<StoredCallbackRoute> find_callback_route(std::vector<StoredCallbackRoute> routes, std::string_view state) {
    for (auto& route : routes)
        if (route.state == state) return std::move(route);
    return std::nullopt;  // the others' secrets are wiped with the vector
}

// ---- Device rotations -----------------------------------------------------------------------------------

bool device_rotations_valid(const DeviceRotations& rotations) {
    if (rotations.size() > kMaxDeviceRotations) return false;
    for (const auto& [company, device] : rotations) {
        if (!valid_company_id(company)) return false;
        // "device_" is 7 characters, so a length of 39 leaves exactly 32 for the lower-case hex
        // part.
        if (device.size() != 39 || !device.starts_with("device_") || !base::is_lower_hex(std::string_view(device).substr(7)))
            return false;
    }
    return true;
}

base::Result<DeviceRotations, AuthError> load_device_rotations(NativeAuthRuntime& rt) {
    Opened opened = TRY(open_state(rt));
    auto text = TRY(get(*opened.state, kRotationsKey));
    if (!text) return DeviceRotations{};
    // A company named twice keeps its later value, so the reader allows repeated keys here.
    auto value = json::parse(text->view(), json::ParseOptions{128, json::DuplicateKeys::KeepLast});
    if (!value) return base::fail(AuthError::CustodyUnavailable);
    RotationsDocument document;
    auto status = json::read(*value, document);
    // The same check guards reading and saving, so one bad entry makes the whole record unreadable
    // rather than being skipped.
    if (!status || !device_rotations_valid(document.companies)) return base::fail(AuthError::CustodyUnavailable);
    return std::move(document.companies);
}

base::Result<void, AuthError> save_device_rotation(NativeAuthRuntime& rt, const DeviceRotations& rotations) {
    // Checked before the store is opened, so a map that load_device_rotations would refuse never
    // replaces a readable one.
    if (!device_rotations_valid(rotations)) return base::fail(AuthError::CustodyUnavailable);
    Opened opened = TRY(open_state(rt));
    return put_and_commit(*opened.state, kRotationsKey, json::to_json(RotationsDocument{rotations}));
}

// Needs the rotations record to be readable even when no company is active: its failure fails the
// whole view. The tokens are cloned, leaving the session as it was.
base::Result<NativeSessionView, AuthError> native_session_view(NativeAuthRuntime& rt, const StoredNativeSession& session) {
    DeviceRotations rotations = TRY(load_device_rotations(rt));
    NativeSessionView view;
    view.device_id = rt.device_id;
    if (session.active_company_id) {
        // A rotation stored for the active company takes the place of the runtime's device id;
        // without one the runtime's id stands.
        if (auto found = rotations.find(*session.active_company_id); found != rotations.end())
            view.device_id = found->second;
    }
    view.access_token = session.access_token.clone();
    view.control_plane_url = rt.control_plane_url;
    view.company_id = session.active_company_id;
    view.email = id_token_email(session.id_token.view());
    view.expires_at = session.access_token_expires_at;
    view.offline_lease_expires_at = session.offline_lease_expires_at;
    return view;
}

// ---- Operation lock ---------------------------------------------------------------------------------------

std::filesystem::path operation_lock_path(const NativeAuthRuntime& rt) {
    // The directory name comes from the installation id and the purpose, so the lock path follows
    // the installation and not just the state root.
    return rt.state_root / base::native_state_id(rt.installation_id, kAuthStatePurpose) / "operation.lock";
}

boost::asio::awaitable<base::Result<OperationLock, AuthError>> acquire_auth_operation_lock(NativeAuthRuntime& rt) {
    auto path = operation_lock_path(rt);
    // GCC 12 destroys temporaries of a co_await expression twice, so every awaited call is
    // made into a local first.
    auto job = [path]() -> base::Result<OperationLock, AuthError> {
        // The directory must exist before the lock file can be created in it. The path is captured
        // by value, so the job does not depend on the coroutine's local.
        if (!base::create_private_dirs(path.parent_path())) return base::fail(AuthError::CustodyUnavailable);
        auto lock = base::FileLock::acquire(path);
        if (!lock) return base::fail(AuthError::CustodyUnavailable);
        return OperationLock(std::move(*lock));
    };
    auto pending = rt.async->run_blocking(std::move(job));
    auto outcome = co_await std::move(pending);
    // Two layers of result: this one tells whether the job ran at all, and the inner one, returned
    // below, whether it got the lock.
    if (!outcome) co_return base::fail(AuthError::CustodyUnavailable);
    co_return std::move(*outcome);
}

}  // namespace auth
