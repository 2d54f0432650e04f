#pragma once
// The account's companies and the active one: listed by the issuer on every call, the
// active company kept only in the stored session.
#include "zorva/auth/error.hpp"
#include "zorva/auth/runtime.hpp"
#include "zorva/base/json_decode.hpp"
#include "zorva/base/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace control_plane {

inline constexpr std::size_t kCompanyBodyLimit = 65536;
inline constexpr std::string_view kCompaniesPath = "/zorva/companies";
inline constexpr std::string_view kDefaultCompanyPath = "/zorva/companies/default";

struct NativeCompany {
    std::string company_id;
    std::string name;
    std::string role;
    friend bool operator==(const NativeCompany&, const NativeCompany&) = default;
};
[[nodiscard]] base::json::Status decode_json(const base::json::Value& value, NativeCompany& out);

// The company list reply, or CompanyUnavailable (unparsable, "ok" not true, a bad id).
[[nodiscard]] base::Result<std::vector<NativeCompany>, auth::AuthError> read_companies_response(
    std::span<const std::uint8_t> body);
[[nodiscard]] base::Result<NativeCompany, auth::AuthError> read_default_company_response(
    std::span<const std::uint8_t> body);

// The stored id when it is still listed, else the first listed; none for an empty list.
[[nodiscard]] std::optional<std::string> choose_active_company(std::optional<std::string_view> stored,
                                                               const std::vector<NativeCompany>& companies);

// {"status":"ready","activeCompanyId":…,"companies":[…]}; or {"status":"account_required"}.
[[nodiscard]] std::string company_selection_reply(std::string_view active_company_id,
                                                  const std::vector<NativeCompany>& companies);
[[nodiscard]] std::string account_required_reply();

// The issuer's endpoints, with the session's access token.
[[nodiscard]] boost::asio::awaitable<base::Result<std::vector<NativeCompany>, auth::AuthError>> fetch_companies(
    auth::NativeAuthRuntime& rt, std::string_view access_token);
[[nodiscard]] boost::asio::awaitable<base::Result<NativeCompany, auth::AuthError>> fetch_default_company(
    auth::NativeAuthRuntime& rt, std::string_view access_token);

// The command bodies of "zorva_native_companies_resolve" and "zorva_native_company_select":
// the reply JSON text or the rejection's identifier.
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, auth::AuthError>> native_companies_resolve(
    auth::AuthRuntimeHandle rt);
[[nodiscard]] boost::asio::awaitable<base::Result<std::string, auth::AuthError>> native_company_select(
    auth::AuthRuntimeHandle rt, std::string company_id);

}  // namespace control_plane
