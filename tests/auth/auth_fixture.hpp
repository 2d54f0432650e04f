/*
 * Lets a test drive the auth runtime with its surroundings under control: Harness starts the
 * loopback server, then builds the runtime with MemoryStore, a settable clock and a recording
 * browser opener. Tokens are made by filling in Claims and signing its JSON with signing_key, and
 * the server's jwks route publishes the same key under the same key id, so the two fit together.
 * Stored state passes through a handle's private copy and reaches Shared on commit. seed_session
 * needs a built Harness, because it saves through the runtime.
 */
#pragma once
// Shared pieces of the sign-in tests: an in-memory auth state with fault switches, a fake
// issuer on the loopback HTTPS server, and a runtime wired to both.
#include "support/fake_https_server.hpp"
#include "support/temp_dir.hpp"
#include "zorva/auth/auth_state.hpp"
#include "zorva/base/files.hpp"
#include "zorva/auth/runtime.hpp"
#include "zorva/base/runtime.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace authtest {

// The committed snapshot is a map; each open works on its own copy, as a real state does.
// Values sit in wiped storage, as in the real state, so that a test watching freed memory
// for secrets sees only what the code under test left behind.
class MemoryStore final : public auth::AuthStateStore {
public:
    using Text = std::basic_string<char, std::char_traits<char>, base::WipingAllocator<char>>;
    // Owned jointly by the store and its handles, so a handle may outlive the store. The store's
    // methods take the mutex before touching the other fields; a test that reaches in directly
    // does not get that protection.
    struct Shared {
        std::mutex mutex;
        std::map<std::string, Text> committed;
        // Counts successful commits, so a test can prove that an operation wrote nothing.
        int commits = 0;
        // The two fail switches stay on until a test clears them; reset_on_next_open clears itself
        // after one open.
        bool fail_open = false, fail_commit = false, reset_on_next_open = false;
    };

    // A commit replaces the whole committed map and merges nothing: if two handles start from the
    // same snapshot, the later commit discards what the earlier one wrote.
    class Handle final : public auth::AuthStateHandle {
    public:
        explicit Handle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
            std::lock_guard lock(shared_->mutex);
            copy_ = shared_->committed;
        }
        base::Result<std::optional<base::SecureString>, auth::StoreFailure> get(std::string_view key) override {
            auto found = copy_.find(std::string(key));
            // A missing key is a success holding an empty optional, distinct from a StoreFailure.
            if (found == copy_.end()) return std::optional<base::SecureString>{};
            return std::optional<base::SecureString>(base::SecureString(std::string_view(found->second)));
        }
        base::Result<void, auth::StoreFailure> put(std::string_view key, std::string_view value) override {
            copy_[std::string(key)] = Text(value);
            return {};
        }
        base::Result<bool, auth::StoreFailure> remove(std::string_view key) override {
            return copy_.erase(std::string(key)) > 0;
        }
        base::Result<void, auth::StoreFailure> commit() override {
            std::lock_guard lock(shared_->mutex);
            // A failed commit leaves the committed map and the count as they were.
            if (shared_->fail_commit) return base::fail(auth::StoreFailure{});
            // Copied rather than moved, so the handle can still be used after a commit.
            shared_->committed = copy_;
            ++shared_->commits;
            return {};
        }

    private:
        std::shared_ptr<Shared> shared_;
        std::map<std::string, Text> copy_;
    };

    base::Result<auth::OpenedAuthState, auth::StoreFailure> open() override {
        bool reset = false;
        {
            // The lock must end with this block: Handle's constructor takes the same non-recursive
            // mutex and would deadlock otherwise. fail_open is tested first, so a failed open
            // leaves a requested reset pending for the next one.
            std::lock_guard lock(shared->mutex);
            if (shared->fail_open) return base::fail(auth::StoreFailure{});
            if (shared->reset_on_next_open) {
                shared->committed.clear();
                shared->reset_on_next_open = false;
                reset = true;
            }
        }
        return auth::OpenedAuthState{std::make_unique<Handle>(shared), reset};
    }

    std::optional<std::string> value(const std::string& key) {
        std::lock_guard lock(shared->mutex);
        auto found = shared->committed.find(key);
        if (found == shared->committed.end()) return std::nullopt;
        return std::string(found->second);
    }
    // Writes straight to the committed map without raising the commit count, which lets a test
    // plant text the runtime would not write. Handles that are already open keep their older copy.
    void set(const std::string& key, std::string_view value) {
        std::lock_guard lock(shared->mutex);
        shared->committed[key] = Text(value);
    }
    int commits() {
        std::lock_guard lock(shared->mutex);
        return shared->commits;
    }

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

