// A process-wide list of the live objects of one kind, for the code that
// must reach every one of them: the fork handlers, which hold each one's
// locks across fork() and mend each one in the child.
#ifndef VANTREL_ENGINE_PLATFORM_REGISTRY_H_
#define VANTREL_ENGINE_PLATFORM_REGISTRY_H_

#include "engine/platform/mutex.h"

namespace vantrel::engine {

// The links an object of a registry carries; touched only under its mutex.
template <class T>
struct RegistryLink {
  T* prev = nullptr;
  T* next = nullptr;
};

// Thread contract: add and remove take the mutex; hold() takes it until
// release(), and each() runs only while it is held. The items' own mutexes
// that hold_all takes are leaves: no holder of one waits for another lock.
template <class T, RegistryLink<T> T::*Link>
class Registry {
 public:
  constexpr Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void add(T& item) {
    mutex_.lock();
    (item.*Link).next = head_;
    if (head_ != nullptr) (head_->*Link).prev = &item;
    head_ = &item;
    mutex_.unlock();
  }

  void remove(T& item) {
    mutex_.lock();
    RegistryLink<T>& link = item.*Link;
    if (link.prev != nullptr) {
      (link.prev->*Link).next = link.next;
    } else {
      head_ = link.next;
    }
    if (link.next != nullptr) (link.next->*Link).prev = link.prev;
    link = {};
    mutex_.unlock();
  }

  void hold() { mutex_.lock(); }
  void release() { mutex_.unlock(); }

  // hold(), then the mutex `Held` of every item; release_all() gives all of
  // them back. For fork handlers, which keep them across fork().
  template <Mutex T::*Held>
  void hold_all() {
    hold();
    each([](T& item) { (item.*Held).lock(); });
  }
  template <Mutex T::*Held>
  void release_all() {
    each([](T& item) { (item.*Held).unlock(); });
    release();
  }

  // Calls visit(item) for every item, newest first; the list is held.
  template <class Visit>
  void each(Visit&& visit) const {
    for (T* item = head_; item != nullptr; item = (item->*Link).next) visit(*item);
  }

 private:
  Mutex mutex_;
  T* head_ = nullptr;
};

}  // namespace vantrel::engine

#endif  // VANTREL_ENGINE_PLATFORM_REGISTRY_H_
