// A stand-in for the camera's video service: owns "com.velquor.Video1" on a
// given bus and serves the root object with NumChannels and one object per
// channel (and per extra identifier) with the seven compression properties, writable through
// org.freedesktop.DBus.Properties.Set. It reports every Set it receives and
// every property fetch (GetAll), one line each, so that tests can count the
// traffic of the client. See --help.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "video_service_bus.h"

namespace {

// The starting value of each channel property, as text.
struct property_default {
    channel_property property;
    const char *value;
};

constexpr property_default channel_defaults[] = {
    {STRENGTH_PROPERTY, "off"},      {GOP_MODE_PROPERTY, "fixed"},
    {MAX_GOP_LENGTH_PROPERTY, "32"}, {FPS_MODE_PROPERTY, "fixed"},
    {MIN_FPS_PROPERTY, "1"},         {PROFILE_PROPERTY, "classic"},
    {PROFILE_LEVEL_PROPERTY, "1"},
};
static_assert(std::size(channel_defaults) == std::size(CHANNEL_PROPERTIES),
              "a starting value for every channel property");

struct options {
    std::string address;
    std::string report;  // empty: standard output
    int channels = 4;
    std::vector<std::string> objects;  // identifiers served beside channels 1 to N
    std::string failing_channel;       // "": none
    bool exit_on_set = false;
    bool ignore_set = false;
    std::map<std::string, std::string> types;                         // property -> D-Bus type
    std::map<std::string, std::map<std::string, std::string>> values;  // channel ("": all) -> texts
};

// A value of the state, released with it (so that a leak checker of the
// service sees only real leaks when it exits).
struct variant_unref {
    void operator()(GVariant *value) const { g_variant_unref(value); }
};
using variant_ptr = std::unique_ptr<GVariant, variant_unref>;

options opts;
FILE *report_file;
std::map<std::string, std::map<std::string, variant_ptr>> state;  // channel ("": root) -> values

void report(const char *format, ...) G_GNUC_PRINTF(1, 2);

// report: one line to the report, at once, since the test reads it while
// the service runs (and the service may be killed at any time).
void report(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(report_file, format, args);
    va_end(args);
    fputc('\n', report_file);
    fflush(report_file);
}

// make_value: text as a new (sunk) GVariant of D-Bus type; null when the
// type is not one of s, i, u.
GVariant *make_value(const std::string &type, const std::string &text)
{
    GVariant *value = nullptr;
    if (type == "s")
        value = g_variant_new_string(text.c_str());
    else if (type == "i")
        value = g_variant_new_int32(static_cast<gint32>(strtol(text.c_str(), nullptr, 10)));
    else if (type == "u")
        value = g_variant_new_uint32(static_cast<guint32>(strtoul(text.c_str(), nullptr, 10)));
    return value != nullptr ? g_variant_ref_sink(value) : nullptr;
}

std::string type_of(const char *property, const char *standard)
{
    auto found = opts.types.find(property);
    return found != opts.types.end() ? found->second : standard;
}

// channel_of: the channel identifier of an object path of ours, "" for the root.
std::string channel_of(const char *path)
{
    if (g_str_has_prefix(path, VIDEO_SERVICE_CHANNEL_PATH_PREFIX))
        return path + strlen(VIDEO_SERVICE_CHANNEL_PATH_PREFIX);
    return "";
}

// channel_ids: the identifiers of every channel object served.
std::vector<std::string> channel_ids()
{
    std::vector<std::string> ids;
    for (int channel = 1; channel <= opts.channels; ++channel)
        ids.push_back(std::to_string(channel));
    ids.insert(ids.end(), opts.objects.begin(), opts.objects.end());
    return ids;
}

GVariant *get_property(GDBusConnection *, const char *, const char *path, const char *,
                       const char *property, GError **error, gpointer)
{
    auto &values = state[channel_of(path)];
    auto found = values.find(property);
    if (found == values.end()) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s",
                    property);
        return nullptr;
    }
    return g_variant_ref(found->second.get());
}

