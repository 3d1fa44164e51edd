#include "video_service.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <memory>
#include <stdlib.h>

#include "gio_functions.h"
#include "syslog_error.h"

// GLib names the function of a failed precondition by G_STRFUNC, which in
// C++ is the whole signature; the warnings name the bare function, as the
// log lines do.
#undef G_STRFUNC
#define G_STRFUNC (static_cast<const char *>(__func__))

namespace {

// GIO is loaded on the client's first call, not linked: the request path of
// the CGI never talks to the video service, and loading and initialising
// GIO and GObject at every program start would cost each request for nothing.
constexpr const char GIO_LIBRARY[] = "libgio-2.0.so.0";

// The client's functions, typed as GIO declares them. GLib's GVariant and
// GError calls, which only handle what GIO takes and gives, come through the
// loaded library too: every function that the program imports is bound at
// each start, before main, whether the request path calls it or not.
struct gio_functions {
#define BREVIX_GIO_MEMBER(name, member) decltype(&::name) member;
    BREVIX_GIO_FUNCTIONS(BREVIX_GIO_MEMBER)
#undef BREVIX_GIO_MEMBER
};

gio_functions gio;
char *gio_failure;  // why the last load of GIO failed, or null

// resolve: points function at the symbol name of library; false when the
// library lacks it.
template <typename F>
bool resolve(void *library, const char *name, F *&function)
{
    function = reinterpret_cast<F *>(dlsym(library, name));
    return function != nullptr;
}

// note_gio_failure: keeps why, a copy, as the reason of the last failed load.
void note_gio_failure(const char *why)
{
    g_free(gio_failure);
    gio_failure = g_strdup(why);  // a copy: later dl calls may reuse dlerror's text
}

// load_gio: fills gio and answers whether it could. A load that succeeded is
// kept for the process (the library stays loaded); one that failed, for want
// of a free descriptor for instance, is tried again on the next call, with
// its reason in gio_failure.
bool load_gio()
{
    static bool loaded = false;
    if (loaded)
        return true;
    void *library = dlopen(GIO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        note_gio_failure(dlerror());
        return false;
    }
    // Every function of the list, or none: the first that is missing stops it.
#define BREVIX_GIO_RESOLVE(name, member) resolve(library, #name, gio.member) &&
    loaded = BREVIX_GIO_FUNCTIONS(BREVIX_GIO_RESOLVE) true;
#undef BREVIX_GIO_RESOLVE
    if (!loaded)
        note_gio_failure("GIO lacks a function of the client");
    return loaded;
}

// Releases a GObject reference through the loaded GIO.
struct object_unref {
    void operator()(gpointer object) const { gio.object_unref(object); }
};
using proxy_ref = std::unique_ptr<GDBusProxy, object_unref>;
using connection_ref = std::unique_ptr<GDBusConnection, object_unref>;

// Releases a GVariant reference through the loaded GIO's GLib.
struct variant_unref {
    void operator()(GVariant *variant) const { gio.variant_unref(variant); }
};
using variant_ref = std::unique_ptr<GVariant, variant_unref>;

// The error out-parameter of a GIO call, freed at the end of its scope. Only
// GIO sets it, so it is never set unless GIO was loaded.
struct call_error {
    GError *error = nullptr;
    ~call_error()
    {
        if (error != nullptr)
            gio.error_free(error);
    }
};

// The proxies of channels 1 to 32, made on a channel's first read and kept
// until the process ends.
GDBusProxy *channel_proxy_cache[CHANNEL_PROXY_CACHE_SLOTS];

// is_path_element: TRUE when camera (not null) is one non-empty object path
// element, so that the channel path names exactly one object below Channel.
gboolean is_path_element(const char *camera)
{
    if (camera[0] == '\0')
        return FALSE;
    for (const char *c = camera; *c != '\0'; ++c) {
        if (!g_ascii_isalnum(*c) && *c != '_')
            return FALSE;
    }
    return TRUE;
}

// cache_slot: the slot of camera (a path element), or -1 when it has none.
// Only the plain decimal form of a channel number has a slot: "01" or "1a"
// name other objects than "1" and must not be handed channel 1's proxy.
int cache_slot(const char *camera)
{
    if (camera[0] < '1' || camera[0] > '9')
        return -1;
    char *end = nullptr;
    const long n = strtol(camera, &end, 10);
    if (*end != '\0' || n > CHANNEL_PROXY_CACHE_SLOTS)
        return -1;
    return static_cast<int>(n - 1);
}

// read_cached_value: proxy's cached property as new text (decimal for
// G_TYPE_INT), or null when the property is missing or travels as another
// D-Bus type than type says. proxy is borrowed.
char *read_cached_value(GDBusProxy *proxy, const char *property, GType type)
{
    variant_ref value(gio.proxy_get_cached_property(proxy, property));
    if (!value)
        return nullptr;
    if (type == G_TYPE_INT) {
        if (!gio.variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32))
            return nullptr;
        return g_strdup_printf("%d", gio.variant_get_int32(value.get()));
    }
    if (!gio.variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING))
        return nullptr;
    return g_strdup(gio.variant_get_string(value.get(), nullptr));
}

