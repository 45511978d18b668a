// The frame's part of the program's life cycle: the first-idle start of the core, quitting
// and the core restart. They come with the program's entry; until then they do nothing.
#include "ZavoFrame.h"

void ZavoFrame::OnIdle(wxIdleEvent&) {}
void ZavoFrame::OnQuit(wxCommandEvent&) {}
void ZavoFrame::OnRestartDova(wxCommandEvent&) {}
