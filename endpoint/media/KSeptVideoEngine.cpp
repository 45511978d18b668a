#include "KSeptVideoEngine.h"

#include "ksept_codecs.h"

KSeptVideoEngine::KSeptVideoEngine() : m_engine(nullptr) {}

KSeptVideoEngine::~KSeptVideoEngine() { Delete(); }

int KSeptVideoEngine::Create() {
  if (!m_engine) m_engine = webrtc::VideoEngine::Create();
  if (!m_engine) return -1;
  ksept_engine_register(nullptr, m_engine);
  return 0;
}

void KSeptVideoEngine::Delete() {
  ksept_engine_unregister(nullptr, m_engine);
  webrtc::VideoEngine::Delete(m_engine);
}