// One key for the whole test process, built on first use, so minted tokens and the published key
// set agree across harnesses.
inline const support::TestRsaKey& signing_key() {
    static support::TestRsaKey key;
    return key;
}

struct Claims {
    std::string iss;
    // Inserted into the token unquoted, so the value carries its own quotes and a test can supply
    // an array instead of a string.
    std::string aud = "\"vorlan-zorva-native\"";  // JSON text
    std::string sub = "user-1";
    std::string sid = "sid-1";
    std::int64_t iat = 0, exp = 0, auth_time = 0;
    std::optional<std::string> nonce;
    std::optional<std::string> email;

    // Values are inserted without escaping, so a quote or backslash in one would break the JSON.
    // An unset nonce or email is left out entirely rather than written as null.
    std::string json() const {
        std::string out = fmt::format(R"({{"iss":"{}","aud":{},"sub":"{}","sid":"{}","iat":{},"exp":{},"auth_time":{})",
                                      iss, aud, sub, sid, iat, exp, auth_time);
        if (nonce) out += fmt::format(R"(,"nonce":"{}")", *nonce);
        if (email) out += fmt::format(R"(,"email":"{}")", *email);
        return out + "}";
    }
};

// The default key id has to match the one in jwks_json; passing another makes a token that names
// an unpublished key.
inline std::string rs256_header(std::string_view kid = "k1") {
    return fmt::format(R"({{"alg":"RS256","kid":"{}","typ":"JWT"}})", kid);
}

inline std::string jwks_json(std::string_view kid = "k1") {
    return fmt::format(R"({{"keys":[{{"kty":"RSA","alg":"RS256","use":"sig","kid":"{}","n":"{}","e":"{}"}}]}})", kid,
                       signing_key().modulus(), signing_key().exponent());
}

inline std::string token_reply(std::string_view access, std::string_view id_token, std::string_view refresh,
                               long long expires_in = 600) {
    return fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":{},"id_token":"{}","refresh_token":"{}"}})",
                       access, expires_in, id_token, refresh);
}

inline constexpr std::string_view kInstallation = "0123456789abcdef0123456789abcdef";
// A fixed starting time in seconds, so tests can state exact expiries as offsets from it.
inline constexpr std::int64_t kStart = 1'800'000'000;

// A runtime against the fake issuer, with a clock the test moves.
struct Harness {
    explicit Harness(auth::RelayOptions relay = {}, std::chrono::milliseconds total_timeout = std::chrono::seconds(20))
        : runtime(base::RuntimeOptions{2, 4, {}}) {
        auth::AuthRuntimeDeps deps;
        deps.async = &runtime;
        deps.store = store;
        deps.http.ca_file = server.ca_file();
        deps.http.connect_timeout = std::chrono::seconds(5);
        deps.http.total_timeout = total_timeout;
        deps.relay = relay;
        // Read on every call, so assigning to now in a test moves the runtime's time at once.
        deps.clock = [this]() -> base::Result<std::int64_t, auth::AuthError> { return now.load(); };
        deps.open_browser = [this](std::string_view url) {
            // The answer is copied under the lock and called after it is released. An answer that
            // blocks would otherwise hold the mutex and stall opened_urls.
            std::function<bool()> answer;
            {
                std::lock_guard lock(mutex);
                opened.emplace_back(url);
                answer = browser_answer;
            }
            return answer ? answer() : browser_works.load();
        };
        auto built = auth::build_native_auth_runtime(issuer(), server.origin(), kInstallation, dir.path(), deps);
        if (!built) throw std::runtime_error("runtime not built");
        rt = *built;
        server.route("GET", "/api/vorlan-auth/jwks", [](const auto&) { return support::FakeReply{200, jwks_json()}; });
    }

