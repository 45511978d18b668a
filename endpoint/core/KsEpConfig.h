// The endpoint's configuration: the XML file loaded into a KsXML tree, the standard
// sections, textual paths to settings ("policy.endpoint.sip_port_min", "server.0"),
// in-memory changes that the owner hears of, the dump for the log, numbered options
// for code that knows no setting names, and the engine, account and mailbox records.
// The file is never written back.
//
// Created by the front end on the GUI thread and loaded there before the endpoint
// starts; later reads and changes come from whichever thread owns the endpoint at that
// moment (the GUI thread, or the main loop for control-link and HTTP verbs), which
// serialise among themselves. No locks inside.
#pragma once
#include <stdint.h>

#include "common2/src/base/CKSString.h"
#include "KsXML.h"
#include "SmDoNotCopy.h"
#include "ks_settings.h"

class KsEpConfig;

// What the configuration needs of the endpoint core that owns it.
class IKsConfigOwner {
 public:
  // A value changed: its dotted path, the text set (null when an integer was set) and
  // the integer (-1 when a text was set).
  virtual void OnConfigChanged(KsEpConfig* config, const char* path, const char* text, int value) = 0;
  // The configuration is going away (or bound to another owner): forget it.
  virtual void DetachConfig(KsEpConfig* config) = 0;
  // -1 no headset required, 0 the configured headset was not found, 1 it is in use.
  virtual int HeadsetStatus() = 0;

 protected:
  ~IKsConfigOwner() = default;
};

// What an option provider stores for the option asked.
struct ks_option_result {
  int32_t value;     // integer options; -1 when the provider leaves it
  const char* text;  // text options; null when the provider leaves it
};
typedef void (*ks_option_provider_t)(int number, int reserved, void* context, ks_option_result* result);

// Load answers.
enum {
  KS_CONFIG_OK = 0,
  KS_CONFIG_CANNOT_OPEN = 2,
  KS_CONFIG_INVALID = 4,  // no path, or not a valid configuration; also "path names nothing"
};

class KsEpConfig : private SmDoNotCopy {
 public:
  KsEpConfig(const char* path, const char* product_name, const char* product_version);
  virtual ~KsEpConfig();

  // Session options (policy/session): integers and media file texts.
  virtual int GetEndpointOption(int number);
  virtual const char* GetMediaFile(int number);
  // Endpoint options (policy/endpoint): integers (-1 when absent) and texts.
  virtual int GetNetworkOption(int number);
  virtual const char* GetTextOption(int number);

  // null: the stored path. A failed load keeps the previous tree.
  int Load(const char* path);
  int Parse(const char* text, int length);

  KsXML* GetConnectivitySet(KsXML* previous, KsXML** proxy = nullptr);
  KsXML* GetConnectivitySetAt(int position, KsXML** proxy = nullptr);
  KsXML* GetProxySection(KsXML* set);

  // Reads never create anything: a path that names nothing answers "" or the default.
  const char* GetValueByPath(const char* path);
  int GetIntByPath(const char* path, int fallback);
  // Create missing domains and sections on the way; 4 when the path names nothing.
  int SetByPath(const char* path, const char* text);
  int SetIntByPath(const char* path, int value);
  // Changes one value (on a Connectivity set: an attribute) and tells the owner.
  KsXML* SetValue(KsXML* node, const char* name, const char* text, int value);

  // The dump (xml false) or the XML form; "NULL" when nothing is loaded.
  CKSString ToText(bool xml);

  // Fills the record; answers the SIP transaction time-out (its last field).
  int GetSecurityOptions(ks_endpoint_settings* out);
  // Leaves server, user and protocol as the caller set them.
  void GetAccountOptions(KsXML* proxy, ks_account_settings* out);
  // Answers the time-out.
  int GetMailboxOptions(KsXML* mailbox, ks_mailbox_settings* out);
  static const char* GetValueAlt(KsXML* node, const char* name, const char* first_alternative,
                                 const char* second_alternative);

  void SetOptionProviders(ks_option_provider_t session_provider, void* session_context,
                          ks_option_provider_t endpoint_provider, void* endpoint_context);

  // Makes owner the one told of changes and of deletion; a previous owner is detached.
  void BindOwner(IKsConfigOwner* owner);
  IKsConfigOwner* Owner() const { return m_owner; }

  KsXML* Tree() const { return m_tree; }
  // FindChild(FindChild(FindSibling(tree, "Korvane"), domain), section), or null.
  KsXML* Section(const char* domain, const char* section) const;
  KsXML* SessionSection() const { return m_session; }
  KsXML* EndpointSection() const { return m_endpoint; }
  const CKSString& FilePath() const { return m_path; }
  const CKSString& ProductName() const { return m_product_name; }
  const CKSString& ProductVersion() const { return m_product_version; }
  // Endpoint option 1, rebuilt on every call; valid until the next call.
  const char* UserAgent();

 private:
  struct Target {
    KsXML* node;
    CKSString name;
  };
  bool ResolvePath(const char* path, bool create, Target& target);
  int SessionInteger(int number);
  int ProxyIndex(KsXML* set);

  CKSString m_path;
  CKSString m_product_name;
  CKSString m_product_version;
  CKSString m_system_text;
  KsXML* m_tree;
  KsXML* m_session;
  KsXML* m_endpoint;
  ks_option_provider_t m_session_provider;
  void* m_session_context;
  CKSString m_user_agent;
  ks_option_provider_t m_endpoint_provider;
  void* m_endpoint_context;
  IKsConfigOwner* m_owner;
};
