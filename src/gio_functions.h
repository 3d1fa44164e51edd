#ifndef BREVIX_GIO_FUNCTIONS_H
#define BREVIX_GIO_FUNCTIONS_H

// The functions that the settings client resolves in the loaded GIO, each as
// F(GIO's name, the client's member). The client declares and resolves
// exactly these; the package's GIO version floor (debian/gio-dependency)
// preprocesses this file for the same names, so it names no other header
// and nothing but the list.
#define BREVIX_GIO_FUNCTIONS(F)                                  \
    F(g_bus_get_sync, bus_get_sync)                              \
    F(g_dbus_connection_call_sync, connection_call_sync)         \
    F(g_dbus_proxy_new_for_bus_sync, proxy_new_for_bus_sync)     \
    F(g_dbus_proxy_get_cached_property, proxy_get_cached_property) \
    F(g_object_unref, object_unref)                              \
    /* GIO's own GLib, found through the library's dependencies: */ \
    F(g_variant_is_of_type, variant_is_of_type)                  \
    F(g_variant_get_int32, variant_get_int32)                    \
    F(g_variant_get_uint32, variant_get_uint32)                  \
    F(g_variant_get_string, variant_get_string)                  \
    F(g_variant_new_int32, variant_new_int32)                    \
    F(g_variant_new_string, variant_new_string)                  \
    F(g_variant_new, variant_new)                                \
    F(g_variant_ref_sink, variant_ref_sink)                      \
    F(g_variant_unref, variant_unref)                            \
    F(g_error_free, error_free)

#endif