gboolean set_property(GDBusConnection *, const char *, const char *path, const char *,
                      const char *property, GVariant *value, GError **error, gpointer)
{
    const std::string channel = channel_of(path);
    if (!channel.empty() && channel == opts.failing_channel) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "Channel %s refuses writes",
                    channel.c_str());
        return FALSE;
    }
    state[channel][property].reset(g_variant_ref(value));
    return TRUE;
}

constexpr GDBusInterfaceVTable vtable = {nullptr, get_property, set_property, {}};

// watch: sees every message before GDBus dispatches it (on GDBus's worker
// thread), to report the property traffic and to play the hostile service.
GDBusMessage *watch(GDBusConnection *, GDBusMessage *message, gboolean incoming, gpointer)
{
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), PROPERTIES_INTERFACE) != 0)
        return message;
    const char *member = g_dbus_message_get_member(message);
    const char *path = g_dbus_message_get_path(message);
    if (g_strcmp0(member, "GetAll") == 0) {
        report("getall %s", path);
    } else if (g_strcmp0(member, "Set") == 0) {
        GVariant *body = g_dbus_message_get_body(message);
        if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ssv)"))) {
            const char *property = nullptr;
            g_autoptr(GVariant) value = nullptr;
            g_variant_get(body, "(&s&sv)", nullptr, &property, &value);
            g_autofree char *text = g_variant_print(value, FALSE);
            report("set %s %s %s %s", path, property, g_variant_get_type_string(value), text);
        }
        if (opts.exit_on_set)
            _exit(3);
        if (opts.ignore_set) {
            g_object_unref(message);
            return nullptr;
        }
    }
    return message;
}

std::string channel_xml()
{
    std::string xml =
        "<node><interface name='" + std::string(VIDEO_SERVICE_CHANNEL_INTERFACE) + "'>";
    for (const channel_property &p : CHANNEL_PROPERTIES)
        xml += "<property name='" + std::string(p.name) + "' type='" +
               type_of(p.name, p.dbus_type) + "' access='readwrite'/>";
    return xml + "</interface></node>";
}

std::string root_xml()
{
    return "<node><interface name='" + std::string(VIDEO_SERVICE_ROOT_INTERFACE) +
           "'><property name='" + NUM_CHANNELS_PROPERTY + "' type='" +
           type_of(NUM_CHANNELS_PROPERTY, NUM_CHANNELS_DBUS_TYPE) +
           "' access='read'/></interface></node>";
}

// fill_state: the starting values of the root and of every channel.
bool fill_state()
{
    state[""][NUM_CHANNELS_PROPERTY].reset(make_value(
        type_of(NUM_CHANNELS_PROPERTY, NUM_CHANNELS_DBUS_TYPE), std::to_string(opts.channels)));
    for (const std::string &channel : channel_ids()) {
        for (const property_default &p : channel_defaults) {
            const char *name = p.property.name;
            std::string text = p.value;
            for (const std::string &from : {std::string(), channel}) {
                auto given = opts.values[from].find(name);
                if (given != opts.values[from].end())
                    text = given->second;
            }
            GVariant *value = make_value(type_of(name, p.property.dbus_type), text);
            if (value == nullptr)
                return false;
            state[channel][name].reset(value);
        }
    }
    return true;
}

// split: "NAME=TEXT" into its parts; false without "=".
bool split(const char *option, std::string *name, std::string *text)
{
    const char *equals = strchr(option, '=');
    if (equals == nullptr)
        return false;
    name->assign(option, equals);
    text->assign(equals + 1);
    return true;
}

constexpr const char USAGE[] =
    "Usage: video_service_sim [OPTION...]\n"
    "  --address ADDRESS     bus to serve on (default: the system bus)\n"
    "  --channels N          number of channels, 1 to N (default 4); NumChannels is N\n"
    "  --object ID           also serve a channel object with the identifier ID\n"
    "  --value [C:]PROP=TEXT starting value of PROP, on channel C or on all channels\n"
    "  --fail-writes C       every Set on channel C fails\n"
    "  --serve-as PROP=TYPE  serve PROP (or NumChannels) as D-Bus type s, i or u\n"
    "  --exit-on-set         exit (status 3) on receiving a Set, without an answer\n"
    "  --ignore-set          never answer a Set\n"
    "  --report FILE         write the report there (default: standard output)\n"
    "Prints \"ready\" on standard output once it owns the name. Report lines:\n"
    "  getall PATH                     the properties of PATH were fetched\n"
    "  set PATH PROP TYPE VALUE        a Set was received (VALUE as GVariant text)\n";

