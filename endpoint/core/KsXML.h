// The in-memory tree of the endpoint's XML configuration file: a reader for the file's
// small dialect (fixed declaration and root, six element kinds, attributes, comments),
// lookups by name, in-place value changes, and two text forms (a masked dump for the
// log, and XML). Nothing throws: a part that does not parse becomes an error node.
//
// Ownership: a node owns its attribute list, its children and every sibling after it, so
// deleting the first node of a body deletes the whole tree. Name and value point into the
// node's own attribute list. No locks: one thread at a time (the configuration's owner).
#pragma once
#include "common2/src/base/CKSString.h"
#include "common2/src/base/xkvlist.h"
#include "SmDoNotCopy.h"

struct tbuf_s;

// The namespace the root element must carry.
#define KS_XML_NAMESPACE "urn:softphone:sip-endpoint:configuration"

class KsXML : private SmDoNotCopy {
 public:
  enum Kind {
    kEmpty = 0,  // empty or error node
    kContainer = 1,
    kConnectivity = 2,
    kSettings = 3,
    kDomain = 4,
    kSection = 5,
    kSetting = 6,
  };

  // A reading position over the document: never a copy of it.
  struct Cursor {
    const char* p;
    int n;  // bytes left
  };

  KsXML(int kind, XKVList* attributes);
  virtual ~KsXML();

  // length < 0: NUL-terminated, measured up to 32767 bytes. The first node of the body,
  // an error node, or null for an empty body.
  static KsXML* ParseDocument(const char* text, int length);
  // admitted: bit (1 << kind) for each kind the position may hold.
  static KsXML* ParseElement(Cursor& cursor, unsigned admitted);

  // Lookups accept a null node and answer null or the default then.
  static KsXML* FindSibling(KsXML* node, const char* name);
  static KsXML* FindChild(KsXML* node, const char* name);
  static KsXML* FindNext(KsXML* node);
  static const char* GetValue(KsXML* node, const char* name);
  static int GetInt(KsXML* node, const char* name, int fallback);
  static const char* NodeValue(const KsXML* node);

  static KsXML* AddChild(KsXML* node, const char* name, int kind);
  static KsXML* SetValue(KsXML* node, const char* name, const char* text, int value);

  static CKSString WriteDocument(const KsXML* first, int indent, bool xml);
  static void Print(const KsXML* node, tbuf_s* out, int indent, bool xml);

  // True for the setting names whose values the dump shows as "*****".
  static bool IsSecretName(const char* name);
  // Points name and value at the current "name" and "value" attributes.
  void RefreshNameValue();

  int kind;
  const char* name;
  const char* value;
  int ivalue;  // parsed value; -1 while not parsed
  XKVList* attributes;
  KsXML* child;
  KsXML* prev;
  KsXML* parent;
  KsXML* last;
  KsXML* next;
  CKSString error;
  CKSString unparsed;
};
