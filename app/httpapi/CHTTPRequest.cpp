/*
 * Turns a parsed HTTP request into one call on IKsConnServices and writes the result back as a
 * reply. The parser first calls Validate, which checks origin, service name and session cookie and
 * may already answer; then AppendBody for each piece of a body; then Execute, which runs the
 * service found by Validate. Replies go through WriteResponse, which adds the cross-origin, cookie
 * and cache headers from what Validate stored. The session id and the mark that its cookie was
 * sent live on KsHTTPChannel, so they are shared between connections.
 */
#include "CHTTPRequest.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "CHTTPConnector.h"
#include "CHTTPResponse.h"
#include "IKsConnServices.h"
#include "KsHTTPChannel.h"
#include "endpoint/core/KsLogger.h"
#include "http_service.h"
#include "ks_json.h"

namespace {

const char kCookieName[] = "VIZEZIRADIDOD=";
// At most this many characters of the cookie value are read and compared, so a session id must not
// be longer or it could not match.
const int kMaxCookieValue = 39;

void add_flag(XKVList* list, const char* name, bool value) { xkvlist_add_string(list, name, value ? "true" : "false"); }

// The list goes into the reply as it is; none gives null.
void add_list(XKVList* list, const char* name, XKVList* value) {
  if (value)
    xkvlist_add_list_ref(list, name, value);
  else
    xkvlist_add_list(list, name, nullptr);
}

// A member text: a string's own text, empty for a list.
CKSString text_of(XKVPair* pair) {
  const char* s = pair && xkvpair_type(pair) == XKV_STRING ? xkvpair_string(pair) : nullptr;
  return s ? s : "";
}

// A list member taken out of the parsed body (none for a string or an empty array).
XKVList* take_list(XKVPair* pair) {
  // A copy is taken because CHTTPPostRequest::Execute frees the parsed body right after the
  // service call, while the list goes on to the service.
  if (!pair || xkvpair_type(pair) != XKV_LIST || !xkvpair_list(pair)) return nullptr;
  return xkvlist_copy(xkvpair_list(pair));
}

// An operation record from a body object; none when a member is missing or of the
// wrong kind.
KsConnOperation* operation_of(XKVPair* member) {
  XKVList* object = member && xkvpair_type(member) == XKV_LIST ? xkvpair_list(member) : nullptr;
  if (!object) return nullptr;
  // One flag serves all four lookups and is read once after them, before anything is allocated, so
  // a refused object leaves nothing to release.
  bool error = false;
  XKVPair* operation = ks_json_get_member(object, "Operation", KS_JSON_STRING, &error);
  XKVPair* id = ks_json_get_member(object, "Id", KS_JSON_STRING, &error);
  XKVPair* parameter = ks_json_get_member(object, "Parameter", KS_JSON_STRING, &error);
  XKVPair* parameters = ks_json_get_member(object, "Parameters", KS_JSON_LIST, &error);
  if (error) return nullptr;
  // The caller hands this record to Stream or SetResult and does not free it afterwards.
  KsConnOperation* record = new KsConnOperation;
  record->operation = text_of(operation);
  record->id = text_of(id);
  record->parameter = text_of(parameter);
  record->parameters = take_list(parameters);
  return record;
}

// The record as a reply object: empty texts become null in object mode.
XKVList* operation_list(const KsConnOperation* op) {
  XKVList* list = xkvlist_new();
  xkvlist_add_string(list, "Operation", op->operation);
  xkvlist_add_string(list, "Id", op->id);
  xkvlist_add_string(list, "Parameter", op->parameter);
  xkvlist_add_list(list, "Parameters", op->parameters);
  xkvlist_add_list(list, "FileContent", op->file_content);
  return list;
}

// Bounds of the integer services: a ping period whose expiry (ten periods, in ms) still
// fits an int, and volumes in percent.
const int kMaxPingPeriod = INT32_MAX / 10;
const int kMaxPercent = 100;

// An integer member within [low, high] into *value. False otherwise; a member that is
// there but not such a number also gets the reason for the client.
bool int_member(XKVList* body, const char* name, int low, int high, int* value, XKVList* reply) {
  // A missing member returns false without a reason, which leads to a bare 400. A member that is
  // present but unfit adds one: a volume of 101 gives "value must be a whole number from 0 to
  // 100". The caller's value is written only on success.
  int flag = 0;
  XKVPair* pair = body ? xkvlist_find(body, name, &flag) : nullptr;
  if (!pair) return false;
  if (xkvpair_type(pair) == XKV_INT && xkvpair_int(pair) >= low && xkvpair_int(pair) <= high) {
    *value = xkvpair_int(pair);
    return true;
  }
  xkvlist_add_string(reply, "Reason", CKSString::Sprintf("%s must be a whole number from %d to %d", name, low, high));
  return false;
}

}  // namespace

