// Calls from the window against sipp, driven as a user drives them: xdotool clicks and
// typing at the controls' places on the Xvfb screen, with screenshots of the call slot's
// looks. Outgoing, incoming (answered and declined), held and resumed, muted, DTMF from
// the keypad, the dialling controls and bad destinations.
#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include "ZavoAppState.h"
#include "ZavoConnection.h"
#include "ZavoFocusButton.h"
#include "ZavoFrame.h"
#include "ZavoSlots.h"
#include "gui_app_fixture.h"

namespace {

using gui_test::click;
using gui_test::connectivity_set;
using gui_test::GuiApp;
using gui_test::setting;
using gui_test::SippPeer;

// Runs whole calls between a GuiApp window and a separate SIP process, and checks them from three
// sides: the slot's widgets, the captured log and the messages the peer counted. A call starts
// with dial, a click or an incoming INVITE, is followed through the line image of slot 0, and has
// left the window once m_call_id is -1. The waiting helpers pump the event loop, which is also
// what lets the window handle the core's events. For outgoing calls the peer starts first, since
// its address goes into the configuration; for incoming ones the window starts first, since the
// peer needs its port.
const char kSimpleTabs[] = "status,calls=simple";

// Waits until connection n exists and is standalone and the endpoint has a default connection. The
// last condition matters because dialling without a default connection does nothing.
bool wait_usable(GuiApp& app, size_t n = 0) {
  return gui_test::pump_until(
      [&] { return app.Connection(n) && app.Connection(n)->GetState() == KS_CONNECTION_STANDALONE &&
                   app.Endpoint()->DefaultConnection() != nullptr; },
      5000);
}

// The tests read a call's state from the slot's line image, so this is their wait for a state
// change. It returns false when the image hasn't come within ms milliseconds.
bool wait_image(ZavoCallSlot* slot, ZavoImage image, int ms = 8000) {
  return gui_test::pump_until([&] { return slot->m_line_image == image; }, ms);
}

void show_calls(ZavoFrame* f) {
  // ChangeSelection switches the page without sending page events. The pump gives the page time to
  // be laid out, since clicks go to screen positions.
  f->m_notebook->ChangeSelection(f->m_calls_page);
  gui_test::pump(200);
}

// Fills the field and hands the frame the call button's event directly. The handler has run by the
// time this returns, and no focus or pointer is needed, so texts that can't be typed, such as one
// with a line end, can be tried as well.
void dial(ZavoFrame* f, const std::string& to) {
  f->m_destination->SetValue(wxString::FromUTF8(to));
  wxCommandEvent e(wxEVT_BUTTON, ZAVO_ID_CALL);
  f->ProcessWindowEvent(e);
}

// An incoming call shown, answered with the line button, connected.
bool answer(ZavoCallSlot* slot) {
  // The chain stops at its first failure, so nothing is clicked before the call is shown as
  // incoming.
  return wait_image(slot, ZAVO_IMG_INCOMING) && click(slot->m_line_button) && wait_image(slot, ZAVO_IMG_CONNECTED);
}

std::string our_address(GuiApp& app) { return "127.0.0.1:" + std::to_string(app.sip_port); }

// The window with one standalone connection for sipp's calls to it, its calls page shown.
struct CalledWindow {
  // The tests using this window only receive calls, so nothing is dialled to the configured
  // address.
  CalledWindow() : app(setting("gui_tabs", kSimpleTabs), connectivity_set("1001", "127.0.0.1:9")) {
    // Kept in a flag because a fatal gtest assertion can't be used in a constructor; each test
    // asserts it first.
    ready = wait_usable(app);
    show_calls(app.frame);
    slot = app.frame->m_call_slots[0];
  }
  GuiApp app;
  bool ready = false;
  ZavoCallSlot* slot = nullptr;
};

// Follows one outgoing call from typing the number to hanging up, with the mute button tried in
// between.
TEST(ZavoFrameCalls, OutgoingFromTheWindowWithMute) {
  SippPeer uas("uas_call.xml");
  GuiApp app(setting("gui_tabs", kSimpleTabs), connectivity_set("1001", uas.Address()));
  ZavoFrame* f = app.frame;
  ASSERT_TRUE(wait_usable(app));
  show_calls(f);
  ASSERT_TRUE(click(f->m_destination));
  // Real keystrokes, which need the focus that the click before gave the field.
  ASSERT_TRUE(gui_test::type_on(f->m_destination, "2002"));
  EXPECT_EQ(f->m_destination->GetValue(), "2002");
  ASSERT_TRUE(click(f->m_call_button));
  EXPECT_TRUE(app.log->Has("USER_COMMAND DialButtonClicked(to=2002)", KS_LOG_INFO));
  ZavoCallSlot* slot = f->m_call_slots[0];
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_OUTGOING));
  // The hang button's text follows the call's state: cancel here, decline for an incoming call.
  EXPECT_EQ(gui_test::tool_tip(slot->m_hang_button), "cancel");
  EXPECT_TRUE(gui_test::pump_until([&] { return uas.Count("INVITE sip:2002@") == 1; }, 5000));
  EXPECT_TRUE(gui_test::screenshot("call-window-outgoing"));
  // The line button of an outgoing call only logs.
  const int id = slot->m_call_id;
  ASSERT_TRUE(click(slot->m_line_button));
  EXPECT_TRUE(app.log->Has("USER_COMMAND LineButtonClicked(0,id=" + std::to_string(id) + ",st=in-progress)",
                           KS_LOG_INFO));
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED));
  // Still one INVITE, so the click on the line button started no second call.
  EXPECT_EQ(uas.Count("INVITE sip:"), 1);
  EXPECT_TRUE(gui_test::screenshot("call-window-connected"));

  // Mute: every call, shown on the button; a second click unmutes.
  ASSERT_TRUE(gui_test::pump_until([&] { return f->m_mute_button->IsEnabled(); }, 3000));
  // GetMuteState gives 0 for unmuted, 1 for muted and, as the end of this test shows, -1 without a
  // call.
  EXPECT_EQ(f->GetMuteState(), 0);
  ASSERT_TRUE(click(f->m_mute_button));
  EXPECT_TRUE(app.log->Has("USER_COMMAND -- OnMuteOnOff", KS_LOG_INFO));
  // Asks the endpoint for this call, so the check covers the core's state and not just the
  // button's look.
  EXPECT_EQ(app.Endpoint()->GetMute(id), 1);
  EXPECT_TRUE(f->m_muted);
  EXPECT_EQ(f->GetMuteState(), 1);
  // Lets the button be repainted before the screenshot is taken.
  gui_test::pump(150);
  EXPECT_TRUE(gui_test::screenshot("call-window-muted"));
  ASSERT_TRUE(click(f->m_mute_button));
  EXPECT_EQ(app.Endpoint()->GetMute(id), 0);
  EXPECT_FALSE(f->m_muted);

  ASSERT_TRUE(click(slot->m_hang_button));
  EXPECT_TRUE(app.log->Has("USER_COMMAND HangButtonClicked(0,id=" + std::to_string(id) + ",st=connected)",
                           KS_LOG_INFO));
  // A slot without a call has id -1. Its line button is then disabled and its hang button hidden.
  EXPECT_TRUE(gui_test::pump_until([&] { return slot->m_call_id == -1; }, 5000));
  EXPECT_FALSE(slot->m_line_button->IsEnabled());
  EXPECT_FALSE(slot->m_hang_button->IsShown());
  // sipp exits with 0 only when its calls went through successfully, so this checks the peer's
  // view of the whole exchange.
  EXPECT_EQ(uas.Exit(10000), 0) << uas.Output();
  EXPECT_EQ(uas.Count("BYE sip:"), 1);
  // No call left: the mute button is disabled and shows the microphone.
  EXPECT_TRUE(gui_test::pump_until([&] { return !f->m_mute_button->IsEnabled(); }, 3000));
  EXPECT_EQ(f->GetMuteState(), -1);
}

