// A list of registered objects (port factories or providers), found by exact name.
// The registry holds one reference on each object it lists. No lock: objects are
// registered while an instance or a queue is set up, before other threads use it.
#pragma once
#include <string.h>

#include "api/ConnStatus.h"
#include "LINK.h"
#include "conn_list.h"
#include "api/conn_trace.h"

// The word of the registration trace: defined beside each registered class.
class PortFactory;
class Provider;
const char* RegistrarKind(PortFactory* object);
const char* RegistrarKind(Provider* object);

template <class T>
class Registrar {
 public:
  Registrar() { conn_list_init(&list); }
  virtual ~Registrar() { ReleaseAll(); }
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

  int Find(const char* name, T** result) {
    if (!name) {
      CONN_ARG_NULL("Registrar", "name");
      return CONN_ERR_ARG;
    }
    for (conn_list_item_t* item = list.head; item; item = item->next) {
      T* object = FromItem(item);
      const char* other = object->GetName();
      if (other && strcmp(other, name) == 0) {
        if (result) *result = object;
        return CONN_SUCCESS;
      }
    }
    return CONN_ERR_INIT;
  }

  int Register(T* object) {
    if (!object) {
      CONN_ARG_NULL("Registrar", "factory");
      return CONN_ERR_ARG;
    }
    const char* name = object->GetName();
    conn_trace_if(CONN_TF_DEBUG, "Register %s factory '%s'\n", RegistrarKind(object), name ? name : "");
    if (!name || Find(name, nullptr) == CONN_SUCCESS) {
      conn_trace_if(CONN_TF_DEBUG, "%s factory '%s' alredy registered\n", RegistrarKind(object), name ? name : "");
      return CONN_ERR_INIT;
    }
    object->Retain("registrar");
    conn_list_append(&list, object);
    return CONN_SUCCESS;
  }

  int Count() const { return conn_list_count(&list); }

  // Empties the list, releasing every object from the head.
  void ReleaseAll() {
    while (conn_list_item_t* item = conn_list_pop(&list)) FromItem(item)->Release("registrar");
  }

 protected:
  static T* FromItem(conn_list_item_t* item) { return static_cast<T*>(static_cast<LINK*>(static_cast<LINKITEM*>(item))); }

  conn_list_t list;
};
