// NSNotificationCenter: in-process notifications by name, delivered synchronously on the
// posting thread to observers registered with a selector. Observers are not retained; an
// observer removes itself before it goes away.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/values.h"

class NSNotification : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSNotification);
  NSNotification(std::string name, id object, id userInfo)
      : objc_object(runtimeClass()), name_(std::move(name)), object_(object), userInfo_(userInfo) {}
  const std::string& name() const { return name_; }
  id object() const { return object_.get(); }
  id userInfo() const { return userInfo_.get(); }

 private:
  std::string name_;
  Ref<> object_;
  Ref<> userInfo_;
};

class NSNotificationCenter : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSNotificationCenter);
  explicit NSNotificationCenter(Class cls) : objc_object(cls) {}
  // +defaultCenter
  static NSNotificationCenter* defaultCenter();

  // An empty name observes every name; a nil object observes every sender.
  void addObserver(id observer, SEL selector, const std::string& name, id object);
  // Removes the observer's registrations, for one name only when `name` is not empty.
  void removeObserver(id observer, const std::string& name = {});
  void post(const std::string& name, id object, id userInfo = nullptr);
  // Number of registrations of an observer (for tests and hosts).
  size_t registrations(id observer) const;

 private:
  struct Entry {
    uint64_t serial;
    id observer;
    SEL selector;
    std::string name;
    id object;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  uint64_t next_ = 1;
};
