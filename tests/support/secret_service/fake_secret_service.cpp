/*
 * Starts a private D-Bus daemon and serves the Secret Service interfaces on it from memory, for
 * tests of code that stores secrets. The constructor launches the daemon, then a thread that
 * connects, registers the objects, claims the bus name and runs a GLib main loop. Method calls and
 * property reads arrive on that thread and work on one shared state under the mutex, which the
 * test's thread also takes to inspect it. Unlocking and creating the collection go through prompt
 * objects, whose outcome is sent later as a signal. The destructor ends the loop before it stops
 * the daemon.
 */
#include "support/secret_service/fake_secret_service.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

// Passed to posix_spawnp so that the daemon inherits the test's environment.
extern char** environ;

namespace support {
namespace {

// Sessions and prompts are registered below this path.
constexpr const char* kRoot = "/org/freedesktop/secrets";
constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
// libsecret reaches the default collection by this path too.
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";

// GDBus checks a call's arguments against these signatures before it reaches the handler, which
// can therefore unpack them without checking types. A method handled below must be declared here
// as well.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
    <method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/>
      <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
    <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
    <method name="Lock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
    <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
      <arg type="a{o(oayays)}" direction="out"/></method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SetAlias"><arg type="s" direction="in"/><arg type="o" direction="in"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="Delete"><arg type="o" direction="out"/></method>
    <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/></method>
    <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
      <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="Delete"><arg type="o" direction="out"/></method>
    <method name="GetSecret"><arg type="o" direction="in"/><arg type="(oayays)" direction="out"/></method>
    <method name="SetSecret"><arg type="(oayays)" direction="in"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="readwrite"/>
    <property name="Label" type="s" access="readwrite"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";

// Parsed once and kept for the life of the process, because the interface descriptions looked up
// in it are borrowed from it.
GDBusNodeInfo* node_info() {
    static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return info;
}

// Naming the type up front lets an empty list still build a valid "ao". The result is a floating
// reference, taken over by the variant or reply it is put into.
GVariant* paths(const std::vector<std::string>& list) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("ao"));
    for (const auto& path : list) g_variant_builder_add(&builder, "o", path.c_str());
    return g_variant_builder_end(&builder);
}

// Copies the bytes by length, so a secret holding NUL bytes comes through whole.
GVariant* bytes(const std::string& data) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
}

}  // namespace

// The method calls of every object, on the service's thread, under the state's lock.
struct FakeSecretServiceCalls {
    // The user data of one prompt object, freed by GDBus through the destroy function given at
    // registration.
    struct Prompt {
        FakeSecretService* self;
        std::string path;
        bool create = false;  // makes the collection, else unlocks it
        bool completed = false;
    };

    // One table serves all the objects; the user data tells the handler whether it has a Prompt or
    // the service itself.
    static const GDBusInterfaceVTable* vtable() {
        static const GDBusInterfaceVTable table = {call, get_property, nullptr, {}};
        return &table;
    }

