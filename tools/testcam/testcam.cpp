// A loopback RTSP camera for the tests, the benchmark and the demo.
//
// Serves N channels, each with a main and a sub stream of H.264 from a test pattern, at the
// suite's default URL form rtsp://127.0.0.1:PORT/chC/main|sub (C 0-based). Other kinds of
// camera, as sites have them:
//   --codec h265           H.265 instead of H.264
//   --param-sets inband    H.264 whose parameter sets come only inside the stream (none in the
//                          session description), before every key frame and again before each
//                          of its slices; every picture is cut into several slices, as x264 does
//                          at high resolutions
//   --key-interval S       a key frame every S seconds (default 1)
//   --no-key-requests      the encoder ignores requests for a key frame, and a PLAY does not
//                          seek (which would restart it with a key frame): a session that
//                          joins waits for the next key frame of the interval
//   --rate-change S:F      the frame rate becomes F after S seconds of the stream (one session)
//   --codec audio          an A-law audio stream and no video
//   --shared-source        every channel serves the same main and sub stream: one encoder each
//                          for the whole camera, however many channels and clients, so one
//                          process can feed hundreds of recording sessions (the benchmark);
//                          each client still has a session of its own
// Every stream counts the frames it sends; with --frame-log FILE the camera rewrites FILE every
// second with a line "<path> <frames> <key>" per stream (per encoder with --shared-source, named
// by channel 0's paths; <key> is the number of frames sent before its latest key frame), so a
// test can hold a recording against what was sent. Every stream is one encoder whatever the
// number of its clients, so a session that joins later starts in the middle of a key frame
// interval and gets no key frame of its own, as many cameras do. It binds a loopback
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
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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
// Slices per picture of the in-band kind: x264 cuts 1080p pictures into about this many.
constexpr int kInbandSlices = 4;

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
    std::string codec = "h264";  // h264, h265 or audio
    bool inbandParamSets = false;
    int rateChangeAfter = -1;  // seconds; -1: the rate never changes
    int rateChangeFps = 0;
    std::string frameLog;
    bool sharedSource = false;
    int keyIntervalSeconds = 1;
    bool noKeyRequests = false;
};

void usage() {
    std::fprintf(stderr,
                 "usage: testcam [--address 127.0.0.N] [--port P] [--channels N]\n"
                 "               [--user U --password P] [--auth basic|digest|none]\n"
                 "               [--fps F] [--size WxH] [--kbps K] [--pattern ball|snow|smpte]\n"
                 "               [--onvif-port P [--clock-log FILE]]\n"
                 "               [--codec h264|h265|audio] [--param-sets sdp|inband]\n"
                 "               [--rate-change SECONDS:FPS] [--frame-log FILE]\n"
                 "               [--key-interval SECONDS] [--no-key-requests]\n"
                 "               [--shared-source]  (one encoder serves every channel)\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--shared-source") {
            o.sharedSource = true;
            continue;
        }
        if (a == "--no-key-requests") {
            o.noKeyRequests = true;
            continue;
        }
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
        } else if (a == "--codec") {
            o.codec = v;
        } else if (a == "--param-sets") {
            if (v != "sdp" && v != "inband") {
                return false;
            }
            o.inbandParamSets = v == "inband";
        } else if (a == "--rate-change") {
            if (std::sscanf(v.c_str(), "%d:%d", &o.rateChangeAfter, &o.rateChangeFps) != 2 ||
                o.rateChangeAfter < 0 || o.rateChangeFps <= 0) {
                return false;
            }
        } else if (a == "--frame-log") {
            o.frameLog = v;
        } else if (a == "--key-interval") {
            o.keyIntervalSeconds = std::atoi(v.c_str());
        } else {
            return false;
        }
    }
    // Tests must never send traffic off the machine.
    if (o.address.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "testcam: only loopback addresses (127.x.x.x) are served\n");
        return false;
    }
    return o.channels > 0 && o.fps > 0 && o.keyIntervalSeconds > 0 && o.width > 0 && o.height > 0 &&
           o.kbps > 0 && (o.auth == "basic" || o.auth == "digest" || o.auth == "none") &&
           (o.codec == "h264" || o.codec == "h265" || o.codec == "audio");
}

