// Root secrets in the desktop keyring, through libsecret's Secret Service client.
//
// Two traps shape this file. A locked keyring does not say "locked" to a lookup: its items
// simply do not come back, which looks exactly like "nothing stored" and would make the
// opener mint a new secret and set the real data aside. So every answer of "nothing" is
// checked against the locked flags of the matching items and of the default collection.
// And a keyring that never answers (a prompt nobody can see, a hung daemon) must not hang
// start-up: every operation runs under one deadline, after which its D-Bus calls are
// cancelled.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zorva/platform/root_secret/backend.hpp"

namespace platform {
namespace {

const SecretSchema* root_secret_schema() {
    static const SecretSchema schema = {
        "com.vorlanzorva.app.RootSecret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const {
        if (error) g_error_free(error);
    }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct SecretValueUnref {
    void operator()(SecretValue* value) const {
        if (value) secret_value_unref(value);
    }
};
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Cancels `cancellable` when the operation outlives its time-out. One watchdog thread per
// operation: these run only when a native state is opened, created or destroyed.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()), timeout_(timeout), watchdog_([this] { watch(); }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        watchdog_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

    SecretBackendError failure(std::string_view step, GError* error) const {
        if (g_cancellable_is_cancelled(cancellable_.get()))
            return {fmt::format("Secret Service did not answer within {} ms ({})", timeout_.count(), step)};
        return {fmt::format("Secret Service {}: {}", step, error ? error->message : "failed")};
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, timeout_, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
    }

    GPtr<GCancellable> cancellable_;
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watchdog_;  // last: starts once everything it uses exists
};

class SecretServiceBackend final : public RootSecretBackend {
public:
    SecretServiceBackend(std::string service, std::chrono::milliseconds timeout)
        : service_(std::move(service)), timeout_(timeout) {}

    base::Result<std::optional<base::SecureBytes>, SecretBackendError> read(std::string_view account) override {
        return noted(read_now(account));
    }
    base::Result<void, SecretBackendError> write(std::string_view account, std::span<const uint8_t> secret) override {
        return noted(write_now(account, secret));
    }
    base::Result<void, SecretBackendError> erase(std::string_view account) override { return noted(erase_now(account)); }

    std::optional<SecretStoreFailure> first_failure() const override {
        std::lock_guard lock(failure_mutex_);
        return first_failure_;
    }

private:
    // The first failure is kept for the user's start-up message; later ones add nothing.
    template <class R>
    R noted(R result) {
        if (!result) {
            std::lock_guard lock(failure_mutex_);
            if (!first_failure_) first_failure_ = SecretStoreFailure{result.error().message, unreachable_};
        }
        return result;
    }

    base::Result<std::optional<base::SecureBytes>, SecretBackendError> read_now(std::string_view account) {
        Deadline deadline(timeout_);
        auto service = TRY(connect(deadline));
        auto items = TRY(search(service.get(), account, deadline));
        if (!items) {
            TRY(require_default_unlocked(service.get(), deadline));
            return std::optional<base::SecureBytes>();
        }
        auto* item = static_cast<SecretItem*>(items->data);
        if (secret_item_get_locked(item))
            return base::fail(SecretBackendError{"Secret Service: the keyring holding the root secret is locked"});
        ValuePtr value(secret_item_get_secret(item));
        if (!value) {
            GError* raw = nullptr;
            if (!secret_item_load_secret_sync(item, deadline.cancellable(), &raw)) {
                ErrorPtr error(raw);
                return base::fail(deadline.failure("load secret", error.get()));
            }
            value.reset(secret_item_get_secret(item));
            if (!value) return base::fail(SecretBackendError{"Secret Service: the item returned no secret"});
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::optional<base::SecureBytes>(base::SecureBytes(std::string_view(bytes, length)));
    }

    base::Result<void, SecretBackendError> write_now(std::string_view account, std::span<const uint8_t> secret) {
        Deadline deadline(timeout_);
        auto service = TRY(connect(deadline));
        // Storing into a locked collection would raise an unlock prompt that nobody answers.
        TRY(require_default_unlocked(service.get(), deadline));
        ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream"));
        std::string user(account);
        auto attributes = attributes_for(user);
        std::string label = fmt::format("Vorlan Zorva root secret {}", user);
        GError* raw = nullptr;
        gboolean stored = secret_service_store_sync(service.get(), root_secret_schema(), attributes.get(),
                                                    SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                                    deadline.cancellable(), &raw);
        ErrorPtr error(raw);
        if (!stored) return base::fail(deadline.failure("store", error.get()));
        return {};
    }

    base::Result<void, SecretBackendError> erase_now(std::string_view account) {
        Deadline deadline(timeout_);
        auto service = TRY(connect(deadline));
        auto items = TRY(search(service.get(), account, deadline));
        if (!items) return require_default_unlocked(service.get(), deadline);
        for (GList* node = items.get(); node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (secret_item_get_locked(item))
                return base::fail(SecretBackendError{"Secret Service: the keyring holding the root secret is locked"});
            GError* raw = nullptr;
            gboolean deleted = secret_item_delete_sync(item, deadline.cancellable(), &raw);
            ErrorPtr error(raw);
            if (!deleted) return base::fail(deadline.failure("delete", error.get()));
        }
        return {};
    }

    std::unique_ptr<GHashTable, HashTableUnref> attributes_for(const std::string& user) const {
        std::unique_ptr<GHashTable, HashTableUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
        g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
        g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
        return table;
    }

    base::Result<GPtr<SecretService>, SecretBackendError> connect(const Deadline& deadline) {
        GError* raw = nullptr;
        GPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw));
        ErrorPtr error(raw);
        unreachable_ = !service;
        if (!service) return base::fail(deadline.failure("connect", error.get()));
        return service;
    }

    // Every item of the account, locked ones included (their secrets are not loaded).
    base::Result<ItemList, SecretBackendError> search(SecretService* service, std::string_view account,
                                                      const Deadline& deadline) const {
        std::string user(account);
        auto attributes = attributes_for(user);
        GError* raw = nullptr;
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
        GList* found = secret_service_search_sync(service, root_secret_schema(), attributes.get(), flags,
                                                  deadline.cancellable(), &raw);
        ErrorPtr error(raw);
        if (error) {
            g_list_free_full(found, g_object_unref);
            return base::fail(deadline.failure("search", error.get()));
        }
        return ItemList(found);
    }

    // A locked default collection hides its items from searches; "nothing found" from it
    // means nothing. A keyring without a default collection cannot be holding our items.
    base::Result<void, SecretBackendError> require_default_unlocked(SecretService* service,
                                                                    const Deadline& deadline) const {
        GError* raw = nullptr;
        GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &raw));
        ErrorPtr error(raw);
        if (error) return base::fail(deadline.failure("default collection", error.get()));
        if (collection && secret_collection_get_locked(collection.get()))
            return base::fail(SecretBackendError{"Secret Service: the default keyring is locked"});
        return {};
    }

    std::string service_;
    std::chrono::milliseconds timeout_;
    // Whether this thread's last connect failed: calls may run on several threads at once,
    // and each reads back what its own connect found.
    thread_local static inline bool unreachable_ = false;
    mutable std::mutex failure_mutex_;
    std::optional<SecretStoreFailure> first_failure_;
};

}  // namespace

std::shared_ptr<RootSecretBackend> make_secret_service_backend(std::string service, std::chrono::milliseconds timeout) {
    return std::make_shared<SecretServiceBackend>(std::move(service), timeout);
}

}  // namespace platform
