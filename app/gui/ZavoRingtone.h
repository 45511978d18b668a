// The ring tone of an incoming call: the configured WAV file looped on the sound server's
// default sink, stopped by the frame or after ringing_timeout seconds. The sound is loaded
// at the first ring and kept; a file that does not load is tried again at the next ring.
// GUI thread only.
#pragma once
#include <wx/timer.h>

void start_ringtone();
void stop_ringtone();
// The ring sound and timer go (at exit).
void zavo_ringtone_release();
// Whether a ring sound exists (a ring loaded it).
bool zavo_ringtone_loaded();

// The one-shot timer of ringing_timeout; at most one exists.
class ZavoRingtoneTimer : public wxTimer {
 public:
  void Notify() override;
};

// The running timer, or none (tests).
ZavoRingtoneTimer* zavo_ringtone_timer();