// The header list is copied because the parser clears and reuses its own between requests; the
// destructor frees the copy. Null texts are replaced, so later code can log and compare them
// without a check.
CHTTPRequest::CHTTPRequest(CHTTPConnector* connector, int method, const char* uri, const char* version,
                           XKVList* headers)
    : m_method(method),
      m_uri(uri ? uri : "(unknown)"),
      m_version(version ? version : "(unknown)"),
      m_headers(headers ? xkvlist_copy(headers) : xkvlist_new()),
      m_connector(connector) {}

CHTTPRequest::~CHTTPRequest() { xkvlist_free(m_headers); }

IKsConnServices* CHTTPRequest::Services() const { return m_connector ? m_connector->GetServices() : nullptr; }

// The first header of that name wins, and a missing one reads as empty. The parser keeps
// everything after the colon, so a value normally still starts with a space: "Origin: x" gives "
// x". Callers that compare values must trim them.
CKSString CHTTPRequest::GetHeader(const char* name) const {
  for (XKVPair* p = m_headers->first; p; p = p->next) {
    const char* key = xkvpair_key(p);
    if (key && strcasecmp(key, name) == 0) {
      const char* value = xkvpair_string(p);
      return value ? value : "";
    }
  }
  return CKSString();
}

// Drops only the leading character: "/abc" gives "abc", while "/" and an empty URI give an empty
// name, which Validate answers with 400. Nothing is cut from the end.
CKSString CHTTPRequest::GetServiceName() const { return m_uri.GetLength() > 1 ? m_uri.Mid(1) : CKSString(); }

