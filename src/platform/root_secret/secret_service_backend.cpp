// Root secrets in the desktop keyring, through libsecret's Secret Service client.
//
// Two traps shape this file. A locked keyring does not say "locked" to a lookup: its items
// simply do not come back, which looks exactly like "nothing stored" and would make the
// opener mint a new secret and set the real data aside. So every answer of "nothing" is
// checked against the locked flags of the matching items and of the default collection.
// And a keyring that never answers (a hung daemon, a bus nobody serves) must not hang
// start-up: every operation runs under one deadline, after which its D-Bus calls are
// cancelled. A keyring that does answer, with a password prompt of its own (a new or locked
// login keyring), is waiting for a person: that prompt gets minutes, not seconds, and its
// dismissal is an answer too.
#include <fmt/format.h>
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <cstdio>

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
// operation: these run only when a native state is opened, created or destroyed. While the
// keyring shows its own prompt the bound is the prompt's, since a person is typing a
// password; once the prompt is over the call's own bound holds again.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()),
          timeout_(timeout),
          limit_(timeout),
          until_(std::chrono::steady_clock::now() + timeout),
          watchdog_([this] { watch(); }) {}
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

    // From now on the operation may take `limit` more (a prompt), or its own bound again.
    void allow(std::chrono::milliseconds limit) {
        {
            std::lock_guard lock(mutex_);
            limit_ = limit;
            until_ = std::chrono::steady_clock::now() + limit;
        }
        wake_.notify_one();
    }
    void restore() { allow(timeout_); }

    // A main context to wake when the bound passes (null: none any more). The watchdog wakes
    // it itself: a cancellable's own source, cancelled from the watchdog's thread while it
    // is being destroyed, leaks in this GLib.
    void wake_on_cancel(GMainContext* context) {
        std::lock_guard lock(mutex_);
        context_ = context;
    }

    SecretBackendError failure(std::string_view step, GError* error) const {
        if (g_cancellable_is_cancelled(cancellable_.get()))
            return {fmt::format("Secret Service did not answer within {} ms ({})", limit().count(), step)};
        return {fmt::format("Secret Service {}: {}", step, error ? error->message : "failed")};
    }

    std::chrono::milliseconds limit() const {
        std::lock_guard lock(mutex_);
        return limit_;
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (std::chrono::steady_clock::now() >= until_) {
                g_cancellable_cancel(cancellable_.get());
                if (context_) g_main_context_wakeup(context_);
                return;
            }
            wake_.wait_until(lock, until_);
        }
    }

    GPtr<GCancellable> cancellable_;
    const std::chrono::milliseconds timeout_;
    mutable std::mutex mutex_;
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point until_;
    std::condition_variable wake_;
    bool done_ = false;
    GMainContext* context_ = nullptr;
    std::thread watchdog_;  // last: starts once everything it uses exists
};

struct VariantUnref {
    void operator()(GVariant* value) const {
        if (value) g_variant_unref(value);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// "5 minutes", or seconds for a bound shorter than a minute.
std::string duration_text(std::chrono::milliseconds span) {
    if (span >= std::chrono::minutes(1) && span % std::chrono::minutes(1) == std::chrono::milliseconds(0))
        return fmt::format("{} minutes", std::chrono::duration_cast<std::chrono::minutes>(span).count());
    return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";

// Runs the keyring's prompt at `prompt` (a path other than "/") to its end: the keyring
// asks the user (a new keyring's password, or the password that unlocks it) and says when
// it is answered or dismissed. Nothing else in start-up waits on a person, so only here
// the bound is `patience` instead of the call's own. Gives the prompt's result.
base::Result<VariantPtr, SecretBackendError> run_prompt(GDBusConnection* bus, const char* name, const char* prompt,
                                                        Deadline& deadline, std::chrono::milliseconds patience) {
    std::fprintf(stderr, "vorlan-zorva: waiting for the desktop keyring: it asks for its password (up to %s)\n",
                 duration_text(patience).c_str());
    struct Outcome {
        bool done = false;
        bool dismissed = false;
        VariantPtr result;
    } outcome;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, kPromptInterface, "Completed", prompt, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            auto& outcome = *static_cast<Outcome*>(data);
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
            gboolean dismissed = FALSE;
            GVariant* result = nullptr;
            g_variant_get(parameters, "(bv)", &dismissed, &result);
            outcome.done = true;
            outcome.dismissed = dismissed;
            outcome.result.reset(result);
        },
        &outcome, nullptr);
    deadline.wake_on_cancel(context);

    deadline.allow(patience);
    GError* raw = nullptr;
    VariantPtr started(g_dbus_connection_call_sync(bus, name, prompt, kPromptInterface, "Prompt",
                                                   g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   static_cast<int>(deadline.limit().count()), deadline.cancellable(),
                                                   &raw));
    ErrorPtr error(raw);
    while (started && !outcome.done && !g_cancellable_is_cancelled(deadline.cancellable()))
        g_main_context_iteration(context, TRUE);
    const bool timed_out = !outcome.done && g_cancellable_is_cancelled(deadline.cancellable());

    deadline.wake_on_cancel(nullptr);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);

