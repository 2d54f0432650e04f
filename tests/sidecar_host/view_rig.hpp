/*
 * Builds the view operations, sends them to the pinned host through run_repository_view_host and
 * turns the answers into JSON values, entry names or text lines. ViewCalls does this in layers:
 * names calls projection, projection calls view, and view makes the request from the host and
 * canonical root of the rig that derives from it. A test that expects a refusal has to stop at
 * view, because projection records a test failure when the run returns an error.
 */
#pragma once
// The repository view of the real sidecar host through the app's own run and checks: the
// operations, by the handles the app would send, and the answers as the app reads them.
#include <optional>
#include <string>
#include <vector>

#include "sidecar_host/host_fixture.hpp"
#include "zorva/base/digest.hpp"
#include "zorva/repositories/repository_view.hpp"

namespace host_test {

using repositories::LocalRepositoryViewError;
using repositories::LocalRepositoryViewOperation;
using repositories::ViewErrorKind;
using repositories::ViewOperationKind;

// The result is the kind letter, a colon and the first 40 hex digits of the path's SHA-256, 42
// characters in all. The path has to be spelled relative to the repository root, as in "src/util";
// another spelling of the same file gives another digest.
inline std::string handle(char kind, std::string_view path) {
    return std::string{kind, ':'} + base::digest_hex(base::sha256(path)).substr(0, 40);
}

inline LocalRepositoryViewOperation overview() { return {ViewOperationKind::Overview, std::nullopt, "", 0, 0}; }
inline LocalRepositoryViewOperation system_map() { return {ViewOperationKind::SystemMap, std::nullopt, "", 0, 0}; }
inline LocalRepositoryViewOperation tree(std::optional<std::string> root, uint64_t limit) {
    return {ViewOperationKind::FileTree, std::move(root), "", 0, limit};
}
inline LocalRepositoryViewOperation content(std::string_view path, uint64_t cursor = 0, uint64_t limit = 100) {
    return {ViewOperationKind::FileContent, std::nullopt, handle('f', path), cursor, limit};
}
inline LocalRepositoryViewOperation diff(std::string_view path) {
    return {ViewOperationKind::Diff, std::nullopt, handle('f', path), 0, 100};
}

inline const LocalRepositoryViewError kUnavailable{ViewErrorKind::Unavailable, ""};

inline LocalRepositoryViewError host_reason(std::string_view reason) {
    return {ViewErrorKind::HostReason, "local_repository_view_capture_" + std::string(reason)};
}

// The view's operations for a rig RIG that holds the pinned `host` and the `canonical` root.
template <class Rig>
struct ViewCalls {
    base::Result<std::string, LocalRepositoryViewError> view(const LocalRepositoryViewOperation& op) const {
        // The cast holds only if Rig itself derives from ViewCalls<Rig>, as ViewRig does.
        const Rig& rig = static_cast<const Rig&>(*this);
        repositories::LocalRepositoryViewLoadRequest request{"repo-1", std::nullopt, op};
        return repositories::run_repository_view_host(rig.host, rig.canonical, "acct-1", request);
    }
    json::Value projection(const LocalRepositoryViewOperation& op) const {
        auto text = view(op);
        // This can't be an ASSERT, which needs a function returning void, so after a failure the
        // caller goes on with a default json::Value.
        EXPECT_TRUE(text.has_value()) << (text ? "" : repositories::repository_view_error_code(text.error()));
        auto parsed = text ? json::parse(*text) : base::fail(std::string("no projection"));
        return parsed ? *parsed : json::Value();
    }
    std::vector<std::string> names(const LocalRepositoryViewOperation& op) const {
        std::vector<std::string> out;
        json::Value p = projection(op);
        if (const json::Value* entries = p.find("entries"))
            for (const json::Value& e : entries->as_array())
                out.push_back(e.find("name")->as_string() + ":" + e.find("type")->as_string());
        return out;
    }
};

// The Repo base is constructed before the members, so the repository folder is already on disk
// when fs::canonical, which throws on a missing path, resolves it.
struct ViewRig : Repo, ViewCalls<ViewRig> {
    local_execution::SidecarHostProgram host = pinned_host();
    fs::path canonical = fs::canonical(root);
};

inline std::vector<std::string> lines_of(const json::Value& p) {
    std::vector<std::string> out;
    for (const json::Value& line : p.find("lines")->as_array()) out.push_back(line.as_string());
    return out;
}

}  // namespace host_test