TEST(ZavoFrameCalls, IncomingAnsweredThenOneDeclined) {
  CalledWindow w;
  ASSERT_TRUE(w.ready);
  GuiApp& app = w.app;
  ZavoCallSlot* slot = w.slot;
  {
    // Scoped so that the first peer is gone before the second one calls.
    SippPeer uac("uac_call.xml", our_address(app));
    ASSERT_TRUE(wait_image(slot, ZAVO_IMG_INCOMING));
    EXPECT_EQ(gui_test::tool_tip(slot->m_line_button), "incoming call\nclick to answer");
    EXPECT_EQ(gui_test::tool_tip(slot->m_hang_button), "decline");
    EXPECT_TRUE(gui_test::pump_until([&] { return app.log->Has("start_ringtone"); }, 3000));
    gui_test::pump(150);
    EXPECT_TRUE(gui_test::screenshot("call-window-incoming"));
    // The line button acts by state: on an incoming call it answers, on a held one it resumes.
    ASSERT_TRUE(click(slot->m_line_button));
    EXPECT_TRUE(app.log->Has("st=alerting)", KS_LOG_INFO));
    ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED));
    EXPECT_TRUE(gui_test::pump_until([&] { return uac.Count("SIP/2.0 200") >= 1; }, 3000));
    ASSERT_TRUE(click(slot->m_hang_button));
    EXPECT_EQ(uac.Exit(10000), 0) << uac.Output();
    // Slot 0 has to be free again, because the next call is expected in the same slot.
    EXPECT_TRUE(gui_test::pump_until([&] { return slot->m_call_id == -1; }, 5000));
  }
  SippPeer declined("uac_declined.xml", our_address(app));
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_INCOMING));
  ASSERT_TRUE(click(slot->m_hang_button));
  EXPECT_TRUE(app.log->Has("USER_COMMAND HangButtonClicked(0,", KS_LOG_INFO));
  // The peer's own scenario decides whether the refusal it received was the expected one.
  EXPECT_EQ(declined.Exit(10000), 0) << declined.Output();
  EXPECT_TRUE(gui_test::pump_until([&] { return slot->m_call_id == -1; }, 5000));
}