    std::string issuer() const { return server.origin() + "/api/vorlan-auth"; }

    // Valid claims as of the current test time: at kStart, exp is 1800000600 and auth_time is
    // 1799999990. Moving the clock later does not change claims already made.
    Claims claims(std::optional<std::string> nonce = std::nullopt) const {
        Claims c;
        c.iss = issuer();
        c.iat = now.load();
        c.exp = now.load() + 600;
        c.auth_time = now.load() - 10;
        c.nonce = std::move(nonce);
        c.email = "user@example.com";
        return c;
    }
    std::string id_token(const Claims& c) const { return support::mint_rs256(signing_key(), rs256_header(), c.json()); }

    std::vector<std::string> opened_urls() {
        std::lock_guard lock(mutex);
        return opened;
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return runtime.block_on(std::move(task));
    }

    support::TempDir dir{"zorva-auth"};
    support::FakeHttpsServer server;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::atomic<std::int64_t> now{kStart};
    std::atomic<bool> browser_works{true};
    // When set, the opener answers what this returns, when it returns (an opener that stays
    // in the foreground, or one that fails late).
    std::function<bool()> browser_answer;
    // Guards opened and browser_answer, which the opener uses and may reach from another thread
    // than the test's.
    std::mutex mutex;
    std::vector<std::string> opened;
    // Declared after the members that the clock and opener callbacks use. Members are destroyed in
    // reverse order, so the runtime goes before the clock value, mutex and list they refer to.
    base::Runtime runtime;
    auth::AuthRuntimeHandle rt;
};

// Stores a session signed in 10 s ago whose access token expires at `access_expires_at`.
inline void seed_session(Harness& h, std::int64_t access_expires_at, std::optional<std::string> company = "acme") {
    auth::StoredNativeSession s;
    auto claims = h.claims();
    s.access_token = base::SecureString("old-access");
    s.access_token_expires_at = access_expires_at;
    s.active_company_id = std::move(company);
    s.auth_time = claims.auth_time;
    s.id_token = base::SecureString(h.id_token(claims));
    // The ID token runs out 600 s after the current test time, whatever access_expires_at is, so a
    // test can expire the access token alone.
    s.id_token_expires_at = claims.exp;
    // The lease runs 24 hours from sign-in, not from now: seeded at kStart, it ends 86390 s later.
    s.offline_lease_expires_at = claims.auth_time + 86400;
    s.refresh_token = base::SecureString("old-refresh");
    s.session_id = base::SecureString(claims.sid);
    s.subject = base::SecureString(claims.sub);
    s.verification_key = {authtest::signing_key().exponent(), "k1", authtest::signing_key().modulus()};
    if (!auth::save_native_session(*h.rt, s)) throw std::runtime_error("session not stored");
}


// Another process that holds the runtime's "operation.lock" for HOLD_MS: returns once it
// holds it, with its pid (the caller reaps it), or -1 when it could not take it.
inline pid_t hold_operation_lock_elsewhere(Harness& h, int hold_ms) {
    auto path = auth::operation_lock_path(*h.rt);
    // The lock file's folder may not exist yet when no operation has run.
    std::filesystem::create_directories(path.parent_path());
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t child = ::fork();
    // The child keeps the lock in scope while it sleeps, then leaves through _exit, which skips
    // the destructors and exit handlers inherited from the test process.
    if (child == 0) {
        auto lock = base::FileLock::acquire(path);
        char byte = lock ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The read blocks until the child reports. The parent has closed its own write end, so a child
    // that dies early gives end of file instead of a hang, and a failed fork skips the read.
    bool held = child > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    return held ? child : -1;
}

}  // namespace authtest