// Runs when the headers are complete and before any body byte is read. Setting finished means a
// reply has gone out, and the parser then discards the body instead of executing the request;
// leaving it alone lets the request go on to Execute.
void CHTTPRequest::Validate(bool* finished) {
  // A page of another origin may neither drive the API nor read its answers.
  CKSString origin = GetHeader("Origin");
  origin.TrimLeft();
  origin.TrimRight();
  if (!origin.IsEmpty() && !KsHTTPChannel::IsOriginAllowed(origin)) {
    ks_log(KS_LOG_WARN, "Failed : Request Origin '%s' is not allowed\n", origin.GetString());
    WriteResponse(403, nullptr, false, false);
    *finished = true;
    return;
  }
  const CKSString name = GetServiceName();
  if (name.IsEmpty()) {
    WriteResponse(400, nullptr, false, false);
    *finished = true;
    return;
  }
  m_service = http_find_service(name, m_method);
  // The request is not finished here: its body is still read, and Execute of a GET or POST then
  // answers 501 because m_service is negative.
  if (m_service == -1) {
    ks_log(KS_LOG_ERROR, "Unknown service: %s\n", m_uri.GetString());
    return;
  }
  if (m_method != HTTP_OPTIONS && KsHTTPChannel::IsSessionCookieOn()) {
    // With an id in place, the request must carry the same one. OPTIONS is exempt, since browsers
    // send preflight requests without cookies.
    if (!KsHTTPChannel::GetSessionID().IsEmpty()) {
      const CKSString cookie = GetHeader("Cookie");
      CKSString value;
      const int at = cookie.Find(kCookieName);
      if (at >= 0) {
        // The array size counts the closing NUL, so one less steps just past the "=". From
        // "VIZEZIRADIDOD=abc; x=1" the loop takes "abc", stopping at the semicolon.
        const char* p = cookie.GetString() + at + sizeof(kCookieName) - 1;
        while (*p == ' ' || *p == '\t') ++p;
        int n = 0;
        while (p[n] && p[n] != ' ' && p[n] != ';' && n < kMaxCookieValue) ++n;
        value = CKSString(p, n);
      }
      if (value.IsEmpty() || value.Compare(KsHTTPChannel::GetSessionID()) != 0) {
        ks_log(KS_LOG_ERROR, "Invalid VIZEZIRADIDOD in Cookie header\n");
        WriteResponse(403, nullptr, false, false);
        *finished = true;
        return;
      }
    } else {
      // No id exists yet, so this request passes without a cookie and causes one to be made;
      // WriteResponse can then send it with the reply.
      KsHTTPChannel::GenerateNewSessionID();
    }
  }
  // Stored only after the checks have passed, so the refusals above go out without any
  // Access-Control headers.
  m_origin = origin;
  m_requestHeaders = GetHeader("Access-Control-Request-Headers");
  m_requestMethod = GetHeader("Access-Control-Request-Method");
}

// Request kinds that do not override this drop their body bytes; the parser still counts them to
// find the start of the next request.
void CHTTPRequest::AppendBody(const char*, int) {}

void CHTTPRequest::Execute(bool*) {}

// Every reply of a request object passes through here, early refusals from Validate included. The
// origin was trimmed, so its leading space is put back, while the two Access-Control-Request
// values are echoed with the spacing they arrived with.
void CHTTPRequest::WriteResponse(int code, XKVList* list, bool object_mode, bool key_list_mode) {
  CHTTPResponse response(m_connector, code, http_reason_text(code), m_version);
  if (!m_origin.IsEmpty()) {
    response.AddHeader("Access-Control-Allow-Origin", " " + m_origin);
    response.AddHeader("Access-Control-Allow-Credentials", " true");
  }
  if (!m_requestHeaders.IsEmpty()) response.AddHeader("Access-Control-Allow-Headers", m_requestHeaders);
  if (!m_requestMethod.IsEmpty()) response.AddHeader("Access-Control-Allow-Methods", m_requestMethod);
  // An id that is not there yet is not sent: an empty cookie would only replace the
  // client's.
  if (m_method != HTTP_OPTIONS && KsHTTPChannel::IsSessionCookieOn() && !KsHTTPChannel::IsCookieSent() &&
      !KsHTTPChannel::GetSessionID().IsEmpty()) {
    response.AddHeader("Set-Cookie", "VIZEZIRADIDOD=" + KsHTTPChannel::GetSessionID());
    // The mark belongs to KsHTTPChannel rather than to this request, so while it is set, replies
    // on other connections leave the cookie out as well.
    KsHTTPChannel::SetCookieSent();
  }
  // GET answers report current state, such as volumes and active calls, so no cache may keep them.
  if (m_method == HTTP_GET) response.AddHeader("Cache-Control", "no-store");
  response.Write(list, object_mode, key_list_mode);
}