    if (!started) return base::fail(deadline.failure("prompt", error.get()));
    if (timed_out) {
        // Take the dialog away again: nobody waits for its answer any more. Waited for (a
        // second at most): a call left in flight is still pending, unanswered, when we end.
        VariantPtr dismissed(g_dbus_connection_call_sync(bus, name, prompt, kPromptInterface, "Dismiss", nullptr,
                                                         nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr));
        return base::fail(SecretBackendError{
            fmt::format("Secret Service: the keyring's password prompt was not answered within {}", duration_text(patience))});
    }
    deadline.restore();
    if (outcome.dismissed)
        return base::fail(SecretBackendError{"Secret Service: the keyring's password prompt was dismissed"});
    return std::move(outcome.result);
}

// One Secret Service method that may answer with a prompt: its reply's last member is the
// prompt's path, "/" when none is needed.
base::Result<VariantPtr, SecretBackendError> call_with_prompt(SecretService* service, const char* method,
                                                              GVariant* parameters, const GVariantType* reply_type,
                                                              Deadline& deadline, std::chrono::milliseconds patience) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GDBusConnection* bus = g_dbus_proxy_get_connection(proxy);
    const char* name = g_dbus_proxy_get_name(proxy);
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus, name, g_dbus_proxy_get_object_path(proxy), kServiceInterface,
                                                 method, parameters, reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                 static_cast<int>(deadline.limit().count()), deadline.cancellable(),
                                                 &raw));
    ErrorPtr error(raw);
    if (!reply) return base::fail(deadline.failure(method, error.get()));
    const gsize members = g_variant_n_children(reply.get());
    VariantPtr prompt(g_variant_get_child_value(reply.get(), members - 1));
    const char* path = g_variant_get_string(prompt.get(), nullptr);
    if (std::string_view(path) == "/") return reply;
    return run_prompt(bus, name, path, deadline, patience);
}

class SecretServiceBackend final : public RootSecretBackend {
public:
    SecretServiceBackend(std::string service, std::chrono::milliseconds timeout, std::chrono::milliseconds patience)
        : service_(std::move(service)), timeout_(timeout), patience_(patience) {}

    base::Result<std::optional<base::SecureBytes>, SecretBackendError> read(std::string_view account) override {
        return noted(read_now(account));
    }
    base::Result<void, SecretBackendError> write(std::string_view account, std::span<const uint8_t> secret) override {
        return noted(write_now(account, secret));
    }
    base::Result<void, SecretBackendError> erase(std::string_view account) override { return noted(erase_now(account)); }

    std::optional<std::string_view> store_name() const override { return kSecretServiceStoreName; }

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