TEST(ZavoFrameCalls, HeldThroughTheEndpointResumedFromTheWindow) {
  CalledWindow w;
  ASSERT_TRUE(w.ready);
  GuiApp& app = w.app;
  ZavoCallSlot* slot = w.slot;
  SippPeer uac("uac_hold.xml", our_address(app));
  ASSERT_TRUE(answer(slot));
  // The window has no hold control: the endpoint holds.
  ASSERT_EQ(app.Connection(0)->hold(slot->m_call_id), KS_SUCCESS);
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_HELD));
  EXPECT_EQ(gui_test::tool_tip(slot->m_line_button), "call on hold\nclick to resume");
  gui_test::pump(150);
  EXPECT_TRUE(gui_test::screenshot("call-window-held"));
  ASSERT_TRUE(click(slot->m_line_button));
  // The log line gives the state in which the click found the call, which shows that the button
  // was used for resuming.
  EXPECT_TRUE(app.log->Has("st=held)", KS_LOG_INFO));
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED));
  ASSERT_TRUE(click(slot->m_hang_button));
  EXPECT_EQ(uac.Exit(10000), 0) << uac.Output();
}

TEST(ZavoFrameCalls, KeypadSendsInfoDtmf) {
  SippPeer uas("uas_dtmf.xml");
  GuiApp app(setting("gui_tabs", kSimpleTabs), connectivity_set("1001", uas.Address()), setting("reg_timeout", "0"),
             {{"policy/session", setting("dtmf_method", "INFO")}});
  ZavoFrame* f = app.frame;
  ASSERT_TRUE(wait_usable(app));
  show_calls(f);
  ZavoFocusButton* keypad = f->m_keypad_button;
  ASSERT_NE(keypad, nullptr);
  dial(f, "2002");
  ZavoCallSlot* slot = f->m_call_slots[0];
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED));
  // Keys reach the keypad only with the focus. The window moves it there by itself after dialling;
  // this test doesn't click the button.
  ASSERT_TRUE(gui_test::pump_until([&] { return keypad->IsEnabled() && wxWindow::FindFocus() == keypad; }, 3000));
  gui_test::pump(150);
  EXPECT_TRUE(gui_test::screenshot("call-window-keypad"));
  ASSERT_TRUE(gui_test::type_on(keypad, "b.=#x1"));
  // Six keys are typed and five INFO requests expected, so one key gives no tone. The log is also
  // searched for x, which shows that the key reached the handler.
  EXPECT_TRUE(gui_test::pump_until([&] { return uas.Count("INFO sip:") == 5; }, 8000)) << uas.Output();
  EXPECT_TRUE(app.log->Has("USER_COMMAND on_keycode_entered(x),active:", KS_LOG_DEBUG));
  ASSERT_TRUE(click(slot->m_hang_button));
  EXPECT_EQ(uas.Exit(10000), 0) << uas.Output();
  // The keypad is usable only during a call, so its being disabled marks the end. The next key is
  // therefore passed to the handler directly.
  ASSERT_TRUE(gui_test::pump_until([&] { return !keypad->IsEnabled(); }, 3000));
  // Without a call a key sends nothing.
  f->on_keycode_entered('1');
  EXPECT_TRUE(app.log->Has("USER_COMMAND on_keycode_entered(1),active:-1", KS_LOG_DEBUG));
  EXPECT_EQ(uas.Count("INFO sip:"), 5);
}

