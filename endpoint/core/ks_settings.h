// The settings records that the configuration fills for the engine, for an account and
// for a mailbox subscription. Text fields point into the configuration's tree and stay
// valid while that tree lives (until the next load or the configuration's deletion).
#pragma once
#include <stdint.h>

// TLS, SRTP, address and port settings of the engine.
struct ks_endpoint_settings {
  int32_t tls_enabled;              // 0 when absent
  const char* srtp_mode;            // "allowed" when absent
  const char* certificate;
  const char* cipher_list;
  const char* certificate_key;
  const char* tls_protocol;
  const char* revocation_list;
  const char* trusted_cas;
  const char* target_name_check;
  const char* public_address;
  const char* ip_versions;
  int32_t sip_port_min;             // -1 when absent, as every integer below
  int32_t sip_port_max;
  int32_t rtp_port_min;
  int32_t rtp_port_max;
  int32_t rtp_inactivity_timeout;
  int32_t sip_transaction_timeout;
};

// One account: server, user and protocol come from the caller, the rest from the
// account's proxy section.
struct ks_account_settings {
  const char* server;
  const char* user;
  const char* password;
  const char* protocol;
  const char* display_name;
  int32_t expiry;          // reg_timeout
  int32_t retry_interval;  // reg_interval
  int32_t ice_enabled;     // 0 when absent
  const char* stun_server;
  int32_t stun_port;
  const char* turn_server;
  int32_t turn_port;
  const char* turn_user;
  const char* turn_password;
  int32_t turn_relay_type;  // 0 UDP, 1 TCP, 2 TLS; -1 when absent
  int32_t rport_fix;
  const char* domain;
  const char* http_proxy;
  const char* token;
};

// A message-waiting subscription.
struct ks_mailbox_settings {
  const char* user;
  const char* server;
  const char* password;
  const char* transport;
  int32_t timeout;  // seconds; -1 when absent
};
