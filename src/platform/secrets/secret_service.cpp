// The Secret Service through libsecret. Items are found by the attributes service and account;
// only unlock() may show the desktop's prompt, and it waits for the user within a time limit.
#include "platform/secrets.hpp"

#include "platform/gobject_ref.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>

namespace secrets {
namespace {

using platform::GObjectRef;

// Stores, finds, deletes and unlocks credentials through blocking libsecret calls. Each public
// operation holds the store's mutex for its whole run, so calls on one store follow one another.
// All but the availability check then go through open, which makes sure the bus has the service
// before libsecret is asked. Lookups share this schema, whose flag makes items match by their
// attributes alone and not by the schema name. Writing and unlocking also need the default
// collection, and unlocking uses a helper thread to end a prompt that takes too long.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.tessivane.desktop.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &s;
}

// Takes over `e` and frees it, so the caller must not use it afterwards. A null error or one
// without a message gives the fallback text.
std::string take_error(GError* e, const char* fallback) {
    std::string text = e && e->message ? e->message : fallback;
    if (e) g_error_free(e);
    return text;
}

// Holds the lookup table for one call and releases it on every way out, including the early error
// returns.
struct Attributes {
    GHashTable* table;
    Attributes(std::string_view service, std::string_view entry) {
        // A string_view need not end in a zero byte, which the C call requires, so both are copied
        // into strings first. The argument list ends with nullptr.
        std::string s(service), a(entry);
        table = secret_attributes_build(schema(), "service", s.c_str(), "account", a.c_str(), nullptr);
    }
    ~Attributes() { g_hash_table_unref(table); }
};

class SecretServiceStore final : public Store {
public:
    // The answer holds only for this moment, so open asks again for each later operation.
    bool available() override {
        std::lock_guard lk(mu_);
        return bus_has_service();
    }

    util::Result<std::optional<std::string>> read(std::string_view service, std::string_view entry) override {
        std::lock_guard lk(mu_);
        auto svc = open();
        if (!svc) return util::err(svc.error());
        Attributes attrs(service, entry);
        GError* e = nullptr;
        // No unlock flag is passed, so the search brings up no prompt. Without SECRET_SEARCH_ALL
        // libsecret returns at most the first match.
        GList* items = secret_service_search_sync(svc->get(), schema(), attrs.table, SECRET_SEARCH_LOAD_SECRETS,
                                                  nullptr, &e);
        if (e) return util::err(take_error(e, "search failed"));
        std::optional<std::string> found;
        for (GList* l = items; l && !found; l = l->next) {
            auto* item = SECRET_ITEM(l->data);
            if (secret_item_get_locked(item)) continue;
            if (SecretValue* v = secret_item_get_secret(item)) {
                gsize len = 0;
                // The length is taken separately, so a secret with zero bytes inside arrives
                // whole. It is copied before the unref, which may free the data.
                const gchar* data = secret_value_get(v, &len);
                found = std::string(data, len);
                secret_value_unref(v);
            }
        }
        g_list_free_full(items, g_object_unref);
        return found;
    }

    util::Status write(std::string_view service, std::string_view entry, std::string_view secret) override {
        std::lock_guard lk(mu_);
        auto svc = open();
        if (!svc) return util::err(svc.error());
        auto coll = default_collection(svc->get());
        if (!coll) return util::err(coll.error());
        // Checked before storing, because libsecret's store call may itself ask for an unlock, and
        // only unlock() may prompt.
        if (secret_collection_get_locked(coll->get())) return util::err("the default keyring collection is locked");
        Attributes attrs(service, entry);
        // The label is what a keyring viewer displays, such as "mail token" for service "mail" and
        // entry "token". Lookups do not use it.
        std::string label = std::string(service) + " " + std::string(entry);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* e = nullptr;
        // When the collection already has an item with the same attributes, libsecret updates that
        // item instead of adding a second one.
        gboolean ok = secret_service_store_sync(svc->get(), schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), value, nullptr, &e);
        secret_value_unref(value);
        if (!ok) return util::err(take_error(e, "store failed"));
        return {};
    }

    util::Result<bool> remove(std::string_view service, std::string_view entry) override {
        std::lock_guard lk(mu_);
        auto svc = open();
        if (!svc) return util::err(svc.error());
        Attributes attrs(service, entry);
        GError* e = nullptr;
        // SECRET_SEARCH_ALL asks for every match, since the same attributes can exist in more than
        // one collection.
        GList* items = secret_service_search_sync(svc->get(), schema(), attrs.table, SECRET_SEARCH_ALL, nullptr, &e);
        if (e) return util::err(take_error(e, "search failed"));
        bool removed = false;
        std::string failure;
        // A failed delete does not stop the loop, and the first failure's text is kept. With three
        // matches of which the second fails, two are deleted and the call still returns the error.
        for (GList* l = items; l; l = l->next) {
            GError* de = nullptr;
            if (secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &de))
                removed = true;
            else if (failure.empty())
                failure = take_error(de, "delete failed");
            else if (de)
                g_error_free(de);
        }
        g_list_free_full(items, g_object_unref);
        if (!failure.empty()) return util::err(failure);
        return removed;
    }

    // A collection that is already unlocked succeeds at once, without a prompt. The mutex stays
    // held while a prompt is open, so other calls on this store wait for it too.
    util::Status unlock(std::chrono::milliseconds limit) override {
        std::lock_guard lk(mu_);
        auto svc = open();
        if (!svc) return util::err(svc.error());
        auto coll = default_collection(svc->get());
        if (!coll) return util::err(coll.error());
        if (secret_collection_get_locked(coll->get())) return unlock_collection(svc->get(), coll->get(), limit);
        return {};
    }