std::string launchLine(const Options& o, bool sub) {
    if (o.codec == "audio") {
        return "( audiotestsrc is-live=true wave=ticks ! audio/x-raw,rate=8000,channels=1 ! "
               "alawenc ! rtppcmapay name=pay0 pt=8 )";
    }
    int width = sub ? o.width / 2 : o.width;
    int height = sub ? o.height / 2 : o.height;
    int kbps = sub ? std::max(o.kbps / kSubStreamDivisor, 64) : o.kbps;
    // The source runs at the higher of the two rates and videorate drops to the current one, so
    // a change of rate needs no new caps and the session goes on.
    const int sourceFps = std::max(o.fps, o.rateChangeFps);
    // A key frame every second (by default) keeps the wait for the first key frame short.
    const std::string keyInt = std::to_string(o.fps * o.keyIntervalSeconds);
    std::string line = "( videotestsrc is-live=true pattern=" + o.pattern +
                       " ! video/x-raw,format=I420,width=" + std::to_string(width) +
                       ",height=" + std::to_string(height) +
                       ",framerate=" + std::to_string(sourceFps) + "/1";
    if (o.rateChangeAfter >= 0) {
        line += " ! videorate name=rate drop-only=true max-rate=" + std::to_string(o.fps);
    }
    // The counter sits just before the payloader: it counts the frames the camera sends, not the
    // ones it captured, so frames still inside a busy encoder are not counted before they leave.
    const std::string counter = " ! identity name=counter";
    if (o.codec == "h265") {
        return line + " ! x265enc tune=zerolatency speed-preset=ultrafast bitrate=" +
               std::to_string(kbps) + " key-int-max=" + keyInt + " ! video/x-h265,profile=main" +
               counter + " ! rtph265pay name=pay0 pt=96 config-interval=-1 )";
    }
    line += " ! x264enc tune=zerolatency speed-preset=ultrafast threads=1 bitrate=" +
            std::to_string(kbps) + " key-int-max=" + keyInt;
    if (!o.inbandParamSets) {
        return line + " ! video/x-h264,profile=baseline" + counter +
               " ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
    }
    // In-band: the encoder cuts each picture into slices and repeats SPS and PPS in the byte
    // stream before every key frame, with an access unit delimiter; the payloader sends them
    // again before every key frame slice. The session description carries none (InbandMedia).
    return line + " aud=true option-string=slices=" + std::to_string(kInbandSlices) +
           " ! video/x-h264,profile=baseline,stream-format=byte-stream" + counter +
           " ! rtph264pay name=pay0 pt=96 config-interval=-1 )";
}

// What one stream has sent, for --frame-log.
struct StreamCount {
    std::string path;
    std::atomic<long> frames{0};
    std::atomic<long> lastKey{-1};  // frames sent before the latest key frame
};

void onFrame(GstElement*, GstBuffer* buffer, gpointer data) {
    auto* count = static_cast<StreamCount*>(data);
    const long sent = count->frames++;
    if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
        count->lastKey = sent;
    }
}

struct RateChange {
    GstElement* rate;
    int fps;
};

gboolean changeRate(gpointer data) {
    auto* change = static_cast<RateChange*>(data);
    g_object_set(change->rate, "max-rate", change->fps, nullptr);
    return G_SOURCE_REMOVE;
}

struct Factory {
    const Options* options;
    StreamCount* count;
};

// Drops the requests for a key frame on their way up to the encoder.
GstPadProbeReturn dropKeyRequest(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    const GstStructure* s = event ? gst_event_get_structure(event) : nullptr;
    return s && gst_structure_has_name(s, "GstForceKeyUnit") ? GST_PAD_PROBE_DROP
                                                             : GST_PAD_PROBE_OK;
}

// A PLAY with a range seeks the media, which flushes the encoder and restarts it with a key
// frame; without the range a session joins the stream where it is.
GstRTSPStatusCode ignorePlayRange(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
    gst_rtsp_message_remove_header(ctx->request, GST_RTSP_HDR_RANGE, -1);
    return GST_RTSP_STS_OK;
}

void onClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
    g_signal_connect(client, "pre-play-request", G_CALLBACK(ignorePlayRange), nullptr);
}

void onMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
    const auto* f = static_cast<Factory*>(data);
    GstElement* bin = gst_rtsp_media_get_element(media);
    if (GstElement* counter = gst_bin_get_by_name(GST_BIN(bin), "counter")) {
        g_signal_connect(counter, "handoff", G_CALLBACK(onFrame), f->count);
        if (f->options->noKeyRequests) {
            GstPad* pad = gst_element_get_static_pad(counter, "src");
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, dropKeyRequest, nullptr,
                              nullptr);
            gst_object_unref(pad);
        }
        gst_object_unref(counter);
    }
    if (f->options->rateChangeAfter >= 0) {
        if (GstElement* rate = gst_bin_get_by_name(GST_BIN(bin), "rate")) {
            // The timer holds its own reference to the element until it has fired.
            g_timeout_add_seconds_full(
                G_PRIORITY_DEFAULT, static_cast<guint>(f->options->rateChangeAfter), changeRate,
                new RateChange{rate, f->options->rateChangeFps}, [](gpointer d) {
                    auto* change = static_cast<RateChange*>(d);
                    gst_object_unref(change->rate);
                    delete change;
                });
        }
    }
    gst_object_unref(bin);
}

