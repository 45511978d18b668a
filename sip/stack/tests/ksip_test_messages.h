// Test helper: messages that the stack's tests parse.
#pragma once
#include <string>

namespace ksip_test {

// An INVITE with an SDP body, in the style of the RFC 3261 examples.
inline std::string Invite(const std::string& extra_headers = "", const std::string& body = "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n") {
  return "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
         "Via: SIP/2.0/UDP pc33.atlanta.example.com:5062;branch=z9hG4bK776asdhds\r\n"
         "Max-Forwards: 70\r\n"
         "To: Bob <sip:bob@biloxi.example.com>\r\n"
         "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\r\n"
         "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
         "CSeq: 314159 INVITE\r\n"
         "Contact: <sip:alice@pc33.atlanta.example.com>\r\n" +
         extra_headers +
         "Content-Type: application/sdp\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A message from a start line and header lines (each with its CR LF), then the empty line.
inline std::string Build(const std::string& start, const std::string& headers, const std::string& tail = "\r\n") {
  return start + "\r\n" + headers + tail;
}

// The mandatory headers of a request, each on its own line.
inline std::string Mandatory() {
  return "Via: SIP/2.0/UDP h.example.com;branch=z9hG4bK1\r\n"
         "Call-ID: c1@h\r\n"
         "CSeq: 1 OPTIONS\r\n"
         "From: <sip:a@example.com>;tag=t1\r\n"
         "To: <sip:b@example.com>\r\n";
}

}  // namespace ksip_test