private:
    static util::Result<GObjectRef<SecretCollection>> default_collection(SecretService* svc) {
        GError* e = nullptr;
        SecretCollection* coll = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &e);
        // A null collection without an error means that the default alias points to no collection;
        // with an error, the question itself failed.
        if (!coll) return util::err(e ? take_error(e, "") : "no default keyring collection");
        return GObjectRef<SecretCollection>(coll);
    }

    // Asks the service to unlock the collection; a prompt left unanswered is cancelled at the limit.
    static util::Status unlock_collection(SecretService* svc, SecretCollection* coll, std::chrono::milliseconds limit) {
        const GObjectRef<GCancellable> owned_cancel(g_cancellable_new());
        GCancellable* cancel = owned_cancel.get();
        std::mutex m;
        std::condition_variable cv;
        bool answered = false;
        // The unlock call blocks this thread, so a second one watches the limit and cancels the
        // call from outside. The predicate covers an answer that arrives before the wait begins,
        // and ignores spurious wake-ups.
        std::thread timer([&] {
            std::unique_lock l(m);
            if (!cv.wait_for(l, limit, [&] { return answered; })) g_cancellable_cancel(cancel);
        });
        GList* objects = g_list_append(nullptr, coll);
        GError* e = nullptr;
        const gint unlocked = secret_service_unlock_sync(svc, objects, cancel, nullptr, &e);
        // Frees the list cell only; the collection still belongs to the caller.
        g_list_free(objects);
        {
            std::lock_guard l(m);
            answered = true;
        }
        cv.notify_one();
        // The timer uses this function's locals by reference, so it must have ended before any
        // return. After the join the cancel state can no longer change either.
        timer.join();
        const bool timed_out = g_cancellable_is_cancelled(cancel);
        if (timed_out) {
            if (e) g_error_free(e);
            return util::err("the unlock prompt was not answered in time");
        }
        if (e) return util::err("unlocking failed: " + take_error(e, ""));
        // The result counts the unlocked objects, and one was passed in. Zero without an error
        // means that the prompt was dismissed.
        if (unlocked < 1) return util::err("the unlock was refused");
        return {};
    }

    // Whether the session bus answers and has (or can start) a Secret Service. A bus that goes
    // away later must not end the process.
    bool bus_has_service() {
        // Without an address or the per-user bus socket GLib would try X11 autolaunch, which
        // starts a bus of its own; a session without a bus has no Secret Service.
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // With no address set, a runtime directory of /run/user/1000 makes this look for
        // /run/user/1000/bus. An empty variable counts as unset.
        if ((!address || !*address) &&
            !(runtime && *runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS)))
            return false;
        GError* e = nullptr;
        const GObjectRef<GDBusConnection> owned_bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e));
        GDBusConnection* bus = owned_bus.get();
        if (!bus) {
            if (e) g_error_free(e);
            return false;
        }
        // GIO turns exit-on-close on for the shared session connection, so it has to be switched
        // off here.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        bool found = false;
        // The question goes to the bus itself and does not start the service. A failure or a wait
        // beyond 5000 ms gives null, which counts as not running.
        GVariant* r = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        if (r) {
            gboolean owned = FALSE;
            g_variant_get(r, "(b)", &owned);
            found = owned;
            g_variant_unref(r);
        }
        // A service that is not running yet still counts when the bus can start it on demand.
        if (!found) {
            r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                            nullptr);
            if (r) {
                GVariantIter* it = nullptr;
                const gchar* name = nullptr;
                g_variant_get(r, "(as)", &it);
                // "&s" lends out the string without copying it, so `name` is not freed and must be
                // read before the reply is released.
                while (g_variant_iter_next(it, "&s", &name))
                    if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
                g_variant_iter_free(it);
                g_variant_unref(r);
            }
        }
        return found;
    }

    // Checks the bus on each call, since the service can come or go between operations. The
    // returned holder owns the reference that libsecret hands out, so callers release nothing.
    util::Result<GObjectRef<SecretService>> open() {
        if (!bus_has_service()) return util::err("no Secret Service on the session bus");
        GError* e = nullptr;
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
        if (!svc) return util::err(take_error(e, "cannot reach the Secret Service"));
        return GObjectRef<SecretService>(svc);
    }

    // Locked by the public methods alone. The private helpers run with it held and must not lock
    // it again, as std::mutex is not recursive.
    std::mutex mu_;
};

}  // namespace

std::unique_ptr<Store> secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace secrets
