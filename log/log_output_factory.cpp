/*
 * Keeps the factories of log outputs and picks one by output name. One shared list, guarded by its
 * lock, is filled with the built-in factories by whichever entry point runs first. Further
 * factories are appended to the chain or take the place of an entry with the same name. The file
 * factory stays outside the chain and answers when the search finds nothing.
 */
#include "log_output_factory.h"

#include <string.h>
#include <strings.h>

#include <mutex>

#include "TLogConsoleOutput.h"
#include "TLogFileOutput.h"
#include "TLogFormatOutput.h"
#include "TLogMemoryOutput.h"
#include "TLogNetOutputDisabled.h"
#include "TLogSysLogOutput.h"
#include "log_codes.h"

namespace {

// first heads a chain linked through m_next. file is not part of it, so find does not return it
// and the destructor deletes it separately.
struct FactoryList {
  std::mutex lock;
  bool built = false;
  TLogOutputFactory* file = nullptr;
  TLogOutputFactory* first = nullptr;

  ~FactoryList() {
    while (first) {
      TLogOutputFactory* next = first->m_next;
      delete first;
      first = next;
    }
    delete file;
  }
};

FactoryList& factories() {
  // Constructed on the first call, so it is usable even from constructors of other static objects.
  static FactoryList list;
  return list;
}

// The factory's own m_next must be null, since whatever is linked behind it becomes part of the
// list.
void append(FactoryList& list, TLogOutputFactory* factory) {
  TLogOutputFactory** tail = &list.first;
  while (*tail) tail = &(*tail)->m_next;
  *tail = factory;
}

// The caller holds the list lock.
void build(FactoryList& list) {
  if (list.built) return;
  // Set before the allocations, so a factory that cannot be allocated is not tried again and its
  // name falls to the file factory.
  list.built = true;
  list.file = new (std::nothrow) TLogFileOutputFactory();
  if (TLogOutputFactory* net = new (std::nothrow) TLogNetOutputDisabledFactory()) append(list, net);
  if (TLogOutputFactory* f = new (std::nothrow) TLogSysLogOutputFactory()) append(list, f);
  for (const char* name : {"stderr", "stdout"})
    if (TLogOutputFactory* f = new (std::nothrow) TLogConsoleOutputFactory(name)) append(list, f);
  if (TLogOutputFactory* f = new (std::nothrow) TLogMemoryOutputFactory()) append(list, f);
  if (TLogOutputFactory* f = new (std::nothrow) TLogFormatOutputFactory()) append(list, f);
}

TLogOutputFactory* find(FactoryList& list, const char* name) {
  // A null name matches nothing, which sends the lookup to the file factory.
  for (TLogOutputFactory* f = list.first; f && name; f = f->m_next)
    if (strcasecmp(f->name(), name) == 0) return f;
  return nullptr;
}

}  // namespace

extern "C" {

void create_log_output_factory(void) {
  FactoryList& list = factories();
  std::lock_guard<std::mutex> guard(list.lock);
  build(list);
}

// The list keeps ownership; a factory from the chain stays usable until a replacement under its
// name deletes it.
TLogOutputFactory* log_output_factory_for(const char* name) {
  FactoryList& list = factories();
  std::lock_guard<std::mutex> guard(list.lock);
  build(list);
  TLogOutputFactory* f = find(list, name);
  return f ? f : list.file;
}

int log_register_output_factory(TLogOutputFactory* factory) {
  if (!factory) return LOG_FACTORY_REFUSED;
  FactoryList& list = factories();
  std::lock_guard<std::mutex> guard(list.lock);
  build(list);
  const char* name = factory->name();
  // Names must be unique because find stops at the first match. After a refusal the factory still
  // belongs to the caller.
  if (!name || find(list, name) || strcmp(name, "*") == 0) return LOG_FACTORY_REFUSED;
  append(list, factory);
  return 0;
}

int log_replace_output_factory(TLogOutputFactory* factory) {
  if (!factory) return LOG_FACTORY_REFUSED;
  FactoryList& list = factories();
  std::lock_guard<std::mutex> guard(list.lock);
  build(list);
  const char* name = factory->name();
  if (!name || strcmp(name, "*") == 0) return LOG_FACTORY_REFUSED;
  // Walking the links instead of the entries lets the head be replaced in the same way as an inner
  // entry.
  for (TLogOutputFactory** at = &list.first; *at; at = &(*at)->m_next) {
    if (strcasecmp((*at)->name(), name) != 0) continue;
    TLogOutputFactory* old = *at;
    // Passing the registered object again must not reach the delete below, which would destroy the
    // factory just linked in.
    if (old == factory) return 0;
    factory->m_next = old->m_next;
    *at = factory;
    delete old;
    return 0;
  }
  append(list, factory);
  return 0;
}

}  // extern "C"
