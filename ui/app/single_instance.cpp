#include "ui/app/single_instance.hpp"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "ui/app/context.hpp"
#include "ui/core/engine_process.hpp"
#include "ui/core/own_program.hpp"

namespace quarrin::ui::app {

namespace {

// A window that takes its termination as "Quit Quarrin" ends well within
// this; one whose loop is stuck is then killed.
constexpr std::chrono::milliseconds kEndWait{5000};
// How long a name may take to go free once its owner released it or
// ended: the bus frees it when it gets to the owner's message or hang-up,
// which a loaded machine may hold up for seconds. Asked every 20 ms.
constexpr std::chrono::seconds kNameFreeWait{30};

GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

std::optional<std::string> name_owner(GDBusConnection* bus, const std::string& name) {
    GVariant* r = call_bus(bus, "GetNameOwner", g_variant_new("(s)", name.c_str()));
    if (!r) return std::nullopt;
    const char* owner = nullptr;
    g_variant_get(r, "(&s)", &owner);
    std::string out(owner ? owner : "");
    g_variant_unref(r);
    return out;
}

std::optional<guint32> connection_number(GDBusConnection* bus, const char* method, const std::string& connection) {
    GVariant* r = call_bus(bus, method, g_variant_new("(s)", connection.c_str()));
    if (!r) return std::nullopt;
    guint32 n = 0;
    g_variant_get(r, "(u)", &n);
    g_variant_unref(r);
    return n;
}

// What the bus says of the process behind a connection: its user, its
// number, and a handle on it where the bus gives one (dbus-broker, and
// dbus-daemon from 1.15).
struct OwnerCredentials {
    std::optional<guint32> uid;
    std::optional<guint32> pid;
    base::UniqueFd pidfd;
};

OwnerCredentials owner_credentials(GDBusConnection* bus, const std::string& connection) {
    OwnerCredentials out;
    GUnixFDList* fds = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionCredentials",
        g_variant_new("(s)", connection.c_str()), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        &fds, nullptr, nullptr);
    if (!r) {
        // A bus older than the credentials call: the number alone.
        out.uid = connection_number(bus, "GetConnectionUnixUser", connection);
        out.pid = connection_number(bus, "GetConnectionUnixProcessID", connection);
        return out;
    }
    GVariant* dict = g_variant_get_child_value(r, 0);
    guint32 n = 0;
    if (g_variant_lookup(dict, "UnixUserID", "u", &n)) out.uid = n;
    if (g_variant_lookup(dict, "ProcessID", "u", &n)) out.pid = n;
    gint32 index = -1;
    if (fds && g_variant_lookup(dict, "ProcessFD", "h", &index) && index >= 0 &&
        index < g_unix_fd_list_get_length(fds)) {
        out.pidfd.reset(g_unix_fd_list_get(fds, index, nullptr));
    }
    g_variant_unref(dict);
    g_variant_unref(r);
    if (fds) g_object_unref(fds);
    return out;
}

// Until the bus lists no owner of `name`, or no longer `owner` when one is
// given; false when the bound passed first.
bool await_name_free(GDBusConnection* bus, const std::string& name, const std::string* owner) {
    const auto until = std::chrono::steady_clock::now() + kNameFreeWait;
    while (true) {
        const auto now = name_owner(bus, name);
        if (!now || (owner && *now != *owner)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        g_usleep(20000);
    }
}

}  // namespace

// A synchronous release is handled after every earlier message of this
// connection; a connection that already went away is handled by the bus in
// its own time, hence the wait.
void release_bus_name(GDBusConnection* bus) {
    const std::string name(context::identifier);
    if (GVariant* r = call_bus(bus, "ReleaseName", g_variant_new("(s)", name.c_str()))) g_variant_unref(r);
    await_name_free(bus, name, nullptr);
}

void end_outdated_window() {
    const auto own = own_program();
    if (!own) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    const std::string name(context::identifier);
    // The owner's connection is there from this moment on at the latest.
    const auto seen_at = std::chrono::steady_clock::now();
    const auto owner = name_owner(bus, name);
    auto credentials = owner ? owner_credentials(bus, *owner) : OwnerCredentials{};
    std::optional<ProcessHandle> window;
    if (credentials.uid && *credentials.uid == ::geteuid()) {
        if (credentials.pidfd) {
            // The bus's handle on the process that opened the connection:
            // whatever number it has now, it is that process or none.
            window = handle_process(std::move(credentials.pidfd));
            if (window && credentials.pid && *credentials.pid != static_cast<guint32>(window->pid)) window.reset();
        } else if (credentials.pid && *credentials.pid != 0) {
            // Only a number: the process that has it now may have taken it
            // after the owner ended. One younger than the connection is not
            // the owner.
            window = process_there_for(
                static_cast<pid_t>(*credentials.pid),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - seen_at));
        }
    }
    // The handle is the owner's: the name still has that owner, of that
    // number, now that the handle exists.
    const bool outdated =
        window && name_owner(bus, name) == owner &&
        connection_number(bus, "GetConnectionUnixProcessID", *owner).value_or(0) == static_cast<guint32>(window->pid) &&
        runs_replaced_program(*window, *own);
    if (outdated) {
        std::fprintf(stderr, "the running window (process %d) runs %s as it was before an update: ending it\n",
                     window->pid, own->path.c_str());
        if (!end_process(window->fd.get(), kEndWait))
            std::fprintf(stderr, "the running window (process %d) did not end\n", window->pid);
        else if (!await_name_free(bus, name, &*owner))
            std::fprintf(stderr, "the ended window's bus name was not given up\n");
    }
    g_object_unref(bus);
}

}  // namespace quarrin::ui::app
