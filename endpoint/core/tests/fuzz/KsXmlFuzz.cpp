// Fuzz target: a configuration text through the XML reader. A tree read without errors
// is written in its XML form and read again: the second tree must equal the first, and
// writing it again must give the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "core/KsXML.h"

namespace {

bool has_error(const KsXML* node) {
  for (const KsXML* n = node; n; n = n->next)
    if (!n->error.IsEmpty() || has_error(n->child)) return true;
  return false;
}

// Empty nodes (what white space or a comment at the end of a list leaves) are not
// written, so they do not count.
const KsXML* skip_empty(const KsXML* n) {
  while (n && n->kind == KsXML::kEmpty) n = n->next;
  return n;
}

std::string attribute_text(const XKVList* list) {
  std::string out;
  if (!list) return out;
  for (const XKVPair* p = list->first; p; p = p->next) {
    out += xkvpair_key(p);
    out += '\x01';
    out += xkvpair_string(p);
    out += '\x02';
  }
  return out;
}

bool same_tree(const KsXML* a, const KsXML* b) {
  for (a = skip_empty(a), b = skip_empty(b); a || b; a = skip_empty(a->next), b = skip_empty(b->next)) {
    if (!a || !b || a->kind != b->kind) return false;
    if (attribute_text(a->attributes) != attribute_text(b->attributes)) return false;
    if (!same_tree(a->child, b->child)) return false;
  }
  return true;
}

struct TreeDeleter {
  void operator()(KsXML* node) const { delete node; }
};
using Tree = std::unique_ptr<KsXML, TreeDeleter>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32767) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Tree first(KsXML::ParseDocument(text.data(), static_cast<int>(text.size())));
  // The log dump of any tree, errors and unparsed text included.
  KsXML::WriteDocument(first.get(), 0, false);
  if (!first || has_error(first.get())) return 0;
  const CKSString written = KsXML::WriteDocument(first.get(), 0, true);
  Tree second(KsXML::ParseDocument(written.GetString(), written.GetLength()));
  if (has_error(second.get()) || !same_tree(first.get(), second.get())) abort();
  const CKSString again = KsXML::WriteDocument(second.get(), 0, true);
  if (again.GetLength() != written.GetLength() || memcmp(again.GetString(), written.GetString(), written.GetLength()) != 0)
    abort();
  return 0;
}