    // The items of the account, unlocked: a locked keyring that holds them (or that is the
    // default one, where they would be) is unlocked first, through its prompt.
    base::Result<ItemList, SecretBackendError> unlocked_items(SecretService* service, std::string_view account,
                                                              Deadline& deadline) {
        auto items = TRY(search(service, account, deadline));
        std::vector<std::string> locked;
        for (GList* node = items.get(); node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (secret_item_get_locked(item)) locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
        }
        if (!items) {
            auto collection = TRY(default_collection(service, deadline));
            if (collection && secret_collection_get_locked(collection.get()))
                locked.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get())));
        }
        if (locked.empty()) return items;
        TRY(unlock(service, locked, deadline));
        items = TRY(search(service, account, deadline));
        for (GList* node = items.get(); node; node = node->next)
            if (secret_item_get_locked(static_cast<SecretItem*>(node->data)))
                return base::fail(SecretBackendError{"Secret Service: the keyring holding the root secret is locked"});
        return items;
    }

    base::Result<void, SecretBackendError> unlock(SecretService* service, const std::vector<std::string>& paths,
                                                  Deadline& deadline) {
        GVariantBuilder objects;
        g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
        for (const auto& path : paths) g_variant_builder_add(&objects, "o", path.c_str());
        TRY(call_with_prompt(service, "Unlock", g_variant_new("(ao)", &objects), G_VARIANT_TYPE("(aoo)"), deadline,
                             patience_));
        return {};
    }

    base::Result<std::optional<base::SecureBytes>, SecretBackendError> read_now(std::string_view account) {
        Deadline deadline(timeout_);
        auto service = TRY(connect(deadline));
        auto items = TRY(unlocked_items(service.get(), account, deadline));
        if (!items) {
            // Still nothing: a default keyring that is locked again hides what it holds.
            TRY(require_default_unlocked(service.get(), deadline));
            return std::optional<base::SecureBytes>();
        }
        auto* item = static_cast<SecretItem*>(items->data);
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
        // A keyring with no default collection makes one (it asks for the new keyring's
        // password); a locked one is unlocked (it asks for its password). Either prompt is
        // waited for; the store itself then never prompts.
        auto collection = TRY(default_collection(service.get(), deadline));
        if (!collection) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                                  g_variant_new_string("Login"));
            TRY(call_with_prompt(service.get(), "CreateCollection", g_variant_new("(a{sv}s)", &properties, "default"),
                                 G_VARIANT_TYPE("(oo)"), deadline, patience_));
        } else if (secret_collection_get_locked(collection.get())) {
            TRY(unlock(service.get(), {g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()))}, deadline));
        }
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
        auto items = TRY(unlocked_items(service.get(), account, deadline));
        if (!items) return require_default_unlocked(service.get(), deadline);
        for (GList* node = items.get(); node; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            GError* raw = nullptr;
            gboolean deleted = secret_item_delete_sync(item, deadline.cancellable(), &raw);
            ErrorPtr error(raw);
            if (!deleted) return base::fail(deadline.failure("delete", error.get()));
        }
        return {};
    }

    // The default collection, or none when the keyring has none yet.
    base::Result<GPtr<SecretCollection>, SecretBackendError> default_collection(SecretService* service,
                                                                                const Deadline& deadline) const {
        GError* raw = nullptr;
        GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, deadline.cancellable(), &raw));
        ErrorPtr error(raw);
        if (error) return base::fail(deadline.failure("default collection", error.get()));
        return collection;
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
        auto collection = TRY(default_collection(service, deadline));
        if (collection && secret_collection_get_locked(collection.get()))
            return base::fail(SecretBackendError{"Secret Service: the default keyring is locked"});
        return {};
    }

    std::string service_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds patience_;
    // Whether this thread's last connect failed: calls may run on several threads at once,
    // and each reads back what its own connect found.
    thread_local static inline bool unreachable_ = false;
    mutable std::mutex failure_mutex_;
    std::optional<SecretStoreFailure> first_failure_;
};

}  // namespace

std::shared_ptr<RootSecretBackend> make_secret_service_backend(std::string service, std::chrono::milliseconds timeout,
                                                              std::chrono::milliseconds prompt_patience) {
    return std::make_shared<SecretServiceBackend>(std::move(service), timeout, prompt_patience);
}

}  // namespace platform
