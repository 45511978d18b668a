/*
 * Maps numeric error codes to a symbolic name and a readable text through one constant table. The
 * name and text functions both go through ksip_error_entry, which does the range check, so an
 * unknown code yields the fallback row instead of a null pointer.
 */
#include "ksip_error.h"

// The position of a row is its lookup key, and the code stored in it is not compared, so rows must
// stay in code order without gaps. The fallback must remain last. KSIP_ERR_TABLE_ROWS has to match
// the number of rows: a larger value would leave zero-filled rows at the end, and the fallback
// lookup would then return null strings.
static const TKSIPErrorEntry kErrors[KSIP_ERR_TABLE_ROWS] = {
    {0, "KSIP_ERR_OK", "No error"},
    {1, "KSIP_ERR_INVALID_PARAMS", "Invalid parameters supplied"},
    {2, "KSIP_ERR_MSG_INVALID_STARTLINE", "Start line parse failed: either it is not a SIP packet, or it is not a beginning of SIP packet"},
    {3, "KSIP_ERR_MSG_HEADER_SCAN_FAILED", "Unable to scan header"},
    {4, "KSIP_ERR_MSG_MULTIPLE_CALLID", "Multiple Call-ID headers found while only one allowed"},
    {5, "KSIP_ERR_MSG_MULTIPLE_CSEQ", "Multiple CSeq headers found while only one allowed"},
    {6, "KSIP_ERR_MSG_MULTIPLE_CONTENTLENGTH", "Multiple Content-Length headers found while only one allowed"},
    {7, "KSIP_ERR_MSG_INVALID_CONTENTLENGTH", "Invalid value of the Content-Length"},
    {8, "KSIP_ERR_MSG_MULTIPLE_CONTENTTYPE", "Multiple Content-Type headers found while only one allowed"},
    {9, "KSIP_ERR_MSG_MULTIPLE_FROM", "Multiple From headers found while only one allowed"},
    {10, "KSIP_ERR_MSG_MULTIPLE_TO", "Multiple To headers found while only one allowed"},
    {11, "KSIP_ERR_MSG_HEADER_PROCESS_FAILED", "Call to ProcessSingleHeader() returned error"},
    {12, "KSIP_ERR_MSG_HEADER_HANDLE_FAILED", "m_pHeaderHandler returned error"},
    {13, "KSIP_ERR_MSG_MISSING_VIA", "Missing Via header"},
    {14, "KSIP_ERR_MSG_MISSING_CALLID", "Missing Call-ID header"},
    {15, "KSIP_ERR_MSG_MISSING_CSEQ", "Missing CSeq header"},
    {16, "KSIP_ERR_MSG_MISSING_FROM", "Missing From header"},
    {17, "KSIP_ERR_MSG_MISSING_TO", "Missing To header"},
    {18, "KSIP_ERR_VIA_MISSING_SIP_KW", "SIP Keyword is missing at the beginning of Via header value"},
    {19, "KSIP_ERR_VIA_MISSING_PROTOCOL", "Protocol is missing in Via header value"},
    {20, "KSIP_ERR_VIA_MISSING_HOST", "Host is missing in Via header value"},
    {21, "KSIP_ERR_URI_MISSING_SCHEME_COLON", "Missing scheme semicolon in URI"},
    {22, "KSIP_ERR_URI_MISSING_SCHEME", "Missing scheme in URI"},
    {23, "KSIP_ERR_URI_SCHEME_NOT_SUPPORTED", "Scheme specified in URI not supported"},
    {24, "KSIP_ERR_URI_MISSING_PASSWORD", "Missing password in URI"},
    {25, "KSIP_ERR_URI_MISSING_USERNAME", "Missing username in URI"},
    {26, "KSIP_ERR_URI_INVALID_HEADERS_ORDER", "Invalid headers order in URI: parameters must precede headers"},
    {27, "KSIP_ERR_PARAM_INVALID_START", "Invalid beginning of the parameter - parameter must start from ';'"},
    {28, "KSIP_ERR_PARAM_WRONG_FORMAT", "Wrong parameter format"},
    {29, "KSIP_ERR_ENDPOINT_MISSING_ENDQUOTE", "Missing end quote in quoted string"},
    {30, "KSIP_ERR_ENDPOINT_MISSING_LAQUOT", "Missing LAQUOT '<'"},
    {31, "KSIP_ERR_ENDPOINT_MISSING_RAQUOT", "Missing RAQUOT '>'"},
    {32, "KSIP_ERR_WRONG_CSEQ_FORMAT", "Wrong CSeq format"},
    {33, "KSIP_ERR_URI_INVALID_FORMAT", "Invalid URI format"},
    {0, "UNKNOWN", "UNKNOWN"},
};

extern "C" {

const TKSIPErrorEntry* ksip_error_entry(int code) {
  // The conversion turns negative codes into large values, so one comparison covers both ends of
  // the range: -1 becomes the largest unsigned value and selects the last row.
  unsigned index = static_cast<unsigned>(code);
  if (index >= KSIP_ERR_TABLE_ROWS) index = KSIP_ERR_TABLE_ROWS - 1;
  // Points into static storage: it stays valid for the whole run and must not be freed. The
  // fallback row carries code 0 just like the success row, so an unknown code is recognised by its
  // name, not by its code field.
  return &kErrors[index];
}

const char* ksip_error_name(int code) { return ksip_error_entry(code)->name; }

const char* ksip_error_text(int code) { return ksip_error_entry(code)->text; }

}  // extern "C"