// Finished is set before anything else, so that each way out ends the request for the parser. A
// service case only fills the reply and may change the code or the two mode flags; the single
// write at the end sends it. A new service therefore needs just one more case here.
void CHTTPGetRequest::Execute(bool* finished) {
  m_executed = true;
  *finished = true;
  IKsConnServices* s = Services();
  if (!s || m_service < 0) {
    ks_log(KS_LOG_ERROR, "Unimplemented GET service: %s\n", m_uri.GetString());
    WriteResponse(501, nullptr, false, false);
    return;
  }
  XKVList* reply = xkvlist_new();
  int code = 200;
  bool object_mode = false;
  bool key_list_mode = false;
  switch (m_service) {
    // Lists returned by the services are attached to the reply by reference and not freed
    // separately here; the session list below is only read, and so is freed in its own case.
    case HTTP_SVC_PING: add_list(reply, "PingResult", s->Ping()); break;
    case HTTP_SVC_GET_DN_SIP: xkvlist_add_string(reply, "get_DnSIPResult", s->GetDnSIP()); break;
    case HTTP_SVC_GET_SERVER_SIP: xkvlist_add_string(reply, "get_ServerSIPResult", s->GetServerSIP()); break;
    case HTTP_SVC_GET_OPTIONS: add_list(reply, "get_OptionsResult", s->GetOptions()); break;
    case HTTP_SVC_GET_PING_PERIOD: xkvlist_add_int(reply, "get_PingPeriodResult", s->GetPingPeriod()); break;
    case HTTP_SVC_GET_VERSION_NUMBER:
      xkvlist_add_string(reply, "get_VersionNumberResult", s->GetVersionNumber());
      break;
    case HTTP_SVC_GET_SIP_ENDPOINT_PARAMETERS:
      add_list(reply, "get_SIPEndpointParametersResult", s->GetSIPEndpointParameters());
      break;
    case HTTP_SVC_GET_IS_HEADSET_AVAILABLE:
      add_flag(reply, "get_IsHeadsetAvailableResult", s->GetIsHeadsetAvailable());
      break;
    case HTTP_SVC_GET_IS_MICROPHONE_MUTED:
      add_flag(reply, "get_IsMicrophoneMutedResult", s->GetIsMicrophoneMuted());
      break;
    case HTTP_SVC_GET_SPEAKER_VOLUME: xkvlist_add_int(reply, "get_SpeakerVolumeResult", s->GetSpeakerVolume()); break;
    case HTTP_SVC_GET_MICROPHONE_VOLUME:
      xkvlist_add_int(reply, "get_MicrophoneVolumeResult", s->GetMicrophoneVolume());
      break;
    case HTTP_SVC_GET_IS_SPEAKER_MUTED: add_flag(reply, "get_IsSpeakerMutedResult", s->GetIsSpeakerMuted()); break;
    case HTTP_SVC_GET_NB_ACTIVE_CALLS: xkvlist_add_int(reply, "get_NbActiveCallsResult", s->GetNbActiveCalls()); break;
    case HTTP_SVC_GET_IS_ENDPOINT_ACTIVE:
      add_flag(reply, "get_IsEndpointActiveResult", s->GetIsEndpointActive());
      break;
    case HTTP_SVC_GET_SPEAKER_NAME: xkvlist_add_string(reply, "get_SpeakerNameResult", s->GetSpeakerName()); break;
    case HTTP_SVC_GET_MICROPHONE_NAME:
      xkvlist_add_string(reply, "get_MicrophoneNameResult", s->GetMicrophoneName());
      break;
    case HTTP_SVC_GET_RESULT: {
      const KsConnOperation* op = s->GetResult();
      add_list(reply, "get_ResultResult", op ? operation_list(op) : nullptr);
      object_mode = true;
      break;
    }
    case HTTP_SVC_CURRENT_SESSION: {
      // A missing session, a missing user name and an empty one all give 403. The name points to
      // text obtained from the session list, so that list is freed only after the name has been
      // used.
      XKVList* session = s->CurrentSession();
      int flag = 0;
      const char* name = session ? xkvlist_get_string(session, "username", &flag) : nullptr;
      if (name && *name)
        xkvlist_add_string(reply, "username", name);
      else
        code = 403;
      if (session) xkvlist_free(session);
      break;
    }
    case HTTP_SVC_LOGIN:
      // The header value is passed on untrimmed. Success gives 200 with an empty reply, failure
      // 400.
      if (!s->Login(GetHeader("Authorization"))) code = 400;
      break;
    case HTTP_SVC_GET_ACTIVE_CALL_UUIDS: {
      XKVList* uuids = s->GetActiveCallUUIDs();
      // No list from the service becomes an empty one, so the client finds a list here rather than
      // the null that add_list would write.
      add_list(reply, "UUIDs", uuids ? uuids : xkvlist_new());
      key_list_mode = true;
      break;
    }
    default:
      // This path returns without reaching the common end, so it has to free the reply itself.
      xkvlist_free(reply);
      ks_log(KS_LOG_ERROR, "Unimplemented GET service: %s\n", m_uri.GetString());
      WriteResponse(501, nullptr, false, false);
      return;
  }
  // An error code goes out without members, whatever a case had added before it failed.
  if (code != 200) xkvlist_clear(reply);
  WriteResponse(code, code == 200 ? reply : nullptr, object_mode, key_list_mode);
  xkvlist_free(reply);
}

