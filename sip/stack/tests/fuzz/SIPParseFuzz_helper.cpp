// Fuzz target: arbitrary bytes into CKSIPWMessage::Parse (in a message reused like a
// pooled one), then every URI, name-addr and Via value found is parsed again on its own;
// the same bytes as a received datagram, and the answer built for a refused request.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <vector>

#include "message/CKHdrIterator.h"
#include "message/CKHdrScanner.h"
#include "message/CKSIPWEndPoint.h"
#include "message/CKSIPWMessage.h"
#include "message/CKSIPWMessageFactory.h"
#include "message/CKSIPWReplacesParams.h"
#include "message/CKSIPWURI.h"
#include "message/CKSIPWVia.h"
#include "message/ksip_header.h"

namespace {
class SdpLines : public CKHdrScanner {
 public:
  SdpLines() : CKHdrScanner('=') {}
  int OnLine(const TKSpan& line, const TKSpan& key, const TKSpan& value) override { return 0; }
};

// Each value gets a buffer of its own, exactly as long, so over-reads are caught.
template <class T>
void reparse(const TKSpan& value) {
  if (!value.ptr) return;
  std::vector<char> copy(value.ptr, value.ptr + value.len);
  T object;
  object.Parse(copy.empty() ? nullptr : copy.data(), static_cast<int>(copy.size()));
  if (object.IsParsed()) {
    std::vector<char> again(copy);
    T into;
    if constexpr (std::is_base_of<CKSIPWGenParams, T>::value)
      into.CopyRebased(again.empty() ? nullptr : again.data(), object);
    else
      into.CopyInto(again.empty() ? nullptr : again.data(), object);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CKSIPWMessage* message = new CKSIPWMessage();
  std::vector<char> text(data, data + size);
  message->Parse(text.empty() ? nullptr : text.data(), static_cast<int>(text.size()));
  reparse<CKSIPWURI>(message->m_requestUri);
  for (CKHdrIterator it(message->MessageStart(), &message->Headers()); it.Found(); it.Next()) {
    TKSpan value = it.GetValueSpan();
    it.GetName();
    switch (it.GetId()) {
      case KSIP_HDR_VIA:
        reparse<CKSIPWVia>(value);
        break;
      case KSIP_HDR_TO:
      case KSIP_HDR_FROM:
      case KSIP_HDR_CONTACT:
      case KSIP_HDR_ROUTE:
      case KSIP_HDR_RECORD_ROUTE:
      case KSIP_HDR_REFER_TO:
        reparse<CKSIPWEndPoint>(value);
        break;
      default:
        reparse<CKSIPWURI>(value);
        break;
    }
  }
  if (message->IsParsed()) {
    CKSIPWMessage copy;
    copy.Clone(message);
    reparse<CKSIPWReplacesParams>(message->m_uri.m_headers);
    TKSpan body = message->Body();
    if (body.ptr && body.len > 0) {
      std::vector<char> b(body.ptr, body.ptr + body.len);
      SdpLines().Scan(b.data(), static_cast<int>(b.size()));
    }
  }
  message->Recycle();

  // As the transport manager reads a datagram, and answers a refused request.
  static CKSIPBufferManager* buffers = new CKSIPBufferManager();
  static CKSIPWMessageFactory* factory = new CKSIPWMessageFactory(buffers);
  std::vector<char> datagram(data, data + size);
  message->ParseReceived(datagram.empty() ? nullptr : datagram.data(), static_cast<int>(datagram.size()), true);
  if (message->AnswerStatus() != 0) {
    message->SetSource("192.0.2.1", 5060);
    CKXPtr<char> answer;
    int n = factory->MakeRefusal(answer, message, message->AnswerStatus(), message->AnswerReason(), "fuzz-tag");
    if (n > 0) {
      std::vector<char> copy(answer.Get(), answer.Get() + n);
      CKSIPWMessage parsed;
      parsed.Parse(copy.data(), static_cast<int>(copy.size()));
    }
  }
  reparse<CKSIPWURI>(message->m_requestUri);
  message->Recycle();
  return 0;
}
