/*
 * Checks that the HTTP trace hides authorization values, cookies and bodies, wherever the stream
 * is split. One trace object must carry its state from chunk to chunk.
 */
#include "CHTTPTrace.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpTrace, MasksSecretsAcrossAnyCut) {
  // Both bodies are 28 bytes, and a GET follows the first without a line break, so only counting
  // finds it.
  const std::string request =
      "GET /Login HTTP/1.1\r\nAuthorization: Bearer SECRETTOKEN\r\ncookie: VIZEZIRADIDOD=SECRETCOOKIE\r\n\r\n"
      "POST /SetOptions HTTP/1.1\r\nContent-Length: 28\r\n\r\n{\"value\":{\"a\":\"SECRETBODY\"}}"
      "GET /Ping HTTP/1.1\r\nAuthorization: Bearer SECRETTWO\r\n\r\n"
      // Bare LF line ends, which the parser reads too.
      "GET /Login HTTP/1.1\nAuthorization: Bearer SECRETLF\n\nPOST /SetOptions HTTP/1.1\nContent-Length: 28\n\n"
      "{\"value\":{\"a\":\"SECRETBOD2\"}}";
  // Both ends are included, so one chunk may be empty.
  for (size_t cut = 0; cut <= request.size(); cut += 1) {
    CHTTPTrace trace;
    std::string shown = trace.Chunk(request.data(), static_cast<int>(cut)).GetString();
    shown += trace.Chunk(request.data() + cut, static_cast<int>(request.size() - cut)).GetString();
    EXPECT_EQ(std::string::npos, shown.find("SECRET")) << cut << ": " << shown;
    // A cut inside SECRETTOKEN could leak just its tail, which the search for SECRET would miss.
    EXPECT_EQ(std::string::npos, shown.find("TOKEN")) << cut;
  }
  CHTTPTrace trace;
  const std::string whole = trace.Chunk(request.data(), static_cast<int>(request.size())).GetString();
  EXPECT_NE(std::string::npos, whole.find("Authorization:*****\r\ncookie:*****\r\n\r\nPOST /SetOptions HTTP/1.1\r\n"
                                          "Content-Length: 28\r\n\r\n{<content hidden>}GET /Ping"))
      << whole;
  // Matches the Ping request, where no cookie follows.
  EXPECT_NE(std::string::npos, whole.find("Authorization:*****\r\n\r\n")) << whole;
  EXPECT_NE(std::string::npos, whole.find("Authorization:*****\n\nPOST /SetOptions HTTP/1.1\nContent-Length: 28\n\n"
                                          "{<content hidden>}"))
      << whole;
}

}  // namespace