// baresip answering by itself on a free port (its TLS listener takes the next one), with
// PCMU and telephone-event.
class AnsweringBaresip {
 public:
  explicit AnsweringBaresip(const std::string& dir) : m_folder(dir) {
    // Draws a new port until the one after it is free as well, since baresip listens on both.
    do {
      port = sp_test::free_loopback_port_pair();
    } while (sp_test::loopback_port_taken(port + 1, false));
    sp_test::command_output("mkdir -p '" + m_folder + "'");
    // The audio source is a generated tone and the player goes to a bridge device, so the peer
    // needs no sound hardware.
    prog_test::write_file(m_folder + "/config", "poll_method epoll\nsip_listen 127.0.0.1:" + std::to_string(port) +
                                                    "\nnet_interface 127.0.0.1\naudio_player aubridge,nil\n"
                                                    "audio_alert aubridge,nil\naudio_source ausine,1000\n"
                                                    "ausrc_srate 48000\nausrc_channels 2\n"
                                                    "module_path /usr/lib/baresip/modules\nmodule stdio.so\n"
                                                    "module g711.so\nmodule account.so\nmodule menu.so\n"
                                                    "module ausine.so\nmodule aubridge.so\n");
    // regint=0 keeps baresip from registering, and answermode=auto makes it take the call without
    // a user.
    prog_test::write_file(m_folder + "/accounts", "<sip:2002@127.0.0.1>;regint=0;answermode=auto\n");
    sp_test::PeerOptions o;
    // Pipes are needed to read the ready line and to send the quit command.
    o.pipes = true;
    o.limit = 60;
    o.stopSignal = SIGTERM;
    o.stopGraceMs = 2000;
    m_process.Start({"baresip", "-f", m_folder, "-s"}, o);
    // The ready line comes after start-up, so a call made before it could find no listener. Tests
    // must check this flag.
    ready = m_process.WaitForOutput("baresip is ready.", 10000);
  }
  // Asks baresip to quit and gives it up to five seconds. A process that has already ended gets no
  // command.
  ~AnsweringBaresip() {
    if (!m_process.Running()) return;
    m_process.Send("/quit\n");
    m_process.Wait(5000);
  }
  std::string Output() { return m_process.Output(); }

  int port = 0;
  bool ready = false;

 private:
  std::string m_folder;
  sp_test::PeerProcess m_process;
};

