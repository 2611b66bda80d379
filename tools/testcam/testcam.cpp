// A loopback RTSP camera for the tests, the benchmark and the demo.
//
// Serves N channels, each with a main and a sub stream of H.264 from a test pattern, at the
// suite's default URL form rtsp://127.0.0.1:PORT/chC/main|sub (C 0-based). It binds a loopback
// address only. The port may be 0: the camera then takes a free one and prints it as
// "READY <port>" on stdout once it accepts clients, so tests never race for ports.
//
// With --onvif-port it also serves a minimal ONVIF device service on the same address (same
// credentials), which sets nothing but writes each UTC time it is given to the --clock-log file
// ("YYYY-MM-DD hh:mm:ss" per line); the READY line then reads "READY <port> ONVIF <port>".
//
// To make the camera stop answering, stop the process (SIGSTOP): connections stay open and
// nothing comes back, as with a pulled cable; SIGCONT brings it back. SIGTERM and SIGINT end it.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "tools/onvifdev/onvif_device.h"

namespace {

constexpr int kDefaultFps = 25;
constexpr int kDefaultWidth = 320;
constexpr int kDefaultHeight = 240;
constexpr int kDefaultKbps = 500;
// The sub stream of a real camera is a fraction of the main one.
constexpr int kSubStreamDivisor = 4;
constexpr char kRole[] = "viewer";

struct Options {
    std::string address = "127.0.0.1";
    std::string port = "0";
    int channels = 1;
    std::string user;
    std::string password;
    std::string auth = "basic";  // basic, digest or none
    int fps = kDefaultFps;
    int width = kDefaultWidth;
    int height = kDefaultHeight;
    int kbps = kDefaultKbps;
    std::string pattern = "ball";
    int onvifPort = -1;  // -1: no device service
    std::string clockLog;
};

void usage() {
    std::fprintf(stderr,
                 "usage: testcam [--address 127.0.0.N] [--port P] [--channels N]\n"
                 "               [--user U --password P] [--auth basic|digest|none]\n"
                 "               [--fps F] [--size WxH] [--kbps K] [--pattern ball|snow|smpte]\n"
                 "               [--onvif-port P [--clock-log FILE]]\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        std::string v = argv[++i];
        if (a == "--address") {
            o.address = v;
        } else if (a == "--port") {
            o.port = v;
        } else if (a == "--channels") {
            o.channels = std::atoi(v.c_str());
        } else if (a == "--user") {
            o.user = v;
        } else if (a == "--password") {
            o.password = v;
        } else if (a == "--auth") {
            o.auth = v;
        } else if (a == "--fps") {
            o.fps = std::atoi(v.c_str());
        } else if (a == "--size") {
            if (std::sscanf(v.c_str(), "%dx%d", &o.width, &o.height) != 2) {
                return false;
            }
        } else if (a == "--kbps") {
            o.kbps = std::atoi(v.c_str());
        } else if (a == "--pattern") {
            o.pattern = v;
        } else if (a == "--onvif-port") {
            o.onvifPort = std::atoi(v.c_str());
        } else if (a == "--clock-log") {
            o.clockLog = v;
        } else {
            return false;
        }
    }
    // Tests must never send traffic off the machine.
    if (o.address.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "testcam: only loopback addresses (127.x.x.x) are served\n");
        return false;
    }
    return o.channels > 0 && o.fps > 0 && o.width > 0 && o.height > 0 && o.kbps > 0 &&
           (o.auth == "basic" || o.auth == "digest" || o.auth == "none");
}

std::string launchLine(const Options& o, bool sub) {
    int width = sub ? o.width / 2 : o.width;
    int height = sub ? o.height / 2 : o.height;
    int kbps = sub ? std::max(o.kbps / kSubStreamDivisor, 64) : o.kbps;
    // A key frame every second keeps the wait for the first key frame of a recording short.
    return "( videotestsrc is-live=true pattern=" + o.pattern +
           " ! video/x-raw,format=I420,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + ",framerate=" + std::to_string(o.fps) +
           "/1 ! x264enc tune=zerolatency speed-preset=ultrafast threads=1 bitrate=" +
           std::to_string(kbps) + " key-int-max=" + std::to_string(o.fps) +
           " ! video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

gboolean onQuit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, o.address.c_str());
    gst_rtsp_server_set_service(server, o.port.c_str());

    bool secured = o.auth != "none" && !o.user.empty();
    if (secured) {
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        GstRTSPToken* token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr);
        if (o.auth == "digest") {
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
            gst_rtsp_auth_add_digest(auth, o.user.c_str(), o.password.c_str(), token);
        } else {
            gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
            gchar* basic = gst_rtsp_auth_make_basic(o.user.c_str(), o.password.c_str());
            gst_rtsp_auth_add_basic(auth, basic, token);
            g_free(basic);
        }
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
    }

    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    for (int c = 0; c < o.channels; ++c) {
        for (bool sub : {false, true}) {
            GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
            gst_rtsp_media_factory_set_launch(factory, launchLine(o, sub).c_str());
            // One pipeline per stream however many clients watch it, as a camera encodes once.
            gst_rtsp_media_factory_set_shared(factory, TRUE);
            if (secured) {
                gst_rtsp_media_factory_add_role(
                    factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
            }
            std::string path = "/ch" + std::to_string(c) + (sub ? "/sub" : "/main");
            gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);
        }
    }
    g_object_unref(mounts);

    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        std::fprintf(stderr, "testcam: cannot listen on %s:%s\n", o.address.c_str(),
                     o.port.c_str());
        return 1;
    }
    std::unique_ptr<tools::OnvifDevice> onvif;
    if (o.onvifPort >= 0) {
        onvif = std::make_unique<tools::OnvifDevice>(
            o.address, static_cast<std::uint16_t>(o.onvifPort), o.user, o.password);
        if (!onvif->listening()) {
            std::fprintf(stderr, "testcam: cannot serve ONVIF on %s:%d\n", o.address.c_str(),
                         o.onvifPort);
            return 1;
        }
        if (!o.clockLog.empty()) {
            onvif->onTimeSet([path = o.clockLog](const platform::onvif::UtcDateTime& t) {
                if (FILE* f = std::fopen(path.c_str(), "a")) {
                    std::fprintf(f, "%04d-%02d-%02d %02d:%02d:%02d\n", t.year, t.month, t.day,
                                 t.hour, t.minute, t.second);
                    std::fclose(f);
                }
            });
        }
        std::printf("READY %d ONVIF %d\n", gst_rtsp_server_get_bound_port(server), onvif->port());
    } else {
        std::printf("READY %d\n", gst_rtsp_server_get_bound_port(server));
    }
    std::fflush(stdout);

    g_unix_signal_add(SIGTERM, onQuit, loop);
    g_unix_signal_add(SIGINT, onQuit, loop);
    g_main_loop_run(loop);

    onvif.reset();
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
