// GetInterface for every sub-interface, over whichever engine was created.
#include "webrtc_voice.h"

namespace webrtc {
namespace {

// Turns an engine and a sub-interface tag into a typed pointer, for the GetInterface functions
// below. Each passes its own class together with the matching tag, and the reference is counted by
// the engine's TakeInterface, so a non-null result is owed one Release.
template <typename T>
T* take(VoiceEngine* engine, VoESub which) {
  // The downcast is unchecked: T must be the class that voe_sub_interface pairs with the tag, or
  // calls go through the wrong vtable. A null engine takes no reference, and a null answer stays
  // null through the cast.
  return engine ? static_cast<T*>(engine->TakeInterface(which)) : nullptr;
}

}  // namespace

VoEBase* VoEBase::GetInterface(VoiceEngine* e) { return take<VoEBase>(e, VoESub::kBase); }
VoEAudioProcessing* VoEAudioProcessing::GetInterface(VoiceEngine* e) {
  return take<VoEAudioProcessing>(e, VoESub::kAudioProcessing);
}
VoEHardware* VoEHardware::GetInterface(VoiceEngine* e) { return take<VoEHardware>(e, VoESub::kHardware); }
VoERTP_RTCP* VoERTP_RTCP::GetInterface(VoiceEngine* e) { return take<VoERTP_RTCP>(e, VoESub::kRtpRtcp); }
VoENetEqStats* VoENetEqStats::GetInterface(VoiceEngine* e) { return take<VoENetEqStats>(e, VoESub::kNetEqStats); }
VoEDtmf* VoEDtmf::GetInterface(VoiceEngine* e) { return take<VoEDtmf>(e, VoESub::kDtmf); }
VoECodec* VoECodec::GetInterface(VoiceEngine* e) { return take<VoECodec>(e, VoESub::kCodec); }
VoEVolumeControl* VoEVolumeControl::GetInterface(VoiceEngine* e) { return take<VoEVolumeControl>(e, VoESub::kVolume); }
VoENetwork* VoENetwork::GetInterface(VoiceEngine* e) { return take<VoENetwork>(e, VoESub::kNetwork); }
VoEFile* VoEFile::GetInterface(VoiceEngine* e) { return take<VoEFile>(e, VoESub::kFile); }
VoEExternalMedia* VoEExternalMedia::GetInterface(VoiceEngine* e) {
  return take<VoEExternalMedia>(e, VoESub::kExternalMedia);
}

// A source that does not override this answers that it cannot start again, as 0 would mean it had.
int InStream::Rewind() { return -1; }

}  // namespace webrtc
