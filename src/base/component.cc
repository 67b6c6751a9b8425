/*
 * Treats started_ as the length of the running prefix of items_, so a repeated Start begins
 * nothing twice and Stop unwinds only that prefix.
 */
#include "base/component.h"

namespace ondrel {

struct ComponentList::Fn : Component {
  Fn(std::function<Error()> start, std::function<void()> stop)
      : start_(std::move(start)), stop_(std::move(stop)) {}
  Error Start() override { return start_ ? start_() : Ok(); }
  void Stop() override {
    if (stop_) stop_();
  }
  std::function<Error()> start_;
  std::function<void()> stop_;
};

void ComponentList::Add(std::function<Error()> start, std::function<void()> stop) {
  owned_.push_back(std::make_unique<Fn>(std::move(start), std::move(stop)));
  items_.push_back(owned_.back().get());
}

Error ComponentList::Start() {
  while (started_ < items_.size()) {
    if (Error err = items_[started_]->Start(); err.failed()) {
      // The failing component is not counted yet: if the third fails, only the second and then the
      // first are stopped.
      Stop();
      return err;
    }
    started_++;
  }
  return Ok();
}

void ComponentList::Stop() {
  while (started_ > 0) items_[--started_]->Stop();
}

}  // namespace ondrel