    // GDBus delivers calls to the main context that was the thread's default at registration, so
    // this must run on the service's thread. A Prompt passed in is owned by the registration from
    // then on; the service is only pointed to.
    static void add_object(FakeSecretService* self, const std::string& path, const char* interface,
                           Prompt* prompt = nullptr) {
        GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_info(), interface);
        GDestroyNotify free_prompt = [](gpointer p) { delete static_cast<Prompt*>(p); };
        g_dbus_connection_register_object(self->bus_, path.c_str(), info, vtable(),
                                          prompt ? static_cast<gpointer>(prompt) : self, prompt ? free_prompt : nullptr,
                                          nullptr);
    }

    // Both paths lead to the same state, so a client sees the same items through either one.
    static void add_collection(FakeSecretService* self) {
        add_object(self, kCollection, "org.freedesktop.Secret.Collection");
        add_object(self, kDefaultAlias, "org.freedesktop.Secret.Collection");
    }

    // Each requested attribute must be present with the same value, and further attributes of the
    // item don't matter. An item with a=1 and b=2 matches a query for a=1 but not one for a=1 and
    // c=3; an empty query matches any item.
    static bool matches(const FakeSecretService::Item& item, GVariant* attributes) {
        GVariantIter iter;
        g_variant_iter_init(&iter, attributes);
        const char* key;
        const char* value;
        // "&s" borrows the strings from the variant, so nothing has to be freed when the loop
        // returns early.
        while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
            auto found = item.attributes.find(key);
            if (found == item.attributes.end() || found->second != value) return false;
        }
        return true;
    }

    // Ignores the lock state, which the callers deal with; the mutex must already be held.
    static std::vector<std::string> search(FakeSecretService::State& state, GVariant* attributes) {
        std::vector<std::string> found;
        for (const auto& item : state.items)
            if (matches(item, attributes)) found.push_back(item.path);
        return found;
    }

    // The fields are the session, the algorithm's parameters (empty for a plain session), the
    // secret and its content type.
    static GVariant* secret_of(const FakeSecretService::Item& item, const char* session) {
        return g_variant_new("(o@ay@ays)", session, bytes(""), bytes(item.secret), "application/octet-stream");
    }

    // The pointer leads into the state's list: use it only under the mutex and before the list
    // changes.
    static FakeSecretService::Item* item_at(FakeSecretService::State& state, const char* path) {
        for (auto& item : state.items)
            if (item.path == path) return &item;
        return nullptr;
    }

    // Settles a prompt once and reports the outcome in its Completed signal. The state is changed
    // before the signal goes out, so a client that reacts to the signal finds the collection
    // already made or unlocked.
    static void complete(Prompt* prompt, bool dismissed) {
        // A client may dismiss a prompt whose timed answer is still pending; whichever comes
        // second ends here.
        if (prompt->completed) return;
        prompt->completed = true;
        FakeSecretService* self = prompt->self;
        GVariant* result;
        {
            // Taken here because the prompt branch of `call` runs without the lock. It is released
            // before the signal is sent.
            std::lock_guard lock(self->mutex_);
            if (dismissed) {
                // A dismissed prompt carries an empty path list and leaves the state alone.
                result = g_variant_new_variant(paths({}));
            } else if (prompt->create) {
                // Two creation prompts can be open at once; the second one accepted must not
                // register the collection's paths again.
                if (!self->state_.collection) {
                    self->state_.collection = true;
                    add_collection(self);
                }
                // A collection that was just created is usable at once, without a second prompt to
                // unlock it.
                self->state_.locked = false;
                result = g_variant_new_variant(g_variant_new_object_path(kCollection));
            } else {
                self->state_.locked = false;
                result = g_variant_new_variant(paths({kCollection}));
            }
        }
        // The null destination makes this a broadcast, which reaches any client that subscribed to
        // the prompt's path.
        g_dbus_connection_emit_signal(self->bus_, nullptr, prompt->path.c_str(), "org.freedesktop.Secret.Prompt",
                                      "Completed", g_variant_new("(b@v)", dismissed, result), nullptr);
    }

    // The caller holds the mutex, since the counter is part of the state. The object is registered
    // before its path is returned, so a client can call it as soon as it learns the path.
    static std::string new_prompt(FakeSecretService* self, bool create) {
        // Sessions, prompts and items draw on the same counter, so a number is not used twice.
        std::string path = std::string(kRoot) + "/prompt/" + std::to_string(self->state_.next_object++);
        add_object(self, path, "org.freedesktop.Secret.Prompt", new Prompt{self, path, create});
        return path;
    }

    // Dispatches by interface, then by method. Prompts are handled first, since their user data is
    // of another type and complete() takes the mutex itself. The other objects are handled with
    // the mutex held until the reply is queued.
    static void call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        std::string_view iface(interface), name(method);
        if (iface == "org.freedesktop.Secret.Prompt") {
            auto* prompt = static_cast<Prompt*>(data);
            // The call itself is answered empty and at once; the outcome follows as a signal.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (name == "Dismiss") return complete(prompt, true);
            // Counts the prompts that were shown; a Dismiss has already returned above.
            ++prompt->self->prompts_;
            auto answer = prompt->self->options_.answer;
            // The client is left waiting until it dismisses the prompt or gives up.
            if (answer == FakeSecretService::PromptAnswer::never) return;
            // On the service's own context (g_timeout_add would use the global default one).
            GSource* later = g_timeout_source_new(static_cast<guint>(prompt->self->options_.answer_after.count()));
            // The unary plus turns each lambda into a plain function pointer, which gives both
            // branches the same type. G_SOURCE_REMOVE makes the timer fire once.
            g_source_set_callback(
                later,
                answer == FakeSecretService::PromptAnswer::accept
                    ? +[](gpointer p) -> gboolean { complete(static_cast<Prompt*>(p), false); return G_SOURCE_REMOVE; }
                    : +[](gpointer p) -> gboolean { complete(static_cast<Prompt*>(p), true); return G_SOURCE_REMOVE; },
                prompt, nullptr);
            g_source_attach(later, g_main_context_get_thread_default());
            // The context holds its own reference after the attach, so the local one is dropped.
            g_source_unref(later);
            return;
        }
        auto* self = static_cast<FakeSecretService*>(data);
        std::unique_lock lock(self->mutex_);
        auto& state = self->state_;
        // Closing a session needs no work, as sessions hold no state here; its object stays
        // registered.
        if (iface == "org.freedesktop.Secret.Session") return g_dbus_method_invocation_return_value(invocation, nullptr);
        if (iface == "org.freedesktop.Secret.Service") {
            if (name == "OpenSession") {
                const char* algorithm = nullptr;
                g_variant_get_child(parameters, 0, "&s", &algorithm);
                // libsecret asks for an encrypted session first and turns to "plain" when it gets
                // NotSupported, so this error is a normal step in connecting.
                if (std::string_view(algorithm) != "plain")
                    return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                                      "only plain sessions");
                std::string session = std::string(kRoot) + "/session/" + std::to_string(state.next_object++);
                add_object(self, session, "org.freedesktop.Secret.Session");
                // The first value is the algorithm's output, which a plain session leaves as an
                // empty string; the second is the new session's path.
                return g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")), session.c_str()));
            }
            if (name == "SearchItems") {
                // Returns a reference of its own, which has to be dropped after the search.
                GVariant* attributes = g_variant_get_child_value(parameters, 0);
                auto found = search(state, attributes);
                g_variant_unref(attributes);
                std::vector<std::string> none;
                // The reply lists unlocked items first and locked ones second. One flag covers the
                // whole collection, so the entire result goes into one of the two lists.
                return g_dbus_method_invocation_return_value(
                    invocation, g_variant_new("(@ao@ao)", paths(state.locked ? none : found), paths(state.locked ? found : none)));
            }
            if (name == "Unlock" || name == "Lock") {
                GVariant* objects = g_variant_get_child_value(parameters, 0);
                // Locking takes effect at once and needs no prompt. The flag is shared, so the
                // object paths in the call make no difference to what is locked.
                if (name == "Lock") state.locked = true;
                // With nothing left to wait for, the requested objects are reported as done, and
                // "/" stands for "no prompt".
                if (name == "Lock" || !state.locked) {
                    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@o)", objects, g_variant_new_object_path("/")));
                    return;
                }
                g_variant_unref(objects);
                // The state stays locked for now: the reply names no unlocked objects, and only an
                // accepted prompt clears the flag.
                std::string prompt = new_prompt(self, false);
                return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao@o)", paths({}),
                                                                                       g_variant_new_object_path(prompt.c_str())));
            }
            if (name == "GetSecrets") {
                GVariantIter* iter = nullptr;
                const char* session = nullptr;
                // "ao" yields an allocated iterator that must be freed below, while "&o" only
                // borrows the session's path.
                g_variant_get(parameters, "(ao&o)", &iter, &session);
                GVariantBuilder out;
                g_variant_builder_init(&out, G_VARIANT_TYPE("a{o(oayays)}"));
                const char* item_path;
                while (g_variant_iter_next(iter, "&o", &item_path)) {
                    auto* item = item_at(state, item_path);
                    // Unknown items, and any item while the collection is locked, are left out of
                    // the reply instead of failing the call.
                    if (item && !state.locked) g_variant_builder_add(&out, "{o@(oayays)}", item_path, secret_of(*item, session));
                }
                g_variant_iter_free(iter);
                return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&out)));
            }
            if (name == "ReadAlias") {
                const char* alias = nullptr;
                g_variant_get_child(parameters, 0, "&s", &alias);
                // Only "default" is known, and only once the collection exists; "/" tells the
                // client that the alias leads nowhere.
                const char* found = state.collection && std::string_view(alias) == "default" ? kCollection : "/";
                return g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", found));
            }
            if (name == "SetAlias") return g_dbus_method_invocation_return_value(invocation, nullptr);
            if (name == "CreateCollection") {
                // An existing collection is returned with "/" as the prompt. Otherwise the places
                // swap: "/" for the collection and the path of a prompt that creates it when
                // accepted.
                if (state.collection)
                    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", kCollection, "/"));
                std::string prompt = new_prompt(self, true);
                return g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", prompt.c_str()));
            }
        }
        if (iface == "org.freedesktop.Secret.Collection") {
            if (name == "SearchItems") {
                GVariant* attributes = g_variant_get_child_value(parameters, 0);
                auto found = search(state, attributes);
                g_variant_unref(attributes);
                // Unlike the service's search, this reply has a single list, so matches are
                // returned whether or not the collection is locked.
                return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ao)", paths(found)));
            }
            if (name == "CreateItem") {
                // Checked before any argument is taken out, so this return has no references to
                // drop.
                if (state.locked)
                    return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked",
                                                                      "the collection is locked");
                GVariant* properties = g_variant_get_child_value(parameters, 0);
                GVariant* secret = g_variant_get_child_value(parameters, 1);
                FakeSecretService::Item made;
                // Gives null when the property is missing or has another type; the item is then
                // stored without attributes.
                GVariant* attributes = g_variant_lookup_value(properties, "org.freedesktop.Secret.Item.Attributes",
                                                              G_VARIANT_TYPE("a{ss}"));
                if (attributes) {
                    GVariantIter iter;
                    g_variant_iter_init(&iter, attributes);
                    const char* key;
                    const char* value;
                    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) made.attributes[key] = value;
                    g_variant_unref(attributes);
                }
                // Index 2 is the secret itself, after the session and the parameters.
                GVariant* value = g_variant_get_child_value(secret, 2);
                gsize length = 0;
                const void* raw = g_variant_get_fixed_array(value, &length, 1);
                // `raw` points into `value`, so the bytes are copied before the reference is
                // dropped.
                made.secret.assign(static_cast<const char*>(raw), length);
                g_variant_unref(value);
                g_variant_unref(secret);
                g_variant_unref(properties);
                for (auto& item : state.items) {
                    // Replacing needs the whole attribute map to be equal, which is stricter than
                    // a search: a new item with a=1 does not replace one with a=1 and b=2. The old
                    // path is kept and returned.
                    if (item.attributes == made.attributes) {  // replace
                        item.secret = made.secret;
                        return g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", item.path.c_str(), "/"));
                    }
                }
                made.path = std::string(kCollection) + "/" + std::to_string(state.next_object++);
                state.items.push_back(made);
                // Gives the item its own path on the bus, where its secret can be fetched and the
                // item deleted.
                add_object(self, made.path, "org.freedesktop.Secret.Item");
                return g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", made.path.c_str(), "/"));
            }
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
        }
        if (iface == "org.freedesktop.Secret.Item") {
            auto* item = item_at(state, path);
            // A deleted item's path stays registered, so calls to it still arrive and are answered
            // with this error.
            if (!item)
                return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSuchObject", path);
            if (name == "GetSecret") {
                if (state.locked)
                    return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked", path);
                const char* session = nullptr;
                g_variant_get_child(parameters, 0, "&o", &session);
                return g_dbus_method_invocation_return_value(invocation, g_variant_new("(@(oayays))", secret_of(*item, session)));
            }
            if (name == "Delete") {
                // Leaves `item` unusable, so nothing after this may touch it.
                std::erase_if(state.items, [&](const auto& each) { return each.path == path; });
                return g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
            }
            return g_dbus_method_invocation_return_value(invocation, nullptr);
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }

    // The user data can only be the service, because the prompt interface declares no properties.
    // Names shared by several interfaces are answered first, and what remains is told apart by
    // interface.
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                                  const gchar* property, GError**, gpointer data) {
        auto* self = static_cast<FakeSecretService*>(data);
        std::lock_guard lock(self->mutex_);
        auto& state = self->state_;
        std::string_view iface(interface), name(property);
        if (name == "Collections") return paths(state.collection ? std::vector<std::string>{kCollection} : std::vector<std::string>{});
        // Collection and items report the same flag, as there is no lock per item.
        if (name == "Locked") return g_variant_new_boolean(state.locked);
        if (name == "Created" || name == "Modified") return g_variant_new_uint64(0);
        if (iface == "org.freedesktop.Secret.Collection") {
            if (name == "Label") return g_variant_new_string("Login");
            // The remaining collection property is Items.
            std::vector<std::string> all;
            for (const auto& item : state.items) all.push_back(item.path);
            return paths(all);
        }
        // Null once the item is deleted; its label and attributes then read as empty.
        auto* item = item_at(state, path);
        if (name == "Label") return g_variant_new_string(item ? item->label.c_str() : "");
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
        if (item)
            for (const auto& [key, value] : item->attributes) g_variant_builder_add(&builder, "{ss}", key.c_str(), value.c_str());
        return g_variant_builder_end(&builder);
    }
};