// A '5' typed on the keypad during an engine-driven call with baresip (which offers
// telephone-event) goes on the wire as RFC 4733 event 5.
TEST(ZavoFrameCalls, KeypadSendsRfc4733OnTheWire) {
  // The process id in the name keeps simultaneous runs from sharing files.
  const std::string dir = std::string(TEST_BINARY_DIR) + "/gui_rfc4733_" + std::to_string(getpid());
  AnsweringBaresip far(dir + "/baresip");
  ASSERT_TRUE(far.ready) << far.Output();
  // Our RTP pair below the kernel's ephemeral ports.
  int rtp = 20000 + 2 * (getpid() % 3000);
  // The start depends on the process id: with 4321, 4321 % 3000 is 1321 and the pair is 22642 and
  // 22643. Steps of 2 keep the first port even, and the search ends after 100 tries.
  for (int i = 0; i < 100 && (sp_test::loopback_port_taken(rtp, true) || sp_test::loopback_port_taken(rtp + 1, true));
       ++i)
    rtp += 2;
  // Set before the application starts and removed after the inner block has destroyed it, so it
  // covers the application's whole life and doesn't reach later tests.
  setenv("KCTI_AUDIO_LAYER", "5", 1);
  {
    // Minimum and maximum span just this pair, so the port is known before the call and the
    // capture can filter on it. The rfc2833 method is the older name of what RFC 4733 describes.
    GuiApp app(setting("gui_tabs", kSimpleTabs) + setting("rtp_port_min", std::to_string(rtp)) +
                   setting("rtp_port_max", std::to_string(rtp + 1)),
               connectivity_set("1001", "127.0.0.1:" + std::to_string(far.port)), setting("reg_timeout", "0"),
               {{"policy/session", setting("dtmf_method", "rfc2833")},
                {"codecs/enabled", setting("audio", "pcmu,telephone-event")}},
               true);
    ZavoFrame* f = app.frame;
    ASSERT_TRUE(wait_usable(app));
    show_calls(f);
    const std::string pcap = dir + "/rtp.pcap";
    sp_test::PeerProcess capture;
    // exec replaces the shell, so the process id belongs to timeout, which passes a SIGINT on to
    // tshark.
    capture.Start(sp_test::shell("exec timeout 40 tshark -i lo -f 'udp port " + std::to_string(rtp) + "' -q -w '" +
                                 pcap + "' > '" + dir + "/tshark.out' 2>&1"));
    // Packets sent before the capture runs would be lost, so dialling waits for tshark's own
    // message.
    ASSERT_TRUE(gui_test::pump_until(
        [&] { return prog_test::read_file(dir + "/tshark.out").find("Capture started") != std::string::npos; }, 10000));
    dial(f, "2002");
    ZavoCallSlot* slot = f->m_call_slots[0];
    ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED)) << far.Output();
    ASSERT_TRUE(gui_test::pump_until([&] { return wxWindow::FindFocus() == f->m_keypad_button; }, 3000));
    gui_test::pump(1000);
    // The user clicks the keypad (the window takes the keyboard) and types.
    ASSERT_TRUE(click(f->m_keypad_button));
    ASSERT_TRUE(gui_test::type_on(f->m_keypad_button, "5"));
    // An event is sent as several packets. The call is kept up for a while so that they get out
    // before the hang-up.
    gui_test::pump(1500);
    ASSERT_TRUE(click(slot->m_hang_button));
    gui_test::pump_until([&] { return slot->m_call_id == -1; }, 5000);
    // SIGINT makes tshark finish its file properly. The wait that follows is needed before the
    // file can be read.
    kill(capture.Pid(), SIGINT);
    capture.Wait(10000);
    // The capture holds no SIP, so tshark can't learn that the port carries RTP and is told with
    // -d. It prints one event id per matching packet.
    const std::string events = sp_test::command_output("timeout 30 tshark -r '" + pcap + "' -d udp.port==" +
                                                       std::to_string(rtp) +
                                                       ",rtp -Y rtpevent -T fields -e rtpevent.event_id 2>/dev/null");
    EXPECT_TRUE(app.log->Has("USER_COMMAND on_keycode_entered(5),active:", KS_LOG_DEBUG));
    EXPECT_TRUE(app.log->Has("DTMF(5,rfc2833)"));
    EXPECT_NE(events.find("5"), std::string::npos) << events;
    // One key gives several lines, so "5\n5\n5\n" passes while "5\n1\n" fails. The check before it
    // rules out empty output.
    EXPECT_EQ(events.find_first_not_of("5\n"), std::string::npos) << events;
  }
  unsetenv("KCTI_AUDIO_LAYER");
}

