/*
 * Builds one self-contained setting for a resolution command and runs the command's coroutine to
 * its end on a runtime of its own. Tests change what the next command meets through the session,
 * the broker's setup context and the scripted server. They then check the outcome apart from the
 * reply, reading the record store and the repository directly. The order of setting up matters:
 * the binding answers, the HTTP client and the repository mapping are in place before the first
 * request is built, since a request carries the mapping's handle.
 */
#pragma once
// The user's defect-resolution commands in process: real git (the world's checkout and
// catalog), the real record store behind a real broker state, a repository mapping of the
// checkout for the setup context, and the loopback control plane answering the checkout
// binding for the signed-in session.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "plan_worktrees/broker_fixture.hpp"
#include "support/fake_control_plane.hpp"
#include "support/fake_https_server.hpp"
#include "zorva/defect_resolution/store.hpp"
#include "zorva/defect_resolution/user_commands.hpp"
#include "zorva/base/json.hpp"
#include "zorva/base/text.hpp"
#include "zorva/local_execution/receipt_store.hpp"
#include "zorva/repositories/repository.hpp"

namespace defect_test {

namespace fs = std::filesystem;
namespace dr = zorva::defect_resolution;

// A reply's value, read back; null (and a failure noted) for a rejection.
inline base::json::Value json_of(const dr::Reply& reply) {
    EXPECT_TRUE(reply) << reply.error();
    auto parsed = base::json::parse(reply ? *reply : "null");
    return parsed ? *parsed : base::json::Value();
}

// Pads the number with zeros to the 32 digits a group id needs: 1 gives "grp_", 31 zeros and "1".
inline std::string group_id(int n) {
    std::string hex = std::to_string(n);
    return "grp_" + std::string(32 - hex.size(), '0') + hex;
}

struct CommandWorld {
    // No worktree is made in advance, so a test can count from zero those its commands make.
    plan_worktrees_test::PlanBroker broker{support::PlanWorktreeWorld::Options{.make_worktree = false}};
    support::FakeHttpsServer server;
    support::FakeControlPlane cp{server};
    base::Runtime runtime;
    // Emptying it signs the user out; the ids match those of the mapping saved below. It is built
    // from the server, which must therefore be declared first.
    std::optional<local_execution::SessionView> session =
        local_execution::SessionView{base::SecureString("tok-1"), "device-1", "acct-1", server.origin()};
    local_execution::ExecutionControlPlane plane;
    local_execution::LocalStoreRecords records{*broker.local};
    std::string handle;
    // Lets a test show that a refusal came before any broker step had asked for the state.
    std::atomic<int> state_fetches{0};

    CommandWorld() {
        cp.checkout_bindings();
        net::HttpClientOptions options;
        options.ca_file = server.ca_file();
        options.connect_timeout = std::chrono::seconds(5);
        options.total_timeout = std::chrono::seconds(20);
        plane.http = *net::HttpClient::create(options);
        // Reads the member at each call, so a test may change the session between commands; the
        // token is cloned so that the member keeps its own. The captured pointer ties the plane to
        // this object, which must stay where it is.
        plane.session = [this]() -> boost::asio::awaitable<std::optional<local_execution::SessionView>> {
            if (!session) co_return std::nullopt;
            co_return local_execution::SessionView{session->access_token.clone(), session->device_id,
                                                   session->company_id, session->control_plane_url};
        };
        auto picked = repositories::save_repository_mapping(*broker.local, {"acct-1", "device-1"}, world().checkout());
        if (picked) handle = picked->repositoryHandleId;
    }

    const support::PlanWorktreeWorld& world() const { return broker.world; }
    dr::CommandContext context() {
        return dr::CommandContext{runtime,
                                  [this] {
                                      ++state_fetches;
                                      return broker.state;
                                  },
                                  plane};
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime.block_on(std::move(task));
    }
    void set_context(std::optional<broker::RepositorySetupContext> context) {
        auto guard = broker.state->lock();
        (*guard)->repositorySetupContext = std::move(context);
    }

    dr::PrepareRequest request(int group_number = 1, std::string project = "proj-1") const {
        return {std::move(project), handle, group_id(group_number), {"d-1", "d-2"}, "vorlan/widget", std::nullopt};
    }
    dr::Reply prepare(dr::PrepareRequest request) { return run(dr::prepare_defect_resolution(context(), std::move(request))); }
    // Prepares and gives the stored record.
    dr::DefectResolutionRecordV1 prepared(int group_number = 1, std::string project = "proj-1") {
        auto reply = prepare(request(group_number, project));
        EXPECT_TRUE(reply) << reply.error();
        return *stored(id_of(group_number, project));
    }
    // Works out the id from the same parts as a preparation does, so tests can look for a record
    // even when no reply named it.
    std::string id_of(int group_number, const std::string& project = "proj-1") const {
        return dr::defect_resolution_id("acct-1", "device-1", handle, project, group_id(group_number));
    }
    // A failed load and an absent record look the same here.
    std::optional<dr::DefectResolutionRecordV1> stored(const std::string& id) {
        auto loaded = dr::load_defect_resolution(records, id);
        return loaded ? *loaded : std::nullopt;
    }
    // Gives the record as it is stored, encrypted and with its revision, to show that nothing
    // rewrote it.
    std::optional<storage::EncryptedStoreRecord> stored_bytes(const std::string& id) {
        auto read = records.read(dr::kStoreNamespace, dr::defect_resolution_key(id));
        return read ? std::optional(*read) : std::nullopt;
    }
    std::string git(const fs::path& dir, const std::vector<std::string>& args) const { return world().git(dir, args); }
    static void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    // A commit of FILE in the folder (a worktree or the checkout).
    std::string commit(const fs::path& dir, const std::string& file, const std::string& content) const {
        write(dir / file, content);
        git(dir, {"add", "--", file});
        git(dir, {"commit", "-q", "-m", "change " + file});
        return std::string(base::trim_white_space(git(dir, {"rev-parse", "HEAD"})));
    }
    // The listing is empty when no branch matches; git takes the name as a glob pattern.
    bool branch_exists(const std::string& branch) const {
        return !git(world().checkout(), {"branch", "--list", branch}).empty();
    }
};

}  // namespace defect_test