// A media factory whose media is one for every path it is mounted at: the default keys the shared
// media by URL, so each path would get a pipeline of its own.
struct OneMediaFactory {
    GstRTSPMediaFactory parent;
};
struct OneMediaFactoryClass {
    GstRTSPMediaFactoryClass parentClass;
};
G_DEFINE_TYPE(OneMediaFactory, one_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

gchar* oneKey(GstRTSPMediaFactory*, const GstRTSPUrl*) { return g_strdup("shared"); }

void one_media_factory_class_init(OneMediaFactoryClass* c) {
    GST_RTSP_MEDIA_FACTORY_CLASS(c)->gen_key = oneKey;
}

void one_media_factory_init(OneMediaFactory*) {}

// A media whose session description leaves out the parameter sets that the payloader found in
// the stream (sprop-parameter-sets), as cameras that send them only in-band do.
struct InbandMedia {
    GstRTSPMedia parent;
};
struct InbandMediaClass {
    GstRTSPMediaClass parentClass;
};
G_DEFINE_TYPE(InbandMedia, inband_media, GST_TYPE_RTSP_MEDIA)

std::string withoutParameterSets(std::string fmtp) {
    const std::string key = "sprop-parameter-sets=";
    const std::size_t at = fmtp.find(key);
    if (at == std::string::npos) {
        return fmtp;
    }
    std::size_t end = fmtp.find(';', at);
    std::size_t begin = at;
    if (begin > 0 && fmtp[begin - 1] == ';') {
        --begin;  // the separator before it
    } else if (end != std::string::npos) {
        ++end;  // the first parameter: the separator after it
    }
    return fmtp.erase(begin, end == std::string::npos ? std::string::npos : end - begin);
}

gboolean inbandSetupSdp(GstRTSPMedia* media, GstSDPMessage* sdp, GstSDPInfo* info) {
    if (!GST_RTSP_MEDIA_CLASS(inband_media_parent_class)->setup_sdp(media, sdp, info)) {
        return FALSE;
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto* section = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
        for (guint a = 0; a < gst_sdp_media_attributes_len(section); ++a) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(section, a);
            if (g_strcmp0(attr->key, "fmtp") != 0 || !attr->value) {
                continue;
            }
            GstSDPAttribute stripped;
            gst_sdp_attribute_set(&stripped, "fmtp", withoutParameterSets(attr->value).c_str());
            gst_sdp_media_replace_attribute(section, a, &stripped);
        }
    }
    return TRUE;
}

void inband_media_class_init(InbandMediaClass* c) {
    GST_RTSP_MEDIA_CLASS(c)->setup_sdp = inbandSetupSdp;
}

void inband_media_init(InbandMedia*) {}

struct FrameLog {
    std::string file;
    const std::vector<std::unique_ptr<StreamCount>>* counts;
};

// Written whole and renamed, so a reader never sees half a file.
gboolean writeFrameLog(gpointer data) {
    const auto* log = static_cast<FrameLog*>(data);
    const std::string temp = log->file + ".new";
    if (FILE* f = std::fopen(temp.c_str(), "w")) {
        for (const auto& c : *log->counts) {
            std::fprintf(f, "%s %ld %ld\n", c->path.c_str(), c->frames.load(), c->lastKey.load());
        }
        std::fclose(f);
        std::rename(temp.c_str(), log->file.c_str());
    }
    return G_SOURCE_CONTINUE;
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
    std::vector<std::unique_ptr<StreamCount>> counts;
    std::vector<std::unique_ptr<Factory>> factories;
    GstRTSPMediaFactory* shared[2] = {nullptr, nullptr};  // main, sub; owned by the mounts
    for (int c = 0; c < o.channels; ++c) {
        for (bool sub : {false, true}) {
            std::string path = "/ch" + std::to_string(c) + (sub ? "/sub" : "/main");
            if (GstRTSPMediaFactory* one = shared[sub]) {
                gst_rtsp_mount_points_add_factory(mounts, path.c_str(),
                                                  GST_RTSP_MEDIA_FACTORY(g_object_ref(one)));
                continue;
            }
            counts.push_back(std::make_unique<StreamCount>());
            counts.back()->path = path;
            factories.push_back(std::make_unique<Factory>(Factory{&o, counts.back().get()}));
            GstRTSPMediaFactory* factory =
                o.sharedSource
                    ? GST_RTSP_MEDIA_FACTORY(g_object_new(one_media_factory_get_type(), nullptr))
                    : gst_rtsp_media_factory_new();
            if (o.sharedSource) shared[sub] = factory;
            if (o.inbandParamSets) {
                gst_rtsp_media_factory_set_media_gtype(factory, inband_media_get_type());
            }
            gst_rtsp_media_factory_set_launch(factory, launchLine(o, sub).c_str());
            g_signal_connect(factory, "media-configure", G_CALLBACK(onMediaConfigure),
                             factories.back().get());
            // One pipeline per stream however many clients watch it, as a camera encodes once.
            gst_rtsp_media_factory_set_shared(factory, TRUE);
            if (secured) {
                gst_rtsp_media_factory_add_role(
                    factory, kRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
            }
            gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);
        }
    }
    g_object_unref(mounts);

    if (o.noKeyRequests) {
        g_signal_connect(server, "client-connected", G_CALLBACK(onClientConnected), nullptr);
    }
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
    FrameLog frameLog{o.frameLog, &counts};
    if (!o.frameLog.empty()) {
        g_timeout_add_seconds(1, writeFrameLog, &frameLog);
    }

    g_unix_signal_add(SIGTERM, onQuit, loop);
    g_unix_signal_add(SIGINT, onQuit, loop);
    g_main_loop_run(loop);

    onvif.reset();
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