// build_value: value (not null) as the floating D-Bus value of a property of
// type, or null when the text cannot travel as that type. GIO must be loaded.
GVariant *build_value(const char *value, GType type)
{
    if (type == G_TYPE_INT) {
        // Text after the number is ignored; a number that does not fit in
        // 32 bits (a saturated one included) is refused rather than cut to
        // its low bits.
        char *end = nullptr;
        const gint64 n = g_ascii_strtoll(value, &end, 10);
        if (end == value || n < G_MININT32 || n > G_MAXINT32)
            return nullptr;
        return gio.variant_new_int32(static_cast<gint32>(n));
    }
    // A D-Bus string must be UTF-8; GVariant refuses anything else with a
    // critical warning and no value.
    if (!g_utf8_validate(value, -1, nullptr))
        return nullptr;
    return gio.variant_new_string(value);
}

// set_all: writes value to property of channels 1 to num_channels in order,
// stopping at the first failed write. TRUE when every write was accepted
// (and for num_channels of 0 or below, which writes nothing).
gboolean set_all(const char *value, int num_channels, const channel_property &property)
{
    for (int channel = 1; channel <= num_channels; ++channel) {
        g_autofree char *camera = g_strdup_printf("%d", channel);
        if (!set_channel_value(camera, value, property.name, property.type))
            return FALSE;
    }
    return TRUE;
}

}  // namespace

// No proxy flags: the proxy fetches every property once, at creation, and
// the cache's saving rests on that.
GDBusProxy *get_proxy(const char *object_path, const char *interface_name)
{
    GDBusProxy *proxy = nullptr;
    if (load_gio()) {
        proxy = gio.proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, nullptr,
                                           VIDEO_SERVICE_BUS_NAME, object_path, interface_name,
                                           nullptr, nullptr);
    }
    if (proxy == nullptr)
        SYSLOG_ERROR("Failed to get D-Bus proxy for %s.", object_path);
    return proxy;
}

// The cache keeps repeated reads of a channel at one property fetch per
// process; a read never calls the service itself.
char *get_channel_value(const char *camera, const char *property, GType type)
{
    g_return_val_if_fail(camera != NULL, nullptr);

    g_autofree char *path = g_strconcat(VIDEO_SERVICE_CHANNEL_PATH_PREFIX, camera, nullptr);
    // Checked here, not left to GDBus: a text such as "2/Foo" is a valid
    // path, but of another object than a channel.
    if (!is_path_element(camera)) {
        SYSLOG_ERROR("Failed to get D-Bus proxy for %s.", path);
        return nullptr;
    }

    const int slot = cache_slot(camera);
    if (slot < 0) {
        // No slot: the proxy serves this one read.
        proxy_ref proxy(get_proxy(path, VIDEO_SERVICE_CHANNEL_INTERFACE));
        if (!proxy)
            return nullptr;
        return read_cached_value(proxy.get(), property, type);
    }

    // An empty slot (the last creation failed) is tried again.
    if (channel_proxy_cache[slot] == nullptr)
        channel_proxy_cache[slot] = get_proxy(path, VIDEO_SERVICE_CHANNEL_INTERFACE);
    if (channel_proxy_cache[slot] == nullptr)
        return nullptr;
    return read_cached_value(channel_proxy_cache[slot], property, type);
}

// Writes never go through the proxy cache: the Set goes straight to the
// service, which answers whether it took the value.
gboolean set_channel_value(const char *camera, const char *value, const char *property,
                           GType type)
{
    g_return_val_if_fail(camera != NULL, FALSE);
    g_return_val_if_fail(value != NULL, FALSE);

    call_error failure;
    connection_ref connection;
    if (load_gio())
        connection.reset(gio.bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &failure.error));
    if (!connection) {
        SYSLOG_ERROR("Failed to get D-Bus connection: %s",
                     failure.error != nullptr ? failure.error->message : gio_failure);
        return FALSE;
    }

    GVariant *floating_value = build_value(value, type);
    if (floating_value == nullptr)
        return FALSE;
    variant_ref new_value(gio.variant_ref_sink(floating_value));

    // Where the call would go: the identifier must name one object below
    // Channel, or the path could reach another object (or none at all).
    if (!is_path_element(camera)) {
        SYSLOG_ERROR("D-Bus call failed: %s", "channel identifier is not one object path element");
        return FALSE;
    }

    g_autofree char *path = g_strconcat(VIDEO_SERVICE_CHANNEL_PATH_PREFIX, camera, nullptr);
    GVariant *parameters =
        gio.variant_new("(ssv)", VIDEO_SERVICE_CHANNEL_INTERFACE, property, new_value.get());
    variant_ref reply(gio.connection_call_sync(
        connection.get(), VIDEO_SERVICE_BUS_NAME, path, PROPERTIES_INTERFACE, "Set", parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &failure.error));
    if (!reply) {
        SYSLOG_ERROR("D-Bus call failed: %s", failure.error != nullptr
                                                  ? failure.error->message
                                                  : "no reply and no error reported");
        return FALSE;
    }
    return TRUE;
}