TEST(ZavoFrameCalls, BadDestinationsAndStaleClicks) {
  SippPeer uas("uas_call.xml");
  GuiApp app(setting("gui_tabs", kSimpleTabs), connectivity_set("1001", uas.Address()));
  ZavoFrame* f = app.frame;
  ASSERT_TRUE(wait_usable(app));
  show_calls(f);
  ZavoCallSlot* slot = f->m_call_slots[0];
  // A line end: refused by the core, nothing sent, the field keeps it.
  dial(f, "20\n02");
  EXPECT_TRUE(app.log->Has("DialButtonClicked: refused (invalid-arg)", KS_LOG_WARN));
  EXPECT_EQ(f->m_destination->GetValue(), "20\n02");
  // An empty field does nothing and logs nothing.
  app.log->Clear();
  dial(f, "");
  // Has looks at lines since the Clear, so the refused dial before doesn't count here.
  EXPECT_FALSE(app.log->Has("DialButtonClicked"));
  // A destination the core cannot reach fails as a call.
  dial(f, "2002@nowhere.invalid");
  EXPECT_TRUE(app.log->Has("USER_COMMAND DialButtonClicked(to=2002@nowhere.invalid)", KS_LOG_INFO));
  EXPECT_TRUE(gui_test::pump_until([&] { return slot->m_call_id == -1; }, 8000));
  EXPECT_FALSE(slot->m_hang_button->IsShown());
  // Neither the refused, the empty nor the unreachable destination led to an INVITE at the peer.
  EXPECT_EQ(uas.Count("INVITE sip:"), 0);
  // The next dial works.
  dial(f, "2002");
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED));
  EXPECT_EQ(uas.Count("INVITE sip:2002@"), 1);
  // The call ends while the user's clicks are still queued before its disconnected event.
  const int id = slot->m_call_id;
  ASSERT_EQ(app.Connection(0)->hangup(id), KS_SUCCESS);
  // Sleeps instead of pumping: the core can finish the hang-up, but its event stays queued and the
  // slot keeps the old id. A pump here would free the slot before the clicks.
  usleep(300000);
  // Both of slot 0's buttons are tried on the ended call, and the slot must still become free
  // afterwards.
  for (int button : {ZAVO_ID_LINE_FIRST, ZAVO_ID_HANG_FIRST}) {
    wxCommandEvent e(wxEVT_BUTTON, button);
    f->ProcessWindowEvent(e);
  }
  EXPECT_TRUE(gui_test::pump_until([&] { return slot->m_call_id == -1; }, 5000));
  EXPECT_EQ(uas.Exit(10000), 0) << uas.Output();
}

TEST(ZavoFrameCalls, WithoutADefaultConnectionDiallingDoesNothing) {
  // The empty connectivity set leaves the endpoint without a default connection.
  GuiApp app(setting("gui_tabs", kSimpleTabs), "");
  dial(app.frame, "2002");
  EXPECT_FALSE(app.log->Has("DialButtonClicked"));
  EXPECT_EQ(app.frame->m_call_slots[0]->m_call_id, -1);
}

