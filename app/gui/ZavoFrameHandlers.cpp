// The frame's rows and the handlers of its user actions, core events and devices. Until
// the rows exist the frame has no connection or call slot: connections run without a row,
// and the operations other parts call give neutral answers.
#include <wx/menu.h>

#include "ZavoEvents.h"
#include "ZavoFrame.h"

ZavoConnSlot* ZavoFrame::AddConnSlot(ZavoConnection*) { return nullptr; }
void ZavoFrame::SetConnSlotLabels(ZavoConnSlot*, const char*, const char*) {}
void ZavoFrame::UpdateConnSlot(ZavoConnSlot*, int, int, const char*) {}
ZavoCallSlot* ZavoFrame::AddCallSlot(int) { return nullptr; }
ZavoCallSlot* ZavoFrame::FindCallSlot(int) { return nullptr; }
void ZavoFrame::ReleaseCallSlot(ZavoCallSlot*) {}
void ZavoFrame::SetCallSlotState(ZavoCallSlot*, int, const char*) {}
bool ZavoFrame::IsVoiceQualityDegraded(int) { return false; }

void ZavoFrame::BuildConnectivityMenu(wxMenu*) {}
int ZavoFrame::GetConnectivityState() { return 0; }
int ZavoFrame::GetMuteState() { return -1; }
void ZavoFrame::SetMute(bool) {}
void ZavoFrame::SetMuteIndicator(int) {}
void ZavoFrame::SelectRelevantTab() {}
void ZavoFrame::CollapseDialRow() {}
void ZavoFrame::on_keycode_entered(int) {}
void ZavoFrame::SendDtmf(int, char) {}
void ZavoFrame::ReOpenFrame() {}
void ZavoFrame::ApplyHeadsetPolicy() {}
void ZavoFrame::RefreshDeviceLists(wxComboBox*, int) {}
int ZavoFrame::scan_device_list(wxComboBox*, int) { return -1; }
void ZavoFrame::OnDeviceChosen(wxComboBox*) {}

void ZavoFrame::OnIconize(wxIconizeEvent&) {}
void ZavoFrame::OnClose(wxCloseEvent&) {}
void ZavoFrame::OnMenuButton(wxCommandEvent&) {}
void ZavoFrame::OnMuteOnOff(wxCommandEvent&) {}
void ZavoFrame::OnConnectionEvent(ZavoConnEvent&) {}
void ZavoFrame::OnSessionEvent(ZavoSessionEvent&) {}
void ZavoFrame::OnConnectorEvent(ZavoConnectorEvent&) {}
void ZavoFrame::OnConnMenuItem(wxCommandEvent&) {}
void ZavoFrame::LineButtonClicked(wxCommandEvent&) {}
void ZavoFrame::HangButtonClicked(wxCommandEvent&) {}
void ZavoFrame::OnDefaultConnectionChosen(wxCommandEvent&) {}
void ZavoFrame::OnMakeCallButton(wxCommandEvent&) {}
void ZavoFrame::DialButtonClicked(wxCommandEvent&) {}
void ZavoFrame::OnDeviceListChanged(wxCommandEvent&) {}
void ZavoFrame::OnDeviceInitFailed(wxCommandEvent&) {}
void ZavoFrame::OnAudioInputChosen(wxCommandEvent&) {}
void ZavoFrame::OnAudioOutputChosen(wxCommandEvent&) {}
void ZavoFrame::OnPageChanged(wxBookCtrlEvent&) {}
