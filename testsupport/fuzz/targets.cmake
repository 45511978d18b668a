# The fuzz targets: test name, program, harness source, seed corpus (from the project
# root), runs in ./test and the longest input. Read by the fuzz build (which makes the
# programs) and by the main build (which runs each for its runs from its corpus).
set(SP_FUZZ_TARGETS
  "SipParseFuzz|sip_parse_fuzz|sip/stack/tests/fuzz/SIPParseFuzz_helper.cpp|sip/stack/tests/corpus|30000|4096"
  "SipStreamFuzz|sip_stream_fuzz|sip/stack/tests/fuzz/SIPStreamFuzz.cpp|sip/stack/tests/fuzz/corpus/stream|10000|4096"
  "SipUriFuzz|sip_uri_fuzz|sip/stack/tests/fuzz/SIPURIFuzz.cpp|sip/stack/tests/fuzz/corpus/uri|20000|512"
  "SdpFuzz|sdp_fuzz|sip/stack/tests/fuzz/SDPFuzz.cpp|sip/stack/tests/fuzz/corpus/sdp|20000|2048"
  "DigestFuzz|digest_fuzz|sip/stack/tests/fuzz/DigestFuzz.cpp|sip/stack/tests/fuzz/corpus/digest|20000|1024"
  "KdnsResponseFuzz|kdns_response_fuzz|sip/stack/tests/fuzz/KdnsResponseFuzz_helper.cpp|sip/stack/dns/tests/kdns_corpus|4000|1024"
  "KdnsConfigFuzz|kdns_config_fuzz|sip/stack/tests/fuzz/KdnsConfigFuzz.cpp|sip/stack/dns/tests/fuzz/corpus|2000|1024"
  "XKVListFuzz|xkvlist_fuzz|common2/src/base/tests/fuzz/XKVListFuzz.cpp|common2/src/base/tests/fuzz/corpus/xkvlist|10000|2048"
  "TKVListFuzz|tkvlist_fuzz|common2/src/base/tests/fuzz/TKVListFuzz.cpp|common2/src/base/tests/fuzz/corpus/tkvlist|20000|2048"
  "PackedMessageFuzz|packed_message_fuzz|common2/src/base/tests/fuzz/PackedMessageFuzz.cpp|common2/src/base/tests/fuzz/corpus/msg|20000|2048"
  "ConfFileFuzz|conf_file_fuzz|common2/src/base/tests/fuzz/ConfFileFuzz.cpp|common2/src/base/tests/fuzz/corpus/conf|3000|2048"
  "FramingFuzz|framing_fuzz|common2/src/conn/tests/fuzz/FramingFuzz.cpp|common2/src/conn/tests/fuzz/corpus|20000|2048"
  "LmsCatalogueFuzz|lms_catalogue_fuzz|log/tests/fuzz/LmsCatalogueFuzz.cpp|log/tests/fuzz/corpus/lms|5000|2048"
  "VoicePacketFuzz|voice_packet_fuzz|platform/voice/tests/fuzz/VoicePacketFuzz.cpp|platform/voice/tests/fuzz/corpus|20000|1500"
  "RtpPacketFuzz|rtp_packet_fuzz|endpoint/media/tests/fuzz/rtp_packet_fuzz_helper.cpp|endpoint/media/tests/rtp_corpus|50000|2048"
  "H264ReframeFuzz|h264_reframe_fuzz|endpoint/media/tests/fuzz/h264_reframe_fuzz_helper.cpp|endpoint/media/tests/h264_corpus|3000|4096"
  "RtcpPacketFuzz|rtcp_packet_fuzz|endpoint/media/tests/fuzz/rtcp_packet_fuzz_helper.cpp|endpoint/media/tests/rtcp_corpus|50000|2048"
  "LogFormatScanFuzz|log_format_scan_fuzz|log/tests/fuzz/LogFormatScanFuzz.cpp|log/tests/fuzz/corpus/format|20000|256"
  "MjpegFuzz|mjpeg_fuzz|platform/video/tests/fuzz/MjpegFuzz.cpp|platform/video/tests/fuzz/corpus|10000|8192"
  "VideoRtpFuzz|video_rtp_fuzz|platform/video/tests/fuzz/VideoRtpFuzz.cpp|platform/video/tests/fuzz/rtp_corpus|10000|4096"
  "HttpStreamFuzz|http_stream_fuzz|app/httpapi/tests/fuzz/HttpStreamFuzz.cpp|app/httpapi/tests/fuzz/corpus/stream|10000|4096"
  "HttpJsonFuzz|http_json_fuzz|app/httpapi/tests/fuzz/JsonFuzz.cpp|app/httpapi/tests/fuzz/corpus/json|20000|2048"
  "KsXmlFuzz|ks_xml_fuzz|endpoint/core/tests/fuzz/KsXmlFuzz.cpp|endpoint/core/tests/fuzz/corpus/xml|10000|4096"
  "MessageSummaryFuzz|message_summary_fuzz|endpoint/signalling/tests/fuzz/MessageSummaryFuzz.cpp|endpoint/signalling/tests/fuzz/corpus/message_summary|20000|1024"
)