// Called once for each arriving piece, so the text grows until the parser has counted off the
// announced length, at most 65536 bytes. Parsing waits for Execute, as a piece may end in the
// middle of a value.
void CHTTPPostRequest::AppendBody(const char* data, int length) {
  if (length > 0) m_body += CKSString(data, length);
}

// True leads to a 200 with whatever the reply holds, which is nothing for services without a
// result. False leads to a 400, with the reply as its body only if a reason was added. Members are
// checked before the service is called, so a refused body changes nothing.
bool CHTTPPostRequest::Run(IKsConnServices* s, XKVList* body, XKVList* reply) {
  bool error = false;
  switch (m_service) {
    case HTTP_SVC_DISPOSE: s->Dispose(); return true;
    case HTTP_SVC_MUTE_MICROPHONE: add_flag(reply, "MuteMicrophoneResult", s->MuteMicrophone()); return true;
    case HTTP_SVC_UNMUTE_MICROPHONE: add_flag(reply, "UnmuteMicrophoneResult", s->UnmuteMicrophone()); return true;
    case HTTP_SVC_MUTE_SPEAKER: add_flag(reply, "MuteSpeakerResult", s->MuteSpeaker()); return true;
    case HTTP_SVC_UNMUTE_SPEAKER: add_flag(reply, "UnmuteSpeakerResult", s->UnmuteSpeaker()); return true;
    case HTTP_SVC_SET_OPTIONS:
    case HTTP_SVC_SET_SIP_ENDPOINT_PARAMETERS: {
      XKVPair* value = ks_json_get_member(body, "value", KS_JSON_LIST, &error);
      if (error) return false;
      if (m_service == HTTP_SVC_SET_OPTIONS)
        s->SetOptions(take_list(value));
      else
        s->SetSIPEndpointParameters(take_list(value));
      return true;
    }
    case HTTP_SVC_SET_PING_PERIOD:
    case HTTP_SVC_SET_SPEAKER_VOLUME:
    case HTTP_SVC_SET_MICROPHONE_VOLUME: {
      // A value the service cannot take is refused, not stored cut or ignored.
      const int high = m_service == HTTP_SVC_SET_PING_PERIOD ? kMaxPingPeriod : kMaxPercent;
      int v = 0;
      // For the ping period, 214748364 is still accepted, as ten times that is 2147483640 and fits
      // below 2147483647; 214748365 is refused.
      if (!int_member(body, "value", 0, high, &v, reply)) return false;
      if (m_service == HTTP_SVC_SET_PING_PERIOD)
        s->SetPingPeriod(v);
      else if (m_service == HTTP_SVC_SET_SPEAKER_VOLUME)
        s->SetSpeakerVolume(v);
      else
        s->SetMicrophoneVolume(v);
      return true;
    }
    case HTTP_SVC_REGISTER_DN: {
      XKVPair* addresses = ks_json_get_member(body, "addresses", KS_JSON_STRING, &error);
      XKVPair* users = ks_json_get_member(body, "users", KS_JSON_STRING, &error);
      if (error) return false;
      add_flag(reply, "RegisterDnResult", s->RegisterDn(text_of(addresses), text_of(users)));
      return true;
    }
    case HTTP_SVC_UNREGISTER_DN: add_flag(reply, "UnregisterDnResult", s->UnregisterDn()); return true;
    case HTTP_SVC_STREAM:
    case HTTP_SVC_SET_RESULT: {
      // Both services take the same kind of record but under different keys: "operation" to
      // stream, "value" to set a result.
      XKVPair* member =
          ks_json_get_member(body, m_service == HTTP_SVC_STREAM ? "operation" : "value", KS_JSON_LIST, &error);
      KsConnOperation* op = error ? nullptr : operation_of(member);
      if (!op) return false;
      if (m_service == HTTP_SVC_STREAM)
        add_flag(reply, "StreamResult", s->Stream(op));
      else
        s->SetResult(op);
      return true;
    }
    case HTTP_SVC_RELEASE_ACTIVE_CALLS_UUIDS: {
      // The key is "UUIDS" and holds one string here, whereas the GET reply uses "UUIDs" with a
      // list; clients have to follow both spellings.
      XKVPair* uuids = ks_json_get_member(body, "UUIDS", KS_JSON_STRING, &error);
      if (error) return false;
      s->ReleaseActiveCallsUUIDs(text_of(uuids));
      return true;
    }
    default: return false;
  }
}