// Returns once the service is ready or has failed to start. The failures handled here don't throw;
// they leave without setting `running_`.
FakeSecretService::FakeSecretService(Options options) : options_(options) {
    state_.collection = !options.no_collection;
    state_.locked = options.locked;
    // The socket lies in this object's own directory, which keeps the bus apart from the user's
    // session bus and from those of other instances.
    auto config = dir_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=)" + (dir_.path() / "bus").string() + R"(</listen>
<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/>
<allow eavesdrop="true"/><allow own="*"/><allow receive_sender="*"/></policy></busconfig>)");
    // argv needs writable strings that last until the spawn. With --nofork the spawned process
    // remains the daemon itself, so its pid is the one to signal and wait for later.
    std::string program = "dbus-daemon", arg = "--config-file=" + config.string(), nofork = "--nofork";
    std::vector<char*> argv{program.data(), arg.data(), nofork.data(), nullptr};
    if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) {
        // The pid is unspecified after a failed spawn; -1 tells the destructor that there is no
        // process to stop.
        daemon_ = -1;
        return;
    }
    // A loaded machine may take a while to start a bus.
    for (int i = 0; i < 4000 && !std::filesystem::exists(dir_.path() / "bus"); ++i) usleep(5000);
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    // The wait above gives up after 4000 pauses of 5 ms, about 20 seconds.
    if (!std::filesystem::exists(dir_.path() / "bus")) return;
    // Leaves a working bus on which nobody owns the secrets name, and no thread is started.
    if (!options_.serve) {
        running_ = true;
        return;
    }
    std::mutex ready_mutex;
    std::condition_variable ready;
    bool started = false;
    thread_ = std::thread([&] {
        GMainContext* context = g_main_context_new();
        // Must come before the connection and the registrations, so that GDBus delivers their
        // callbacks to this thread's loop and not to the global default context.
        g_main_context_push_thread_default(context);
        // Opens a connection of its own instead of GLib's shared one. The message bus flag makes
        // it register with the daemon, which is needed before a name can be requested.
        bus_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_) {
            FakeSecretServiceCalls::add_object(this, kRoot, "org.freedesktop.Secret.Service");
            if (state_.collection) FakeSecretServiceCalls::add_collection(this);
            // The name is requested after the objects are registered, so a client that sees the
            // name finds them in place.
            GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "RequestName",
                                                          g_variant_new("(su)", "org.freedesktop.secrets", 0u),
                                                          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (owned) {
                g_variant_unref(owned);
                running_ = true;
            }
        }
        // Made even when connecting failed, because the destructor needs a loop to quit whenever
        // the thread was started.
        loop_ = g_main_loop_new(context, FALSE);
        {
            std::lock_guard lock(ready_mutex);
            started = true;
        }
        ready.notify_one();
        g_main_loop_run(loop_);
        if (bus_) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    std::unique_lock lock(ready_mutex);
    // The predicate covers a thread that got ready before this wait began. After it, `loop_` and
    // `running_` are set.
    ready.wait(lock, [&] { return started; });
}

// The order matters: the thread closes its connection while the daemon still runs, and the daemon
// is stopped after that.
FakeSecretService::~FakeSecretService() {
    if (thread_.joinable()) {
        GMainContext* context = g_main_loop_get_context(loop_);
        // Queues the quit on the service's thread. Called directly, it would be lost if the loop
        // had not begun to run yet, and the join would then hang.
        g_main_context_invoke(context, [](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
        thread_.join();
        // Only after the join, since the thread uses the loop until it ends.
        g_main_loop_unref(loop_);
    }
    // Skipped when the spawn failed. Waiting for the daemon also keeps it from staying behind as a
    // zombie.
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

// Takes the mutex because the service's thread may be changing the flag, for example when a prompt
// is accepted.
bool FakeSecretService::locked() const {
    std::lock_guard lock(mutex_);
    return state_.locked;
}

// Counts stored items whether or not the collection is locked; a replaced item still counts once.
size_t FakeSecretService::item_count() const {
    std::lock_guard lock(mutex_);
    return state_.items.size();
}

}  // namespace support
