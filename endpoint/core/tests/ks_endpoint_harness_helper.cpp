// A small front end for trying the endpoint by hand and from scripts: starts the core from
// a configuration file, opens the configured connections and reads verbs from stdin:
//   dial <connection> <number> | answer <call> | hangup <call> | hold <call>
//   retrieve <call> | dtmf <call> <digits> | close <connection> <skip>
//   subscribe <connection> | unsubscribe <connection> | state <connection> | accounts | quit
//   post <main-loop command line> (the line as it is, e.g. "h:5+1")
//   media <connection> <play|record> <text> (the connection's media texts for its calls)
//   gathering <ms> <fail> (the stand-in media leg's simulated ICE gathering from now on)
//   advance <ms> (the test clock: frozen at its first use, then moved on)
//   leg <call> (the call's audio leg: its state, packet counters, engine statistics, MOS)
//   capture [start|stop] (the video capture state; starts or stops the capture as the
//   front end's preview does: "capture start <result>", "capture stop <result>")
//   cameras (one "camera <id> <name>" line per camera, then "cameras <count>")
//   video <call> (an I420 renderer on the call's video channel, attached at the first use
//   and again whenever the channel changed: "video <frames> <w>x<h> bars=<n> order=<n>",
//   frames seen, the last size, the last picture's bars of the test pattern within 12 of
//   its luma, pictures that moved the pattern's box forward)
// Each verb prints "<verb> <result>". With -sip before the file the connections make
// SIP accounts; their events print as "event <operation> <code> <state> <text>" (and
// " mbox=<id> <waiting> <account> <voice>" for a mailbox), and the calls' events as
// "session ..." lines. The calls carry their media through the engines as the program's
// do (the audio layer from KCTI_AUDIO_LAYER, else the sound server or the dummy device);
// with KS_HARNESS_STANDIN_MEDIA set in the environment they take the stand-in media leg
// (silence, no engine), whose counters and simulated gathering some tests drive. With
// KS_HARNESS_TEST_CAMERA set the test-pattern camera is listed after the system's cameras.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/KSeptBase.h"
#include "core/KSeptMLC.h"

#include "core/KsConnection.h"
#include "core/KsEndpointCore.h"
#include "core/KsEpConfig.h"
#include "core/KsLogger.h"
#include "core/KsXML.h"
#include "media/KSeptRTPconn.h"
#include "media/KSeptStandInLeg.h"
#include "media/KSeptVideoEngine.h"
#include "media/tests/video_pattern_screen.h"
#include "platform/os/plat_clock.h"
#include "platform/video/webrtc_video.h"
#include "signalling/KSeptAccount.h"
#include "signalling/KSeptSIPconn.h"

