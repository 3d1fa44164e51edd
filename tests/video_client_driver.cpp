// Runs calls of the video service client, given as words on the command
// line, in one fresh process, and prints one line per call. Each process has
// its own proxy cache and bus connection, so a test sees exactly the traffic
// of its calls. GLib warnings are printed as lines too, so that a test can
// assert them. "@null" stands for the null pointer. Every other text goes to
// the client as a heap copy of its exact length, which AddressSanitizer
// guards (it does not guard the argument strings).
//
//   get CAMERA PROPERTY i|s     -> the text, or (null)
//   set CAMERA VALUE PROPERTY i|s -> TRUE or FALSE
//   getter SETTING CAMERA       -> get_<setting>(CAMERA)
//   setter SETTING VALUE CAMERA -> set_<setting>(VALUE, CAMERA)
//   all SETTING VALUE COUNT     -> set_<setting>_all(VALUE, COUNT)
//   num                         -> get_num_channels()
//   valid CAMERA                -> is_valid_channel(CAMERA): 1 or 0
//   touch FILE / await FILE     -> make FILE / wait (up to 30 s) until it exists
//   releases                    -> from here on, "released PATH" as each proxy is finalized
//   confine                     -> from here on, the process is confined as a CGI is after
//                                  its capture of the request: "confined" or "unconfined"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "confinement.h"
#include "setting_values.h"
#include "video_service.h"

namespace {

struct setting {
    const char *name;
    char *(*get)(const char *);
    gboolean (*set)(const char *, const char *);
    gboolean (*set_all)(const char *, int);
};

const setting settings[] = {
    {"strength", get_strength, set_strength, set_strength_all},
    {"gop_mode", get_gop_mode, set_gop_mode, set_gop_mode_all},
    {"max_gop_length", get_max_gop_length, set_max_gop_length, set_max_gop_length_all},
    {"fps_mode", get_fps_mode, set_fps_mode, set_fps_mode_all},
    {"min_fps", get_min_fps, set_min_fps, set_min_fps_all},
    {"profile", get_profile, set_profile, set_profile_all},
    {"profile_level", get_profile_level, set_profile_level, set_profile_level_all},
};

const setting *find_setting(const char *name)
{
    for (const setting &s : settings) {
        if (strcmp(s.name, name) == 0)
            return &s;
    }
    fprintf(stderr, "no setting %s\n", name);
    exit(2);
}

struct text_free {
    void operator()(char *text) const { g_free(text); }
};
std::vector<std::unique_ptr<char, text_free>> heap_texts;  // kept until exit

const char *arg(const char *word)
{
    if (strcmp(word, "@null") == 0)
        return nullptr;
    heap_texts.emplace_back(g_strdup(word));
    return heap_texts.back().get();
}

GType type_of(const char *word)
{
    return strcmp(word, "i") == 0 ? G_TYPE_INT : G_TYPE_STRING;
}

void print_text(char *text)
{
    printf("%s\n", text != nullptr ? text : "(null)");
    g_free(text);
}

void print_bool(gboolean b)
{
    printf("%s\n", b == TRUE ? "TRUE" : b == FALSE ? "FALSE" : "NOT-A-BOOLEAN");
}

// print_log: warnings and critical warnings as output lines; GIO's debug
// and informational messages are left out.
void print_log(const char *domain, GLogLevelFlags level, const char *message, gpointer)
{
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0)
        return;
    const char *name = (level & G_LOG_LEVEL_CRITICAL) ? "critical"
                       : (level & G_LOG_LEVEL_WARNING) ? "warning"
                                                       : "error";
    printf("%s [%s]: %s\n", name, domain != nullptr ? domain : "", message);
    fflush(stdout);
}

// GDBusProxy's own finalize step, and GIO's reading of a proxy's path.
void (*finalize_proxy)(GObject *);
const char *(*proxy_object_path)(gpointer);

// print_release: says which proxy is being finalized, as it happens (so
// before or after the line of the call that let it go), then finalizes it.
void print_release(GObject *proxy)
{
    printf("released %s\n", proxy_object_path(proxy));
    fflush(stdout);
    finalize_proxy(proxy);
}

// watch_releases: puts print_release before the finalize step of every
// GDBusProxy of the process. GIO is loaded by name, as the client loads it,
// so both share one type system; linking it would keep the other cases from
// seeing a failed load.
bool watch_releases()
{
    void *gio = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (gio == nullptr)
        return false;
    auto proxy_type = reinterpret_cast<GType (*)()>(dlsym(gio, "g_dbus_proxy_get_type"));
    auto class_ref = reinterpret_cast<gpointer (*)(GType)>(dlsym(gio, "g_type_class_ref"));
    proxy_object_path = reinterpret_cast<const char *(*)(gpointer)>(
        dlsym(gio, "g_dbus_proxy_get_object_path"));
    if (proxy_type == nullptr || class_ref == nullptr || proxy_object_path == nullptr)
        return false;
    GObjectClass *proxy_class = static_cast<GObjectClass *>(class_ref(proxy_type()));
    finalize_proxy = proxy_class->finalize;
    proxy_class->finalize = print_release;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    g_log_set_default_handler(print_log, nullptr);
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        auto need = [&](int words) {
            if (i + words >= argc) {
                fprintf(stderr, "%s needs %d words\n", command.c_str(), words);
                exit(2);
            }
        };
        if (command == "get") {
            need(3);
            print_text(
                get_channel_value(arg(argv[i + 1]), arg(argv[i + 2]), type_of(argv[i + 3])));
            i += 3;
        } else if (command == "set") {
            need(4);
            print_bool(set_channel_value(arg(argv[i + 1]), arg(argv[i + 2]), arg(argv[i + 3]),
                                         type_of(argv[i + 4])));
            i += 4;
        } else if (command == "getter") {
            need(2);
            print_text(find_setting(argv[i + 1])->get(arg(argv[i + 2])));
            i += 2;
        } else if (command == "setter") {
            need(3);
            print_bool(find_setting(argv[i + 1])->set(arg(argv[i + 2]), arg(argv[i + 3])));
            i += 3;
        } else if (command == "all") {
            need(3);
            print_bool(find_setting(argv[i + 1])->set_all(arg(argv[i + 2]), atoi(argv[i + 3])));
            i += 3;
        } else if (command == "num") {
            printf("%d\n", get_num_channels());
        } else if (command == "valid") {
            need(1);
            printf("%d\n", is_valid_channel(arg(argv[i + 1])));
            i += 1;
        } else if (command == "releases") {
            if (!watch_releases()) {
                fprintf(stderr, "releases: GIO's proxy class cannot be reached\n");
                return 2;
            }
        } else if (command == "confine") {
            printf("%s\n", cgi_confine() ? "confined" : "unconfined");
        } else if (command == "touch") {
            need(1);
            fclose(fopen(argv[i + 1], "w"));
            i += 1;
        } else if (command == "await") {
            need(1);
            struct stat st;
            for (int tries = 0; tries < 3000 && stat(argv[i + 1], &st) != 0; ++tries)
                usleep(10 * 1000);
            i += 1;
        } else {
            fprintf(stderr, "unknown command %s\n", command.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