void CHTTPPostRequest::Execute(bool* finished) {
  m_executed = true;
  *finished = true;
  IKsConnServices* s = Services();
  // The upper bound relies on the numbering of the service constants: a POST service numbered
  // above the last one named here gets 501 before its body is parsed.
  if (!s || m_service < 0 || m_service > HTTP_SVC_RELEASE_ACTIVE_CALLS_UUIDS) {
    ks_log(KS_LOG_ERROR, "Unimplemented POST service: %s\n", m_uri.GetString());
    WriteResponse(501, nullptr, false, false);
    return;
  }
  bool error = false;
  // A parse error is only noted at this point, because it matters just for services that read
  // members. An empty body is therefore no obstacle to muting the microphone.
  XKVList* body = ks_json_parse(m_body.GetString(), m_body.GetLength(), &error);
  XKVList* reply = xkvlist_new();
  // Services without members take any body.
  const bool needs_body = m_service == HTTP_SVC_SET_OPTIONS || m_service == HTTP_SVC_SET_PING_PERIOD ||
                          m_service == HTTP_SVC_SET_SIP_ENDPOINT_PARAMETERS ||
                          m_service == HTTP_SVC_SET_SPEAKER_VOLUME || m_service == HTTP_SVC_SET_MICROPHONE_VOLUME ||
                          m_service == HTTP_SVC_REGISTER_DN || m_service == HTTP_SVC_STREAM ||
                          m_service == HTTP_SVC_SET_RESULT || m_service == HTTP_SVC_RELEASE_ACTIVE_CALLS_UUIDS;
  // The order matters: after a failed parse, Run is not called for a service that needs its body.
  // A new service that reads members must be added to the list above, or it would run on the
  // result of a failed parse.
  const bool ok = !(needs_body && error) && Run(s, body, reply);
  if (ok)
    WriteResponse(200, reply, false, false);
  else
    WriteResponse(400, xkvlist_count(reply) ? reply : nullptr, false, false);
  // Both lists are freed after the reply is written, on success and failure alike.
  xkvlist_free(reply);
  xkvlist_free(body);
}

// Answers a browser's preflight request. The useful part is in the headers that WriteResponse adds
// from the values stored by Validate, so there is no list to send. No service is called, and an
// unknown service name also gets 200.
void CHTTPOptionsRequest::Execute(bool* finished) {
  m_executed = true;
  *finished = true;
  WriteResponse(200, nullptr, true, false);
}