TEST(ZavoFrameCalls, BasicDiallingControlsAndTheChosenConnection) {
  // One peer per connection, so the peer that gets the INVITE shows which connection was used.
  SippPeer first("uas_call.xml");
  SippPeer second("uas_call.xml");
  GuiApp app(setting("gui_tabs", "status,calls=basic"),
             connectivity_set("1001", first.Address()) + connectivity_set("1002", second.Address()));
  ZavoFrame* f = app.frame;
  ASSERT_TRUE(wait_usable(app, 0));
  ASSERT_TRUE(wait_usable(app, 1));
  ASSERT_TRUE(gui_test::pump_until([&] { return f->m_default_connection->GetCount() == 2; }, 3000));
  EXPECT_TRUE(f->m_default_connection->IsEnabled());
  show_calls(f);
  EXPECT_FALSE(f->m_calls_sizer->IsShown(f->m_dial_row));
  wxWindow* make_call = f->FindWindow(ZAVO_ID_MAKE_CALL);
  ASSERT_TRUE(click(make_call));
  EXPECT_TRUE(f->m_calls_sizer->IsShown(f->m_dial_row));
  EXPECT_FALSE(f->m_calls_sizer->IsShown(f->m_make_call_row));
  EXPECT_EQ(wxWindow::FindFocus(), f->m_destination);
  // As the default item, the call button is what Return in the field triggers.
  EXPECT_EQ(f->GetDefaultItem(), f->m_call_button);
  gui_test::pump(150);
  EXPECT_TRUE(gui_test::screenshot("calls-basic-dial-row"));
  // Another page and back: the MakeCall row again.
  f->m_notebook->SetSelection(f->m_status_page);
  gui_test::pump(50);
  // SetSelection sends page events as a user's click on a tab does, unlike the ChangeSelection in
  // show_calls.
  f->m_notebook->SetSelection(f->m_calls_page);
  gui_test::pump(50);
  EXPECT_FALSE(f->m_calls_sizer->IsShown(f->m_dial_row));
  EXPECT_TRUE(f->m_calls_sizer->IsShown(f->m_make_call_row));

  // The second connection chosen; Return in the field dials through it.
  ZavoConnection* two = app.Connection(1);
  // Finds the entry by the account id in its client data, so the test doesn't depend on the order
  // of the list.
  for (unsigned i = 0; i < f->m_default_connection->GetCount(); ++i) {
    auto* data = static_cast<ZavoIntClientData*>(f->m_default_connection->GetClientObject(i));
    if (data->Value() != two->GetAccountId()) continue;
    f->m_default_connection->SetSelection(i);
    // Selecting from code sends no event, so the user's choice is built by hand, with the item's
    // index as its number.
    wxCommandEvent chosen(wxEVT_COMBOBOX, ZAVO_ID_DEFAULT_CONNECTION);
    chosen.SetInt(static_cast<int>(i));
    f->ProcessWindowEvent(chosen);
  }
  EXPECT_EQ(app.Endpoint()->DefaultConnection(), two);
  EXPECT_TRUE(app.log->Has("DefaultZavoConn=" + std::to_string(two->GetAccountId()) + ",", KS_LOG_INFO));
  ASSERT_TRUE(click(make_call));
  ASSERT_TRUE(gui_test::type_on(f->m_destination, "2002"));
  ASSERT_TRUE(gui_test::xdotool("key Return"));
  ZavoCallSlot* slot = f->m_call_slots[0];
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_OUTGOING));
  // Dialling collapsed the row and gave the keypad button the focus.
  EXPECT_FALSE(f->m_calls_sizer->IsShown(f->m_dial_row));
  EXPECT_EQ(wxWindow::FindFocus(), f->m_keypad_button);
  EXPECT_TRUE(gui_test::pump_until([&] { return second.Count("INVITE sip:2002@") == 1; }, 5000));
  // The peer of the connection that wasn't chosen must have seen no call.
  EXPECT_EQ(first.Count("INVITE sip:"), 0);
  ASSERT_TRUE(wait_image(slot, ZAVO_IMG_CONNECTED));
  ASSERT_TRUE(click(slot->m_hang_button));
  EXPECT_EQ(second.Exit(10000), 0) << second.Output();
}

}  // namespace
