#pragma once
// Records the diagnostic events emitted while it is alive.

#include <string>
#include <vector>

#include "kova/common/diag.hpp"

namespace kova::protocol::test {

struct CapturedEvent {
  common::diag::Level level;
  std::string target;
  std::string message;
  std::string stage;
};

class DiagCapture {
 public:
  DiagCapture() {
    common::diag::set_consumer([this](const common::diag::Event& e) {
      CapturedEvent c{e.level, std::string(e.target), {}, {}};
      for (const auto& f : e.fields) {
        if (f.name == "message") c.message = f.value;
        if (f.name == "stage") c.stage = f.value;
      }
      events_.push_back(std::move(c));
    });
  }
  ~DiagCapture() { common::diag::set_consumer({}); }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  [[nodiscard]] const std::vector<CapturedEvent>& events() const { return events_; }
  // The stage of the only event, or "" when there was none or several.
  [[nodiscard]] std::string only_stage() const {
    return events_.size() == 1 ? events_[0].stage : std::string();
  }
  void clear() { events_.clear(); }

 private:
  std::vector<CapturedEvent> events_;
};

}  // namespace kova::protocol::test