char *get_strength(const char *camera)
{
    return get_channel_value(camera, STRENGTH_PROPERTY.name, STRENGTH_PROPERTY.type);
}

gboolean set_strength(const char *value, const char *camera)
{
    return set_channel_value(camera, value, STRENGTH_PROPERTY.name, STRENGTH_PROPERTY.type);
}

gboolean set_strength_all(const char *value, int num_channels)
{
    return set_all(value, num_channels, STRENGTH_PROPERTY);
}

char *get_gop_mode(const char *camera)
{
    return get_channel_value(camera, GOP_MODE_PROPERTY.name, GOP_MODE_PROPERTY.type);
}

gboolean set_gop_mode(const char *value, const char *camera)
{
    return set_channel_value(camera, value, GOP_MODE_PROPERTY.name, GOP_MODE_PROPERTY.type);
}

gboolean set_gop_mode_all(const char *value, int num_channels)
{
    return set_all(value, num_channels, GOP_MODE_PROPERTY);
}

char *get_max_gop_length(const char *camera)
{
    return get_channel_value(camera, MAX_GOP_LENGTH_PROPERTY.name, MAX_GOP_LENGTH_PROPERTY.type);
}

gboolean set_max_gop_length(const char *value, const char *camera)
{
    return set_channel_value(camera, value, MAX_GOP_LENGTH_PROPERTY.name,
                             MAX_GOP_LENGTH_PROPERTY.type);
}

gboolean set_max_gop_length_all(const char *value, int num_channels)
{
    return set_all(value, num_channels, MAX_GOP_LENGTH_PROPERTY);
}

char *get_fps_mode(const char *camera)
{
    return get_channel_value(camera, FPS_MODE_PROPERTY.name, FPS_MODE_PROPERTY.type);
}

gboolean set_fps_mode(const char *value, const char *camera)
{
    return set_channel_value(camera, value, FPS_MODE_PROPERTY.name, FPS_MODE_PROPERTY.type);
}

gboolean set_fps_mode_all(const char *value, int num_channels)
{
    return set_all(value, num_channels, FPS_MODE_PROPERTY);
}

char *get_min_fps(const char *camera)
{
    return get_channel_value(camera, MIN_FPS_PROPERTY.name, MIN_FPS_PROPERTY.type);
}

gboolean set_min_fps(const char *value, const char *camera)
{
    return set_channel_value(camera, value, MIN_FPS_PROPERTY.name, MIN_FPS_PROPERTY.type);
}

gboolean set_min_fps_all(const char *value, int num_channels)
{
    return set_all(value, num_channels, MIN_FPS_PROPERTY);
}

char *get_profile(const char *camera)
{
    return get_channel_value(camera, PROFILE_PROPERTY.name, PROFILE_PROPERTY.type);
}

gboolean set_profile(const char *value, const char *camera)
{
    return set_channel_value(camera, value, PROFILE_PROPERTY.name, PROFILE_PROPERTY.type);
}

gboolean set_profile_all(const char *value, int num_channels)
{
    return set_all(value, num_channels, PROFILE_PROPERTY);
}

char *get_profile_level(const char *camera)
{
    return get_channel_value(camera, PROFILE_LEVEL_PROPERTY.name, PROFILE_LEVEL_PROPERTY.type);
}

gboolean set_profile_level(const char *value, const char *camera)
{
    return set_channel_value(camera, value, PROFILE_LEVEL_PROPERTY.name,
                             PROFILE_LEVEL_PROPERTY.type);
}

gboolean set_profile_level_all(const char *value, int num_channels)
{
    return set_all(value, num_channels, PROFILE_LEVEL_PROPERTY);
}

// The count is not cached: every check of a channel asks afresh.
int get_num_channels()
{
    proxy_ref proxy(get_proxy(VIDEO_SERVICE_ROOT_PATH, VIDEO_SERVICE_ROOT_INTERFACE));
    if (!proxy)
        return -1;
    variant_ref count(gio.proxy_get_cached_property(proxy.get(), NUM_CHANNELS_PROPERTY));
    if (!count || !gio.variant_is_of_type(count.get(), G_VARIANT_TYPE_UINT32))
        return -1;
    // The count is handed on as the service gives it, without a range check.
    return static_cast<int>(gio.variant_get_uint32(count.get()));
}