bool parse_options(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--exit-on-set") {
            opts.exit_on_set = true;
            continue;
        }
        if (option == "--ignore-set") {
            opts.ignore_set = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char *arg = argv[++i];
        std::string name, text;
        if (option == "--address") {
            opts.address = arg;
        } else if (option == "--report") {
            opts.report = arg;
        } else if (option == "--channels") {
            opts.channels = atoi(arg);
        } else if (option == "--object") {
            opts.objects.push_back(arg);
        } else if (option == "--fail-writes") {
            opts.failing_channel = arg;
        } else if (option == "--serve-as" && split(arg, &name, &text)) {
            opts.types[name] = text;
        } else if (option == "--value" && split(arg, &name, &text)) {
            std::string channel;
            const size_t colon = name.find(':');
            if (colon != std::string::npos) {
                channel = name.substr(0, colon);
                name.erase(0, colon + 1);
            }
            opts.values[channel][name] = text;
        } else {
            return false;
        }
    }
    return opts.channels >= 0;
}

// register_objects: the root and every channel object on connection.
bool register_objects(GDBusConnection *connection, GError **error)
{
    // One parse at a time: a second failure must not write over the error
    // of the first.
    g_autoptr(GDBusNodeInfo) root = g_dbus_node_info_new_for_xml(root_xml().c_str(), error);
    if (root == nullptr)
        return false;
    g_autoptr(GDBusNodeInfo) channel = g_dbus_node_info_new_for_xml(channel_xml().c_str(), error);
    if (channel == nullptr)
        return false;
    if (g_dbus_connection_register_object(connection, VIDEO_SERVICE_ROOT_PATH,
                                          root->interfaces[0], &vtable, nullptr, nullptr,
                                          error) == 0)
        return false;
    for (const std::string &id : channel_ids()) {
        const std::string path = VIDEO_SERVICE_CHANNEL_PATH_PREFIX + id;
        if (g_dbus_connection_register_object(connection, path.c_str(), channel->interfaces[0],
                                              &vtable, nullptr, nullptr, error) == 0)
            return false;
    }
    return true;
}

// own_name: asks the bus for the service name; false unless it is ours.
bool own_name(GDBusConnection *connection, GError **error)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", VIDEO_SERVICE_BUS_NAME, 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
    guint32 result = 0;
    if (reply != nullptr)
        g_variant_get(reply, "(u)", &result);
    return result == 1;  // primary owner
}

gboolean quit(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (!parse_options(argc, argv)) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (opts.address.empty()) {
        // The system bus, as the client finds it: $DBUS_SYSTEM_BUS_ADDRESS
        // or the system's own socket.
        g_autofree char *system_bus =
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        if (system_bus == nullptr) {
            fputs("video_service_sim: no system bus address\n", stderr);
            return 2;
        }
        opts.address = system_bus;
    }
    report_file = opts.report.empty() ? stdout : fopen(opts.report.c_str(), "a");
    if (report_file == nullptr || !fill_state()) {
        fputs("video_service_sim: cannot open the report or make the starting values\n", stderr);
        return 2;
    }

    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        opts.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        fprintf(stderr, "video_service_sim: %s\n", error->message);
        return 1;
    }
    // Leave with the bus, so that a test's service never outlives its bus.
    g_dbus_connection_set_exit_on_close(connection, TRUE);
    g_dbus_connection_add_filter(connection, watch, nullptr, nullptr);
    if (!register_objects(connection, &error) || !own_name(connection, &error)) {
        fprintf(stderr, "video_service_sim: cannot serve %s: %s\n", VIDEO_SERVICE_BUS_NAME,
                error != nullptr ? error->message : "the name is taken");
        return 1;
    }

    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    printf("ready\n");
    fflush(stdout);
    g_main_loop_run(loop);
    return 0;
}
