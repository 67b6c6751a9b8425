#pragma once

// The lifecycle of the service's components: each one that runs tasks is started once and
// stopped once, and the composition root keeps them in an ordered list that starts in order and
// stops in reverse.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ondrel {

class Component {
 public:
  virtual ~Component() = default;
  // Starts the component's tasks; a failure leaves nothing running.
  virtual Error Start() = 0;
  // Stops the tasks and waits for them, within a bound of the component's own. Idempotent; a
  // component that was never started stops at once.
  virtual void Stop() = 0;
};

// An ordered list of components. Start starts them in order and, at the first failure, stops
// those already started (in reverse) and returns that failure; Stop stops the started ones in
// reverse order.
class ComponentList {
 public:
  // A component the list does not own; its Start error is returned as it stands.
  void Add(Component* c) { items_.push_back(c); }
  // A component that is nothing but two functions (for parts without a class of their own).
  void Add(std::function<Error()> start, std::function<void()> stop);

  Error Start();
  void Stop();
  size_t started() const { return started_; }

 private:
  struct Fn;
  std::vector<Component*> items_;
  std::vector<std::unique_ptr<Component>> owned_;
  size_t started_ = 0;
};

}  // namespace ondrel