namespace {

// Until the SIP accounts exist: accounts that only hold their place in the table.
KSeptAccount* plain_account(int id, int app_id, const ks_account_settings*) { return new KSeptAccount(id, app_id); }

std::mutex g_print;

// One whole line at a time: the main loop prints events meanwhile.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
  std::lock_guard<std::mutex> hold(g_print);
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

// Prints the events of the accounts (they come on the main-loop thread).
class HarnessCore : public KsEndpointCore {
 public:
  void on_connection_event(ks_connection_event* e) override {
    std::lock_guard<std::mutex> hold(g_print);
    printf("event %d %d %d %s", e->operation, e->code, e->state, e->text ? e->text : "null");
    if (e->mailbox_id > 0)
      printf(" mbox=%d %s %s %s", e->mailbox_id, e->messages_waiting ? e->messages_waiting : "",
             e->message_account ? e->message_account : "", e->voice_message ? e->voice_message : "");
    printf("\n");
    fflush(stdout);
  }
  // "session <call> <state> <has-video> <local-hold> <remote party> <SIP Call-ID>"
  void on_session_event(ks_session_event* e) override {
    std::lock_guard<std::mutex> hold(g_print);
    printf("session %d %d %d %d %s %s\n", e->call_id, e->state, e->flags ? e->flags->has_video : -1,
           e->flags ? e->flags->local_hold : -1, e->remote_party && *e->remote_party ? e->remote_party : "-",
           e->sip_call_id && *e->sip_call_id ? e->sip_call_id : "-");
    fflush(stdout);
  }
};

// What "leg" reports of a call's audio leg, read on the main-loop thread (the leg's
// counters are written there and the leg may go there).
struct LegReading {
  int call_id = 0;
  int found = 0;
  std::string state = "none";
  int channel = -1;
  int received = 0;
  int accepted = 0;
  int engine = -1;  // GetStatistics' result
  RTPstatistics stats;
  float mos = 0;
};

void read_audio_leg(void* data) {
  LegReading* r = static_cast<LegReading*>(data);
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(r->call_id);
  KSeptRTPconn* leg = call ? dynamic_cast<KSeptRTPconn*>(call->AudioLeg()) : nullptr;
  if (leg) {
    r->found = 1;
    r->state = leg->StateName();
    r->channel = leg->VoiceChannel();
    r->received = leg->ReceivedPackets();
    r->accepted = leg->AcceptedPackets();
    r->mos = leg->Mos();
    if (r->channel >= 0) r->engine = leg->GetStatistics(&r->stats);
  }
  mxCall.Unlock();
}

// The channel of a call's video leg, read on the main-loop thread; -1 without one.
struct VideoReading {
  int call_id = 0;
  int channel = -1;
};

void read_video_channel(void* data) {
  VideoReading* r = static_cast<VideoReading*>(data);
  mxCall.Lock();
  KSeptSIPconn* call = KSeptSIPconn::Find(r->call_id);
  KSeptRTPconn* leg = call ? dynamic_cast<KSeptRTPconn*>(call->VideoLeg()) : nullptr;
  if (leg) r->channel = leg->VideoChannel();
  mxCall.Unlock();
}

// The renderers of "video": one per call, moved to the call's channel when it changed.
struct CallScreen {
  std::unique_ptr<ks_video_test::PatternScreen> screen{new ks_video_test::PatternScreen()};
  int channel = -1;
};

void watch_video(std::map<int, CallScreen>& screens, int call_id) {
  VideoReading reading;
  reading.call_id = call_id;
  ks_mlc_call(&read_video_channel, &reading);
  CallScreen& s = screens[call_id];
  KSeptVideoEngine* video = KSeptBase::GetVideoEngine();
  webrtc::ViERender* render = video && video->Engine() ? webrtc::ViERender::GetInterface(video->Engine()) : nullptr;
  if (render && reading.channel >= 0 && reading.channel != s.channel) {
    // A renderer stays with its id after the channel went: a new channel of a reused id
    // already has it, and the add fails.
    render->AddRenderer(reading.channel, webrtc::kVideoI420, s.screen.get());
    render->StartRender(reading.channel);
    s.channel = reading.channel;
  }
  if (render) render->Release();
  say("video %s\n", s.screen->Text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool sip = argc > 2 && strcmp(argv[1], "-sip") == 0;
  const char* path = sip ? argv[2] : argc > 1 ? argv[1] : nullptr;
  if (!path) {
    fprintf(stderr, "usage: %s [-sip] <configuration file>\n", argv[0]);
    return 2;
  }
  KsEpConfig* config = new KsEpConfig(path, "Harness", nullptr);
  if (config->Load(nullptr) != KS_CONFIG_OK) {
    fprintf(stderr, "harness: cannot load %s\n", path);
    delete config;
    return 2;
  }
  if (!sip) KSeptAccount::SetFactory(&plain_account);
  if (getenv("KS_HARNESS_STANDIN_MEDIA")) ksept_media_use_engine_legs(false);
  if (getenv("KS_HARNESS_TEST_CAMERA")) webrtc::video_enable_test_camera(true);
  KsLogger* logger = new KsLogger(config);
  HarnessCore core;
  const int init = core.Initialize(logger, config);
  const int start = core.Start();
  say("start %d %d\n", init, start);
  std::vector<KsConnection*> connections;
  KsXML* proxy = nullptr;
  for (KsXML* set = config->GetConnectivitySet(nullptr, &proxy); set; set = config->GetConnectivitySet(set, &proxy)) {
    KsConnection* c = core.CreateConnection();
    const int opened = c->open(set, proxy);
    say("open %d %d\n", c->Id(), opened);
    connections.push_back(c);
  }
  std::map<int, CallScreen> screens;
  char line[1024];
  while (fgets(line, sizeof(line), stdin)) {
    char verb[32] = "", a[512] = "", b[512] = "", c3[512] = "";
    if (sscanf(line, "%31s %511s %511s %511s", verb, a, b, c3) < 1) continue;
    const int n = atoi(a);
    KsConnection* first = connections.empty() ? nullptr : connections.front();
    KsConnection* nth = n >= 0 && n < static_cast<int>(connections.size()) ? connections[n] : nullptr;
    int r = -1;
    if (strcmp(verb, "quit") == 0) break;
    if (strcmp(verb, "dial") == 0) {
      KsConnection* c = n >= 0 && n < static_cast<int>(connections.size()) ? connections[n] : nullptr;
      long dialog = 0;
      ks_dial_options options{1, nullptr};
      r = c ? c->dial(b, &options, &dialog) : KS_INVALID_ARG;
      say("dial %d %ld\n", r, dialog);
    } else if (strcmp(verb, "dialhex") == 0) {
      // The destination as hex bytes: blanks and control characters get through the line.
      std::string destination;
      for (const char* h = b; h[0] && h[1]; h += 2)
        destination += static_cast<char>(strtol(std::string(h, 2).c_str(), nullptr, 16));
      long dialog = 0;
      r = nth ? nth->dial(destination.c_str(), nullptr, &dialog) : KS_INVALID_ARG;
      say("dialhex %d %ld\n", r, dialog);
    } else if (strcmp(verb, "answer") == 0) {
      say("answer %d\n", first ? first->answer(n, nullptr) : KS_DISABLED);
    } else if (strcmp(verb, "hangup") == 0) {
      say("hangup %d\n", first ? first->hangup(n) : KS_DISABLED);
    } else if (strcmp(verb, "hold") == 0) {
      say("hold %d\n", ks_hold(n));
    } else if (strcmp(verb, "retrieve") == 0) {
      say("retrieve %d\n", first ? first->retrieve(n) : KS_DISABLED);
    } else if (strcmp(verb, "dtmf") == 0) {
      say("dtmf %d\n", ks_send_dtmf(n, b));
    } else if (strcmp(verb, "close") == 0) {
      if (nth) nth->disconnect(atoi(b));
      say("close %d\n", nth ? 0 : KS_INVALID_ARG);
    } else if (strcmp(verb, "subscribe") == 0) {
      int mailbox = 0;
      r = nth ? nth->subscribe(0, &mailbox) : KS_INVALID_ARG;
      say("subscribe %d %d\n", r, mailbox);
    } else if (strcmp(verb, "unsubscribe") == 0) {
      say("unsubscribe %d\n", nth ? nth->unsubscribe() : KS_INVALID_ARG);
    } else if (strcmp(verb, "state") == 0) {
      say("state %d\n", nth ? nth->GetState() : -1);
    } else if (strcmp(verb, "media") == 0) {
      say("media %d\n", nth ? nth->SetMediaFile(b, c3) : KS_INVALID_ARG);
    } else if (strcmp(verb, "post") == 0) {
      say("post %d\n", ks_mlc_send_line(a));
    } else if (strcmp(verb, "gathering") == 0) {
      ksept_standin_set_gathering(n, atoi(b) != 0);
      say("gathering 0\n");
    } else if (strcmp(verb, "advance") == 0) {
      // The test clock: frozen at its first use, then moved on; the loop's timers follow it.
      if (!plat::fake_clock_active()) plat::fake_clock_set(plat::wall_ms(), plat::mono_ms());
      plat::fake_clock_advance(n);
      say("advance 0\n");
    } else if (strcmp(verb, "leg") == 0) {
      // "leg <found> state=<s> ch=<n> received=<n> accepted=<n> engine=<rc> sent=<n>
      // engine-received=<n> lost=<n> rtt=<ms> mos=<x.x>"
      LegReading reading;
      reading.call_id = n;
      ks_mlc_call(&read_audio_leg, &reading);
      say("leg %d state=%s ch=%d received=%d accepted=%d engine=%d sent=%d engine-received=%d lost=%d rtt=%d "
          "mos=%.1f\n",
          reading.found, reading.state.c_str(), reading.channel, reading.received, reading.accepted, reading.engine,
          reading.stats.packets_sent, reading.stats.packets_received, reading.stats.cumulative_lost,
          reading.stats.rtt_ms, static_cast<double>(reading.mos));
    } else if (strcmp(verb, "capture") == 0) {
      if (strcmp(a, "start") == 0)
        say("capture start %d\n", core.StartCapture(nullptr));
      else if (strcmp(a, "stop") == 0)
        say("capture stop %d\n", core.StopCapture());
      else
        say("capture %d\n", core.GetCaptureState());
    } else if (strcmp(verb, "cameras") == 0) {
      const int count = core.GetDeviceCount(4);
      for (int i = 0; i < count; ++i) {
        CKSString name;
        int id = -1;
        if (core.GetDeviceInfo(4, i, &name, &id) == KS_SUCCESS) say("camera %d %s\n", id, name.GetString());
      }
      say("cameras %d\n", count);
    } else if (strcmp(verb, "video") == 0) {
      watch_video(screens, n);
    } else if (strcmp(verb, "accounts") == 0) {
      mxAcct.Lock();
      const int count = ks_account_count();
      mxAcct.Unlock();
      say("accounts %d\n", count);
    } else {
      say("%s unknown\n", verb);
    }
  }
  for (auto& s : screens) {
    KSeptVideoEngine* video = KSeptBase::GetVideoEngine();
    webrtc::ViERender* render = video && video->Engine() ? webrtc::ViERender::GetInterface(video->Engine()) : nullptr;
    if (render && s.second.channel >= 0) render->RemoveRenderer(s.second.channel);
    if (render) render->Release();
  }
  core.Shutdown();
  screens.clear();
  for (KsConnection* c : connections) delete c;
  say("stopped\n");
  return 0;
}
